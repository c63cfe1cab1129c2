// zt_crashchild: runs one write or rebuild on a database through the engine
// with a FaultEnv that kills this process at file operation N, so that the
// crash tests can check what a killed process leaves behind.
//
//   zt_crashchild OP PATH N [ID [NEWID]]
//
// OP: tree, hash, list (RebuildKey of field 0, 1, 2 of the crash fixture:
// ID unique tree, CODE hash, KIDS list), deletelist (RebuildDeleteList),
// add ID (ID and CODE both ID), update ID NEWID (ID and CODE of the record
// with ID become NEWID), delete ID, load ID (LoadRecords of the records
// ID .. ID + 99, ID and CODE both the same). The list writes bind the
// child (the list field's database) with OPTIONS and ORDER (0 or the field
// index 1, VALUE) to the parent record with ID 10 x P:
//   listadd P VALUE OPTIONS ORDER      adds an entry holding VALUE
//   listdelete P PLACE OPTIONS ORDER   deletes the PLACE-th entry (1-based)
//   listupdate P PLACE VALUE OPTIONS ORDER  sets that entry's VALUE
// The catalogue comes from the format
// file. N = 0 runs unarmed and prints "OPS STATUS": the operations counted
// from the start of OP to its end (for add, update and delete the open and
// the search for the record come before), then "MOVE": the number of the
// first rename onto a key backup (DB.tmp), 0 when there was none. Exits 0 when OP returned 0, 1
// otherwise, 2 on bad arguments; killed by SIGKILL when N was reached.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FaultEnv.h"
#include "base/Dbstatus.h"
#include "core/Database.h"
#include "core/Databasefield.h"
#include "core/Dbtypes.h"
#include "rebuild/Load.h"
#include "rebuild/Rebuild.h"

namespace {

using zt::TztDatabase;

void SetLong(TztDatabase* db, int32_t index, int32_t v) {
  std::memcpy(db->Fields[index]->Value, &v, sizeof v);
}

int32_t Rebuild(TztDatabase* db, const std::string& path, int32_t index) {
  int32_t options = 0;
  int32_t order = 0;
  std::string listName;
  if (zt::KeyKind(db->Fields[index]->Kind) == zt::KIND_LIST) {
    db->GetListInfo(index, &listName, &options, &order);
  }
  return zt::RebuildKey(db, path, index, options, order);
}

// Records id .. id + 99 as images, every other field zero.
std::vector<uint8_t> LoadImages(TztDatabase* db, int32_t id) {
  const size_t size = static_cast<size_t>(db->RecordSize);
  std::vector<uint8_t> images(100 * size, 0);
  for (int32_t i = 0; i < 100; ++i) {
    for (int32_t f = 0; f < db->FieldCount; ++f) {
      std::memset(db->Fields[f]->Value, 0, static_cast<size_t>(db->Fields[f]->KeySize));
    }
    SetLong(db, 0, id + i);
    SetLong(db, 1, id + i);
    db->FieldsToImage(&images[static_cast<size_t>(i) * size]);
  }
  return images;
}

// Notes the operation number of the first rename onto a key backup: the
// point after which a key rebuild's journal names a backup of its own.
class MoveMarker : public zt::platform::EnvWrapper {
 public:
  explicit MoveMarker(zt::platform::FaultEnv* counter) : EnvWrapper(counter), counter_(counter) {}
  zt::platform::Error RenameFile(const std::string& from, const std::string& to) override {
    const std::string tail = ".tmp";
    if (move_ == 0 && to.size() >= tail.size() &&
        to.compare(to.size() - tail.size(), tail.size(), tail) == 0) {
      move_ = counter_->Operations() + 1;
    }
    return EnvWrapper::RenameFile(from, to);
  }
  uint64_t move() const { return move_; }

 private:
  zt::platform::FaultEnv* counter_;
  uint64_t move_ = 0;
};

int Arg(char** argv, int argc, int i) { return i < argc ? std::atoi(argv[i]) : 0; }

// One list write on the child of the crash fixture; arm() just before it.
int32_t ListWrite(const std::string& op, const std::string& path, char** argv, int argc,
                  const std::function<void()>& arm) {
  TztDatabase parent;
  TztDatabase child;
  if (parent.OpenCatalogue(path) != zt::DB_OK || parent.Open(path) != zt::DB_OK) return -1000;
  const std::string childPath = parent.KeyFileName(parent.Fields[2].get());
  if (child.OpenCatalogue(childPath) != zt::DB_OK || child.Open(childPath) != zt::DB_OK) return -1000;
  const bool update = op == "listupdate";
  const int32_t p = Arg(argv, argc, 4);
  const int32_t second = Arg(argv, argc, 5);
  const int32_t options = Arg(argv, argc, update ? 7 : 6);
  const int32_t order = Arg(argv, argc, update ? 8 : 7);
  if (child.BindList(&parent, options, order, 2) != zt::DB_OK) return -1000;
  SetLong(&parent, 0, 10 * p);
  if (parent.GetRecord(0, zt::KEY_EQUAL, 0) != zt::DB_OK) return -1000;
  int32_t status = zt::DB_OK;
  if (op == "listadd") {
    child.ClearRecord();
    SetLong(&child, 1, second);
    arm();
    status = child.AddRecord();
  } else {
    child.SetCurrentRecord(second);
    if (child.GetRecord(zt::KEY_INDEX_LIST_ORDER, zt::KEY_EQUAL, 0) != zt::DB_OK) return -1000;
    arm();
    if (update) {
      SetLong(&child, 1, Arg(argv, argc, 6));
      status = child.UpdateRecord();
    } else {
      status = child.DeleteRecord();
    }
  }
  child.Close();
  parent.Close();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: zt_crashchild OP PATH N [ID [NEWID]]\n");
    return 2;
  }
  const std::string op = argv[1];
  const std::string path = argv[2];
  const uint64_t killAt = std::strtoull(argv[3], nullptr, 10);
  const int32_t id = argc > 4 ? std::atoi(argv[4]) : 0;
  const int32_t newId = argc > 5 ? std::atoi(argv[5]) : 0;

  zt::platform::FaultEnv env(zt::platform::Env::Default());
  env.SkipSyncs(true);  // a kill loses nothing the system has
  MoveMarker marker(&env);
  zt::platform::SetCurrentEnv(&marker);
  auto arm = [&] {
    env.FailAt(killAt, zt::platform::FaultEnv::Mode::kKill);
  };

  TztDatabase db;
  if (db.OpenCatalogue(path) != zt::DB_OK) return 2;
  int32_t status = zt::DB_OK;
  if (op == "tree" || op == "hash" || op == "list") {
    arm();
    status = Rebuild(&db, path, op == "tree" ? 0 : op == "hash" ? 1 : 2);
  } else if (op == "deletelist") {
    arm();
    zt::RebuildDeleteList(&db, path);
  } else if (op == "load") {
    const std::vector<uint8_t> images = LoadImages(&db, id);
    zt::LoadResult result;
    arm();
    status = zt::LoadRecords(&db, path, images.data(), 100, {}, &result);
  } else if (op == "listadd" || op == "listdelete" || op == "listupdate") {
    status = ListWrite(op, path, argv, argc, arm);
    if (status == -1000) return 2;
  } else if (op == "add" || op == "update" || op == "delete") {
    if (db.Open(path) != zt::DB_OK) return 2;
    if (op == "add") {
      db.ClearRecord();
      SetLong(&db, 0, id);
      SetLong(&db, 1, id);
      arm();
      status = db.AddRecord();
    } else {
      SetLong(&db, 0, id);
      if (db.GetRecord(0, zt::KEY_EQUAL, 0) != zt::DB_OK) return 2;
      arm();
      if (op == "update") {
        SetLong(&db, 0, newId);
        SetLong(&db, 1, newId);
        status = db.UpdateRecord();
      } else {
        status = db.DeleteRecord();
      }
    }
    const int32_t closed = db.Close();
    if (status == zt::DB_OK) status = closed;
  } else {
    return 2;
  }
  if (killAt == 0) {
    std::printf("%llu %d %llu\n", static_cast<unsigned long long>(env.Operations()),
                static_cast<int>(status), static_cast<unsigned long long>(marker.move()));
  }
  return status == zt::DB_OK ? 0 : 1;
}
