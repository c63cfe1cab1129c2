// Makes the demo data folder: a few databases of the kinds the tools work
// on, with records, deleted records, tree keys, hash keys and a list key.
// ORDERS is large (200,000 records in random key order), so that rebuilding
// its keys takes a few seconds.
//
// The records are written straight into the record files (Datagen.h): the
// key files are left empty and the list anchors of CUSTOMER unset (each
// contact carries the customer it belongs to, which the list key's rebuild
// links it to), so every key of the folder must be rebuilt before the data
// is searched by key.
// The data is the same on every run.
//
// usage: make_demo FOLDER [--registry DIR]
// With --registry, DIR/machine.reg registers FOLDER as the data folder of the
// application DEMO, and DIR/user.reg is written empty; point
// ZTDB_REGISTRY_DIR at DIR to use them (names such as DEMO:ORDERS).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/Database.h"
#include "Datagen.h"
#include "core/Dbtypes.h"
#include "base/Endian.h"

namespace {

using zt::TztDatabase;
using zt::datagen::ItemSeed;
using zt::datagen::Random;
using zt::datagen::RecordImage;

constexpr char kApplication[] = "DEMO";
constexpr uint32_t kOrders = 200000;
constexpr uint32_t kCustomers = 500;
constexpr uint32_t kContacts = 1500;
constexpr uint32_t kSamples = 2000;

// One seed per database, so that changing one leaves the others as they are.
constexpr uint64_t kOrdersSeed = 0x4f52444552530001ULL;
constexpr uint64_t kCustomerSeed = 0x435553544f4d0001ULL;
constexpr uint64_t kContactSeed = 0x434f4e5441430001ULL;
constexpr uint64_t kSamplesSeed = 0x53414d504c450001ULL;


const char* const kColours[] = {"Red", "Blue", "Green", "Amber", "Grey", "Black", "White"};
const char* const kThings[] = {"Widget", "Bracket", "Valve", "Spring", "Hinge", "Gasket",
                               "Pulley", "Sprocket", "Flange", "Bolt"};
const char* const kFirstNames[] = {"Anna", "Ben", "Clara", "David", "Eva", "Frank",
                                   "Greta", "Hugo", "Ida", "Jonas", "Karin", "Lars"};
const char* const kLastNames[] = {"Berg", "Dahl", "Eklund", "Holm", "Lind", "Moberg",
                                  "Nyberg", "Sandell", "Strand", "Wikner"};

template <typename T, size_t N>
const T& Pick(Random& random, const T (&items)[N]) {
  return items[random.Below(static_cast<uint32_t>(N))];
}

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

// ---- Catalogues ----------------------------------------------------------------

// The child of CUSTOMER's list key. A list key names its child as it is
// stored; the folder's absolute path finds it whatever the working folder
// and with or without the registry.
std::string& ContactName() {
  static std::string name;
  return name;
}

int32_t DeclareOrders(TztDatabase& db, Orders& v) {
  int32_t r = db.AddField(zt::KIND_TREE | zt::KEY_UNIQUE, &v.id, zt::TYPE_LONG, 1, "ID", "");
  if (r == 0) r = db.AddField(zt::KIND_HASH, v.name, zt::TYPE_STRING, 31, "NAME", "");
  if (r == 0) r = db.AddField(zt::KIND_NONE, &v.status, zt::TYPE_REC_INFO, 1, "", "");
  if (r == 0) r = db.SetBucketCount(1, 2003);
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
  // The anchor of CUSTOMER's contacts: a list key over CONTACT, new entries
  // at the end, freed entries reused.
  if (r == 0) {
    r = db.AddField(zt::KIND_LIST, v.contacts, zt::TYPE_LIST, 1, "CONTACTS", ContactName());
  }
  if (r == 0) r = db.SetListInfo(3, zt::LIST_ADD_AT_END | zt::LIST_REUSE_FREED, 0);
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

// ---- Records -------------------------------------------------------------------

// Whether customer record (1-based) is deleted; contacts link to live ones.
bool CustomerDeleted(uint32_t record) {
  Random random(ItemSeed(kCustomerSeed, record));
  return random.Percent(4);
}

void FillOrder(const std::vector<int32_t>& ids, uint32_t record, RecordImage& image) {
  Random random(ItemSeed(kOrdersSeed, record));
  image.PutInt32(0, ids[record - 1]);
  image.PutText(1, std::string(Pick(random, kColours)) + " " + Pick(random, kThings) + " " +
                       std::to_string(1 + random.Below(500)));
  if (random.Percent(3)) image.MarkDeleted();
}

void FillCustomer(uint32_t record, RecordImage& image) {
  Random random(ItemSeed(kCustomerSeed ^ 1, record));
  char code[9];
  std::snprintf(code, sizeof code, "C%06u", static_cast<unsigned>(record));
  image.PutText(0, code);
  const std::string first = Pick(random, kFirstNames);
  const std::string last = Pick(random, kLastNames);
  image.PutText(1, first + " " + last);
  // One in five has no address, which the EMAIL key (skip null) leaves out.
  if (!random.Percent(20)) image.PutText(2, first + "." + last + std::to_string(record) + "@example.com");
  if (CustomerDeleted(record)) image.MarkDeleted();
}

void FillContact(uint32_t record, RecordImage& image) {
  Random random(ItemSeed(kContactSeed, record));
  uint32_t parent = 0;
  do {
    parent = 1 + random.Below(kCustomers);
  } while (CustomerDeleted(parent));
  // The anchors and the chain words are left to the list key's rebuild,
  // which links every entry to the parent it names. Customer serials are
  // their record numbers (Datagen.h).
  uint8_t* link = image.FieldBytes(0);
  zt::Store32(link + zt::LINK_PARENT_RECORD_AT, parent);
  zt::Store32(link + zt::LINK_STAMP_AT, 0x5a000000u + record);
  zt::Store32(link + zt::LINK_PARENT_SERIAL_AT, parent);
  image.PutText(1, std::string(Pick(random, kFirstNames)) + " " + Pick(random, kLastNames));
  if (!random.Percent(30)) image.PutText(2, "+46 8 " + std::to_string(100000 + random.Below(900000)));
  if (random.Percent(5)) image.MarkDeleted();
}

void FillSample(uint32_t record, RecordImage& image) {
  Random random(ItemSeed(kSamplesSeed, record));
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  image.PutText(0, zt::datagen::RandomText(random, kLetters, 3, 8));
  image.PutInt16(1, static_cast<int16_t>(random.Below(2001)) - 1000);
  image.PutInt32(2, static_cast<int32_t>(random.Below(2000001)) - 1000000);
  image.PutDate(3, 1 + random.Below(28), random.Below(12), 2015 + random.Below(10));
  image.PutDate(4, 1 + random.Below(28), random.Below(12), 2025 + random.Below(3));
  image.PutInt64(5, 1000000000000LL + record * 7919LL);
  image.PutDouble(6, random.Below(100000) / 100.0);
  image.PutByte(7, static_cast<uint8_t>(random.Below(256)));
  image.PutWideText(8, std::string(Pick(random, kColours)) + " " + Pick(random, kThings));
  image.PutDate(9, 1 + random.Below(28), random.Below(12), 2024, random.Below(24),
                random.Below(60), random.Below(60));
  if (random.Percent(2)) image.MarkDeleted();
}

// ---- Databases -----------------------------------------------------------------

// Declares the catalogue and generates the database in folder; reports on
// stdout, and a failure on stderr.
template <typename Values>
bool MakeDatabase(const std::string& folder, const char* name,
                  int32_t (*declare)(TztDatabase&, Values&), uint32_t count,
                  const zt::datagen::FillRecord& fill) {
  static Values values;
  TztDatabase db;
  zt::datagen::GenerateResult made;
  int32_t r = declare(db, values);
  if (r == 0) r = zt::datagen::GenerateDatabase(&db, folder + "/" + name, count, fill, &made);
  if (r != 0) {
    std::fprintf(stderr, "make_demo: %s: %d %s\n", name, r, zt::StatusMessage(r).c_str());
    return false;
  }
  std::printf("%-8s %7u records, %5u deleted\n", name, made.records, made.deleted);
  return true;
}

bool MakeDatabases(const std::string& folder) {
  std::error_code ec;
  ContactName() = std::filesystem::absolute(folder + "/CONTACT", ec).string();
  if (ec) ContactName() = folder + "/CONTACT";
  const std::vector<int32_t> orderIds = zt::datagen::ShuffledNumbers(kOrders, kOrdersSeed);
  auto fillOrder = [&orderIds](uint32_t record, RecordImage& image) {
    FillOrder(orderIds, record, image);
  };
  return MakeDatabase(folder, "ORDERS", DeclareOrders, kOrders, fillOrder) &&
         MakeDatabase(folder, "CUSTOMER", DeclareCustomer, kCustomers, FillCustomer) &&
         MakeDatabase(folder, "CONTACT", DeclareContact, kContacts, FillContact) &&
         MakeDatabase(folder, "SAMPLES", DeclareSamples, kSamples, FillSample);
}

// ---- Registry ------------------------------------------------------------------

// A string value as a .reg file writes it: \ and " escaped.
std::string RegString(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

bool WriteRegistry(const std::string& dir, const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ofstream machine(dir + "/machine.reg", std::ios::binary | std::ios::trunc);
  machine << "Windows Registry Editor Version 5.00\n\n"
          << "[HKEY_LOCAL_MACHINE\\Software\\Morlake\\" << kApplication << "\\Paths]\n"
          << "\"Server\"=\"" << RegString(folder) << "\"\n";
  std::ofstream user(dir + "/user.reg", std::ios::binary | std::ios::trunc);
  user << "Windows Registry Editor Version 5.00\n";
  machine.close();
  user.close();
  if (!machine || !user) {
    std::fprintf(stderr, "make_demo: cannot write the registry files in %s\n", dir.c_str());
    return false;
  }
  std::printf("registry: %s/machine.reg names %s as application %s\n", dir.c_str(),
              folder.c_str(), kApplication);
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: make_demo FOLDER [--registry DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder;
  std::string registry;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--registry" && i + 1 < argc) {
      registry = argv[++i];
    } else if (arg.empty() || arg[0] == '-' || !folder.empty()) {
      return Usage();
    } else {
      folder = arg;
    }
  }
  if (folder.empty()) return Usage();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec) folder = std::filesystem::absolute(folder, ec).lexically_normal().string();
  if (ec) {
    std::fprintf(stderr, "make_demo: cannot create %s: %s\n", folder.c_str(),
                 ec.message().c_str());
    return 1;
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (!MakeDatabases(folder)) return 1;
  if (!registry.empty() && !WriteRegistry(registry, folder)) return 1;
  std::printf("The key files are empty: rebuild every key before searching by key.\n");
  return 0;
}
