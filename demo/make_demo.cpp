// Makes the demo data folder: a few databases of the kinds the tools work on.
// For now each database is its format file, built from a catalogue declared
// field by field.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "Database.h"
#include "Dbtypes.h"

namespace {

using zt::TztDatabase;

// Values the catalogues are bound to; a real program keeps its own.
struct Orders {
  int32_t id;
  char name[31];
  uint8_t status;
};

struct Customer {
  char code[9];
  char name[41];
  char email[61];
  uint8_t contacts[zt::LIST_SIZE];
  uint8_t status[zt::REC_INFO_EX_SIZE];
};

struct Contact {
  uint8_t link[zt::LINK_SIZE];
  char name[31];
  char phone[21];
  uint8_t status;
};

struct Samples {
  char tag[8];
  int16_t level;
  int32_t amount;
  uint8_t taken[zt::DATE_SIZE];
  uint8_t due[zt::TIME_SIZE];
  int64_t serial;
  double weight;
  uint8_t flags;
  uint16_t label[16];
  uint8_t stamped[zt::DATE_SIZE];
  uint8_t status[zt::REC_INFO_EX_SIZE];
};

int32_t DeclareOrders(TztDatabase& db, Orders& v) {
  int32_t r = db.AddField(zt::KIND_TREE | zt::KEY_UNIQUE, &v.id, zt::TYPE_LONG, 1, "ID", "");
  if (r == 0) r = db.AddField(zt::KIND_HASH, v.name, zt::TYPE_STRING, 31, "NAME", "");
  if (r == 0) r = db.AddField(zt::KIND_NONE, &v.status, zt::TYPE_REC_INFO, 1, "", "");
  return r;
}

int32_t DeclareCustomer(TztDatabase& db, Customer& v) {
  int32_t r = db.AddField(zt::KIND_TREE | zt::KEY_UNIQUE | zt::KEY_NOT_NULL, v.code,
                          zt::TYPE_STRING, 9, "CODE", "");
  if (r == 0) r = db.AddField(zt::KIND_TREE, v.name, zt::TYPE_ISTRING, 41, "NAME", "");
  if (r == 0) {
    r = db.AddField(zt::KIND_HASH | zt::KEY_SKIP_NULL | zt::KEY_WIDE_HEADER, v.email,
                    zt::TYPE_STRING, 61, "EMAIL", "");
  }
  if (r == 0) r = db.AddField(zt::KIND_LIST, v.contacts, zt::TYPE_LIST, 1, "CONTACTS", "CONTACT");
  if (r == 0) r = db.SetListInfo(3, 1, 1);
  if (r == 0) r = db.AddField(zt::KIND_NONE, v.status, zt::TYPE_REC_INFO_EX, 1, "", "");
  if (r == 0) r = db.SetBucketCount(2, 101);
  return r;
}

int32_t DeclareContact(TztDatabase& db, Contact& v) {
  int32_t r = db.AddField(zt::KIND_NONE, v.link, zt::TYPE_LINK, 1, "LINK", "");
  if (r == 0) r = db.AddField(zt::KIND_NONE, v.name, zt::TYPE_STRING, 31, "NAME", "");
  if (r == 0) {
    r = db.AddField(zt::KIND_NONE | zt::LOG_SKIP_EMPTY, v.phone, zt::TYPE_STRING, 21, "PHONE", "");
  }
  if (r == 0) r = db.AddField(zt::KIND_NONE, &v.status, zt::TYPE_REC_INFO, 1, "", "");
  return r;
}

int32_t DeclareSamples(TztDatabase& db, Samples& v) {
  struct {
    uint32_t kind;
    void* value;
    int32_t type;
    int32_t count;
    const char* name;
  } fields[] = {
      {zt::KIND_TREE, v.tag, zt::TYPE_CHARACTER, 8, "TAG"},
      {zt::KIND_NONE, &v.level, zt::TYPE_SHORT, 1, "LEVEL"},
      {zt::KIND_TREE, &v.amount, zt::TYPE_LONG_DESC, 1, "AMOUNT"},
      {zt::KIND_TREE, v.taken, zt::TYPE_DATE, 1, "TAKEN"},
      {zt::KIND_NONE, v.due, zt::TYPE_TIME, 1, "DUE"},
      {zt::KIND_HASH | zt::KEY_UNIQUE, &v.serial, zt::TYPE_INT64, 1, "SERIAL"},
      {zt::KIND_NONE, &v.weight, zt::TYPE_DOUBLE, 1, "WEIGHT"},
      {zt::KIND_NONE | zt::LOG_EXCLUDE, &v.flags, zt::TYPE_BYTE, 1, "FLAGS"},
      {zt::KIND_TREE, v.label, zt::TYPE_IWSTRING, 16, "LABEL"},
      {zt::KIND_NONE, v.stamped, zt::TYPE_DATE_TIME, 1, ""},
      {zt::KIND_NONE, v.status, zt::TYPE_REC_INFO_EX, 1, ""},
  };
  int32_t r = 0;
  for (const auto& f : fields) {
    if (r == 0) r = db.AddField(f.kind, f.value, f.type, f.count, f.name, "");
  }
  if (r == 0) r = db.SetBucketCount(5, 53);
  return r;
}

// Declares the catalogue and writes its format file into folder; reports a
// failure on stderr.
template <typename Values>
bool MakeDatabase(const std::string& folder, const char* name,
                  int32_t (*declare)(TztDatabase&, Values&)) {
  static Values values;
  TztDatabase db;
  int32_t r = declare(db, values);
  if (r == 0) {
    db.Path = folder + "/" + name;
    db.BaseName = name;
    r = db.WriteFormatFile();
  }
  if (r != 0) {
    std::fprintf(stderr, "make_demo: %s: %d %s\n", name, r, zt::StatusMessage(r).c_str());
  }
  return r == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_demo FOLDER\n");
    return 2;
  }
  std::string folder = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    std::fprintf(stderr, "make_demo: cannot create %s: %s\n", folder.c_str(),
                 ec.message().c_str());
    return 1;
  }
  bool ok = MakeDatabase(folder, "ORDERS", DeclareOrders) &&
            MakeDatabase(folder, "CUSTOMER", DeclareCustomer) &&
            MakeDatabase(folder, "CONTACT", DeclareContact) &&
            MakeDatabase(folder, "SAMPLES", DeclareSamples);
  return ok ? 0 : 1;
}
