// Opens the customer database in the folder given, creating it only when it
// does not exist, adds records (a second run finds them there), finds them by
// a tree key and by a hash key, changes one, and rebuilds the tree key with
// progress. Prints what it found; exit 0 when every step worked.
//
//   hello FOLDER
#include <ztdb/ztdb.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Prints the code and its text when a step fails; true when it worked.
bool Ok(int32_t status, const char* what) {
  if (status == zt::DB_OK) return true;
  std::fprintf(stderr, "%s: %d %s\n", what, status, zt::StatusMessage(status).c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hello FOLDER\n");
    return 2;
  }
  std::printf("ztdb %s\n", ZTDB_VERSION);

  // The catalogue: each field bound to a variable of ours. A search reads
  // the key's variable; a read fills every variable.
  int32_t id = 0;
  char name[24] = {};
  int32_t city = 0;
  uint8_t status = 0;
  zt::TztDatabase db;
  if (!Ok(db.AddField(zt::KIND_TREE | zt::KEY_UNIQUE, &id, zt::TYPE_LONG, 1, "ID", ""), "ID") ||
      !Ok(db.AddField(zt::KIND_NONE, name, zt::TYPE_STRING, sizeof name, "NAME", ""), "NAME") ||
      !Ok(db.AddField(zt::KIND_HASH, &city, zt::TYPE_LONG, 1, "CITY", ""), "CITY") ||
      !Ok(db.AddField(zt::KIND_NONE, &status, zt::TYPE_REC_INFO, 1, "", ""), "status")) {
    return 1;
  }
  const std::string path = std::string(argv[1]) + "/CUSTOMER";
  // CreateNew leaves an existing database alone (Create would replace it,
  // records and all): then it is opened.
  int32_t opened = db.CreateNew(path);
  if (opened == zt::DB_CANT_OPEN && db.FailedReason == zt::DATABASE_EXISTS) {
    std::printf("%s exists: opened\n", path.c_str());
    opened = db.Open(path);
  }
  if (!Ok(opened, "open")) return 1;

  const struct {
    int32_t id;
    const char* name;
    int32_t city;
  } customers[] = {{30, "Carla", 2}, {10, "Anton", 1}, {20, "Berta", 2}, {40, "Dora", 1}};
  for (const auto& c : customers) {
    db.ClearRecord();
    id = c.id;
    std::snprintf(name, sizeof name, "%s", c.name);
    city = c.city;
    const int32_t added = db.AddRecord();
    if (added != zt::DB_DUPLICATE_KEY && !Ok(added, "add")) return 1;  // there from a run before
  }
  // A unique key refuses a second record with the same value.
  db.ClearRecord();
  id = 10;
  if (db.AddRecord() != zt::DB_DUPLICATE_KEY) return 1;

  // By the tree key: every record in ID order.
  std::printf("by ID:");
  for (int32_t s = db.GetRecord(0, zt::KEY_FIRST, 0); s == zt::DB_OK;
       s = db.GetRecord(0, zt::KEY_NEXT, 0)) {
    std::printf(" %d %s", id, name);
  }
  std::printf("\n");

  // By the hash key: every record of city 2.
  std::printf("in city 2:");
  db.ClearRecord();
  city = 2;
  for (int32_t s = db.GetRecord(2, zt::KEY_EQUAL, 0); s == zt::DB_OK;
       s = db.GetRecord(2, zt::KEY_NEXT, 0)) {
    std::printf(" %s", name);
  }
  std::printf("\n");

  // Change a record: find it, set the values, update.
  db.ClearRecord();
  id = 20;
  if (!Ok(db.GetRecord(0, zt::KEY_EQUAL, 0), "find 20")) return 1;
  city = 1;
  if (!Ok(db.UpdateRecord(), "update")) return 1;
  if (!Ok(db.Close(), "close")) return 1;

  // Rebuild the tree key from the record file, with progress. The object
  // keeps its catalogue; the rebuild opens and closes the database itself.
  uint32_t range = 0;
  db.OnRebuildRange = [&](uint32_t r) { range = r; };
  db.OnRebuildStage = [](std::string stage) { std::printf("stage: %s\n", stage.c_str()); };
  if (!Ok(zt::RebuildKey(&db, path, 0, 0, 0), "rebuild")) return 1;
  std::printf("rebuilt on a scale of %u\n", range);

  if (!Ok(db.Open(path), "open")) return 1;
  db.ClearRecord();
  id = 20;
  if (!Ok(db.GetRecord(0, zt::KEY_EQUAL, 0), "find 20 again")) return 1;
  std::printf("20 is %s in city %d\n", name, city);
  return Ok(db.Close(), "close") ? 0 : 1;
}
