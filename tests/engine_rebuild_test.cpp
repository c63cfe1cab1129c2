// The index rebuild over real files: the driver's refusals and backup,
// the hash and tree layouts it writes, the delete list, progress reports,
// aborts and failing stages, and every file operation failed in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/Database.h"
#include "core/Dbmain.h"
#include "base/Dbstatus.h"
#include "core/Dbtypes.h"
#include "rebuild/Rebuild.h"
#include "keys/Dbhash.h"
#include "keys/Dbtree.h"
#include "FaultEnv.h"
#include "test_util.h"

namespace zt {
namespace {

namespace fs = std::filesystem;
using test::ReadAll;
using test::TempDir;

constexpr int32_t kTree = 0;  // field indexes of the fixture's catalogue
constexpr int32_t kHash = 1;
constexpr int32_t kStatus = 2;

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return out;
}

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void Put32(uint8_t* p, int32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

int32_t SignedAt(const uint8_t* p) {
  return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// Installs an environment for one scope.
class UseEnv {
 public:
  explicit UseEnv(platform::Env* env) { platform::SetCurrentEnv(env); }
  ~UseEnv() { platform::SetCurrentEnv(nullptr); }
};

// Fails, while armed, the reads or the writes of the files whose names end
// with a suffix, and renames onto such files.
class Trap : public platform::EnvWrapper {
 public:
  enum What { kReads = 1, kWrites = 2, kRenamesOnto = 4 };
  Trap() : EnvWrapper(platform::Env::Default()) {}

  void Set(std::string suffix, int what) {
    suffix_ = std::move(suffix);
    what_ = what;
  }
  std::atomic<bool> armed{false};

  bool Hits(const std::string& name, What what) const {
    return armed && (what_ & what) && name.size() >= suffix_.size() &&
           name.compare(name.size() - suffix_.size(), suffix_.size(), suffix_) == 0;
  }

  platform::Error OpenFile(const std::string& name, uint32_t access, uint32_t share,
                           platform::Disposition disposition,
                           std::unique_ptr<platform::File>* file) override;
  platform::Error RenameFile(const std::string& from, const std::string& to) override {
    if (Hits(to, kRenamesOnto)) return platform::Error::kIo;
    return EnvWrapper::RenameFile(from, to);
  }

 private:
  std::string suffix_;
  int what_ = 0;
};

class TrapFile : public platform::File {
 public:
  TrapFile(Trap* trap, std::string name, std::unique_ptr<platform::File> target)
      : trap_(trap), name_(std::move(name)), target_(std::move(target)) {}
  platform::Error Read(uint64_t offset, void* buffer, uint32_t n, uint32_t* done) override {
    *done = 0;
    if (trap_->Hits(name_, Trap::kReads)) return platform::Error::kIo;
    return target_->Read(offset, buffer, n, done);
  }
  platform::Error Write(uint64_t offset, const void* buffer, uint32_t n,
                        uint32_t* done) override {
    *done = 0;
    if (trap_->Hits(name_, Trap::kWrites)) return platform::Error::kIo;
    return target_->Write(offset, buffer, n, done);
  }
  platform::Error Size(uint64_t* size) override { return target_->Size(size); }
  platform::Error SetSize(uint64_t length) override {
    if (trap_->Hits(name_, Trap::kWrites)) return platform::Error::kIo;
    return target_->SetSize(length);
  }
  platform::Error Lock(uint64_t offset, uint64_t length) override {
    return target_->Lock(offset, length);
  }
  platform::Error Unlock(uint64_t offset, uint64_t length) override {
    return target_->Unlock(offset, length);
  }
  platform::Error Flush() override { return target_->Flush(); }
  platform::Error Close() override { return target_->Close(); }

 private:
  Trap* trap_;
  std::string name_;
  std::unique_ptr<platform::File> target_;
};

platform::Error Trap::OpenFile(const std::string& name, uint32_t access, uint32_t share,
                               platform::Disposition disposition,
                               std::unique_ptr<platform::File>* file) {
  std::unique_ptr<platform::File> real;
  platform::Error e = EnvWrapper::OpenFile(name, access, share, disposition, &real);
  if (e == platform::Error::kNone) *file = std::make_unique<TrapFile>(this, name, std::move(real));
  return e;
}

// A database with a tree key ID, a hash key CODE (both signed 32-bit, whose
// value 0 is the empty key) and a status byte, in a temporary folder. The
// callbacks record what they receive: stage texts as they are, "range N",
// positions as numbers, "error: TEXT".
// These tests hold the stepwise stages to the layouts and contracts they
// define; the bulk path is compared with them in engine_bulk_test.cpp. The
// tables of aborts and failures run under both methods.
class RebuildTest : public ::testing::Test {
 protected:

  void Build(uint32_t treeKind = KIND_TREE, uint32_t hashKind = KIND_HASH) {
    Catalogue(&db_, treeKind, hashKind);
    db_.OnRebuildRange = [this](uint32_t v) { calls_.push_back("range " + std::to_string(v)); };
    db_.OnRebuildPosition = [this](uint32_t v) {
      calls_.push_back(std::to_string(v));
      if (onPosition_) onPosition_(v);
    };
    db_.OnRebuildStage = [this](std::string s) {
      stage_ = s;
      calls_.push_back(s);
      if (onStage_) onStage_(s);
    };
    db_.OnRebuildError = [this](std::string s) { calls_.push_back("error: " + s); };
  }
  void Catalogue(TztDatabase* db, uint32_t treeKind, uint32_t hashKind) {
    ASSERT_EQ(db->AddField(treeKind, id_, TYPE_LONG, 1, "ID", ""), DB_OK);
    ASSERT_EQ(db->AddField(hashKind, code_, TYPE_LONG, 1, "CODE", ""), DB_OK);
    ASSERT_EQ(db->AddField(KIND_NONE, &status_, TYPE_REC_INFO, 1, "", ""), DB_OK);
  }
  std::string Path() const { return dir_.File("DB"); }
  std::string TreeFile() const { return dir_.File("DB.t01"); }
  std::string HashFile() const { return dir_.File("DB.h01"); }
  std::string Backup() const { return dir_.File("DB.tmp"); }

  // Records given as (ID, CODE) pairs, added in order to a new database.
  void Make(const std::vector<std::pair<int32_t, int32_t>>& records) {
    ASSERT_EQ(db_.Create(Path()), DB_OK);
    for (const auto& [id, code] : records) Add(&db_, id, code);
  }
  void Add(TztDatabase* db, int32_t id, int32_t code) {
    db->ClearRecord();
    Put32(id_, id);
    Put32(code_, code);
    ASSERT_EQ(db->AddRecord(), DB_OK);
  }
  // What another writer does to delete a record: empty its key entries and
  // set its deleted bit.
  void Delete(uint32_t record) {
    ASSERT_EQ(db_.ReadRecord(record, 0), DB_OK);
    ASSERT_EQ(TreeRemove(&db_, db_.Fields[kTree].get(), record), DB_OK);
    ASSERT_EQ(HashRemove(&db_, db_.Fields[kHash].get(), record), DB_OK);
    db_.RecordBuffer[db_.Fields[kStatus]->RecordOffset] |= RECORD_DELETED;
    ASSERT_EQ(db_.WriteField(record, db_.Fields[kStatus].get()), DB_OK);
  }
  void Update(uint32_t record, int32_t id, int32_t code) {
    db_.SetCurrentRecord(static_cast<int32_t>(record));
    ASSERT_EQ(db_.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, 0), DB_OK);
    Put32(id_, id);
    Put32(code_, code);
    ASSERT_EQ(db_.UpdateRecord(), DB_OK);
  }
  int32_t Rebuild(int32_t field) {
    calls_.clear();
    return RebuildKey(&db_, Path(), field, 0, 0, options_);
  }

  // The records a walk of a key reaches, as (value, record) pairs.
  std::vector<std::pair<int32_t, int32_t>> Walk(int32_t field, int32_t first, int32_t next) {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (int32_t s = db_.GetRecord(field, first, 0); s == DB_OK && out.size() < 10000;
         s = db_.GetRecord(field, next, 0)) {
      out.emplace_back(SignedAt(db_.Fields[field]->Value), db_.CurrentRecord);
    }
    return out;
  }
  // The records filed under one value.
  std::vector<int32_t> Find(int32_t field, int32_t value) {
    std::vector<int32_t> out;
    Put32(db_.Fields[field]->Value, value);
    const bool tree = KeyKind(db_.Fields[field]->Kind) == KIND_TREE;
    const int32_t next = tree ? KEY_NEXT_DUPLICATE : KEY_NEXT;
    for (int32_t s = db_.GetRecord(field, KEY_EQUAL, 0); s == DB_OK && out.size() < 10000;
         s = db_.GetRecord(field, next, 0)) {
      out.push_back(db_.CurrentRecord);
    }
    return out;
  }
  // The live records as (value, record) pairs in key order, ties in record
  // order, from the record file.
  std::vector<std::pair<int32_t, int32_t>> Expected(int32_t field) {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (int32_t r = db_.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_FIRST, 0); r == DB_OK;
         r = db_.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_NEXT, 0)) {
      out.emplace_back(SignedAt(db_.Fields[field]->Value), db_.CurrentRecord);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }
  // Opens the database and checks that the key finds every live record and
  // nothing else.
  void ExpectFindsEveryRecord(int32_t field) {
    ASSERT_EQ(db_.Open(Path()), DB_OK);
    const auto expected = Expected(field);
    if (KeyKind(db_.Fields[field]->Kind) == KIND_TREE) {
      EXPECT_EQ(Walk(field, KEY_FIRST, KEY_NEXT), expected);
      auto backward = Walk(field, KEY_LAST, KEY_PREVIOUS);
      std::reverse(backward.begin(), backward.end());
      std::vector<int32_t> a, b;
      for (auto& p : backward) a.push_back(p.first);
      for (auto& p : expected) b.push_back(p.first);
      EXPECT_EQ(a, b);
    }
    std::map<int32_t, std::vector<int32_t>> byValue;
    for (const auto& [value, record] : expected) byValue[value].push_back(record);
    for (const auto& [value, records] : byValue) {
      EXPECT_EQ(Find(field, value), records) << "value " << value;
    }
    db_.Close();
  }

  TempDir dir_;
  TztDatabase db_;
  RebuildOptions options_{RebuildMethod::kStepwise};
  uint8_t id_[4] = {};
  uint8_t code_[4] = {};
  uint8_t status_ = 0;
  std::vector<std::string> calls_;
  std::string stage_;
  std::function<void(uint32_t)> onPosition_;
  std::function<void(const std::string&)> onStage_;
};

// ---- The driver --------------------------------------------------------------

TEST_F(RebuildTest, RefusesWhatItCannotRebuildWithoutTouchingAFile) {
  Build();
  struct Case {
    TztDatabase* db;
    int32_t field;
    int32_t result;
  } cases[] = {
      {&db_, 3, DB_NOT_A_FIELD},       // the field count
      {&db_, -1, DB_NOT_A_FIELD},
      {&db_, kStatus, DB_NOT_KEY_FIELD},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RebuildKey(c.db, Path(), c.field, 0, 0), c.result) << c.field;
    EXPECT_FALSE(c.db->IsOpen);
    EXPECT_TRUE(fs::is_empty(dir_.path())) << c.field;
  }
  EXPECT_EQ(RebuildKey(nullptr, Path(), 0, 0, 0), DB_NOT_A_FIELD);
}

TEST_F(RebuildTest, DatabaseThatCannotOpenIsLeftAsItWas) {
  Build();
  Make({{1, 1}});
  db_.Close();
  test::WriteAll(Backup(), {1, 2, 3});
  const auto before = ReadAll(TreeFile());
  // A catalogue of another record size does not match the format file.
  TztDatabase other;
  char wide[20] = {};
  ASSERT_EQ(other.AddField(KIND_TREE, wide, TYPE_STRING, 20, "ID", ""), DB_OK);
  ASSERT_EQ(other.AddField(KIND_NONE, &status_, TYPE_REC_INFO, 1, "", ""), DB_OK);
  EXPECT_EQ(RebuildKey(&other, Path(), 0, 0, 0), DB_CANT_OPEN);
  EXPECT_FALSE(other.IsOpen);
  EXPECT_EQ(ReadAll(TreeFile()), before);
  EXPECT_EQ(ReadAll(Backup()), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(RebuildTest, LeftoverBackupGoesFirstAndEachKeyUsesTheSameName) {
  Build(KIND_TREE, KIND_TREE);
  Make({{3, 30}, {1, 10}, {2, 20}});
  db_.Close();
  test::WriteAll(Backup(), {9, 9, 9});
  EXPECT_EQ(Rebuild(kTree), DB_OK);
  EXPECT_FALSE(test::Exists(Backup()));
  EXPECT_EQ(Rebuild(kHash), DB_OK);  // the second tree key, DB.t02
  EXPECT_FALSE(test::Exists(Backup()));
  EXPECT_FALSE(db_.IsOpen);
  EXPECT_FALSE(db_.RebuildActive);
  ExpectFindsEveryRecord(kTree);
  ExpectFindsEveryRecord(kHash);
}

TEST_F(RebuildTest, KeyFileThatCannotBeMovedAsideIsNotTouched) {
  Build();
  Make({{1, 1}, {2, 2}});
  db_.Close();
  // A backup name taken by a folder that cannot be deleted: the rename
  // cannot move the key file there.
  fs::create_directory(Backup());
  test::WriteAll(Backup() + "/keep", {1});
  const auto before = ReadAll(TreeFile());
  EXPECT_EQ(Rebuild(kTree), DB_CANT_OPEN);
  EXPECT_EQ(ReadAll(TreeFile()), before);
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(db_.IsOpen);
  EXPECT_TRUE(test::Exists(Backup() + "/keep"));
}

// ---- Hash keys -----------------------------------------------------------------

// After adds, updates and deletes the rebuilt hash file is what inserting
// the live records afresh, in record order, gives.
TEST_F(RebuildTest, HashFileEqualsFreshInsertsInRecordOrder) {
  for (uint32_t kind : {KIND_HASH, KIND_HASH | KEY_WIDE_HEADER, KIND_HASH | KEY_SKIP_NULL}) {
    SCOPED_TRACE(kind);
    TempDir fresh;
    TztDatabase db, expected;
    uint8_t status = 0;
    ASSERT_EQ(db.AddField(KIND_TREE, id_, TYPE_LONG, 1, "ID", ""), DB_OK);
    ASSERT_EQ(db.AddField(kind, code_, TYPE_LONG, 1, "CODE", ""), DB_OK);
    ASSERT_EQ(db.AddField(KIND_NONE, &status, TYPE_REC_INFO, 1, "", ""), DB_OK);
    ASSERT_EQ(db.SetBucketCount(kHash, 7), DB_OK);
    const std::string path = fresh.File("DB");
    ASSERT_EQ(db.Create(path), DB_OK);
    const int32_t codes[] = {5, 12, 0, 5, 19, 26, 8};
    for (int32_t code : codes) Add(&db, 1, code);
    // Record 2 changes its code, 4 and 6 are deleted by another writer.
    db.SetCurrentRecord(2);
    ASSERT_EQ(db.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, 0), DB_OK);
    Put32(code_, 33);
    ASSERT_EQ(db.UpdateRecord(), DB_OK);
    for (uint32_t r : {4u, 6u}) {
      ASSERT_EQ(db.ReadRecord(r, 0), DB_OK);
      ASSERT_EQ(HashRemove(&db, db.Fields[kHash].get(), r), DB_OK);
      db.RecordBuffer[db.Fields[kStatus]->RecordOffset] |= RECORD_DELETED;
      ASSERT_EQ(db.WriteField(r, db.Fields[kStatus].get()), DB_OK);
    }
    db.Close();
    ASSERT_EQ(RebuildKey(&db, path, kHash, 0, 0), DB_OK);

    ASSERT_EQ(expected.AddField(KIND_TREE, id_, TYPE_LONG, 1, "ID", ""), DB_OK);
    ASSERT_EQ(expected.AddField(kind, code_, TYPE_LONG, 1, "CODE", ""), DB_OK);
    ASSERT_EQ(expected.AddField(KIND_NONE, &status, TYPE_REC_INFO, 1, "", ""), DB_OK);
    ASSERT_EQ(expected.SetBucketCount(kHash, 7), DB_OK);
    const std::string expectedPath = fresh.File("EXP");
    ASSERT_EQ(expected.Create(expectedPath), DB_OK);
    const int32_t finalCodes[] = {5, 33, 0, -1, 19, -1, 8};  // -1: deleted
    for (int32_t code : finalCodes) {
      if (code >= 0) {
        Add(&expected, 1, code);
      } else {
        ASSERT_EQ(expected.AppendRecord(), DB_OK);
      }
    }
    expected.Close();
    const auto bytes = ReadAll(path + ".h01");
    EXPECT_EQ(bytes, ReadAll(expectedPath + ".h01"));
    const size_t header = (kind & KEY_WIDE_HEADER) ? 4 : 2;
    ASSERT_GE(bytes.size(), header + 8 * 7);
    EXPECT_EQ(bytes[0] | bytes[1] << 8, 7);
    if (header == 4) {
      EXPECT_EQ(Get32(bytes, 0), 7u);
    }
  }
}

TEST_F(RebuildTest, HashProgressAndEmptyRecordFile) {
  Build();
  Make({{1, 4}, {2, 0}, {3, 4}});
  Delete(2);
  db_.Close();
  EXPECT_EQ(Rebuild(kHash), DB_OK);
  EXPECT_EQ(calls_, (std::vector<std::string>{"Building hash table", "range 4", "1", "2",
                                              "3", "4"}));
  // Only record 0: the range and the closing position are 1, the file is
  // the header and the empty slot table.
  TempDir other;
  TztDatabase empty;
  Catalogue(&empty, KIND_TREE, KIND_HASH);
  std::vector<std::string> calls;
  empty.OnRebuildRange = [&](uint32_t v) { calls.push_back("range " + std::to_string(v)); };
  empty.OnRebuildPosition = [&](uint32_t v) { calls.push_back(std::to_string(v)); };
  ASSERT_EQ(empty.Create(other.File("E")), DB_OK);
  empty.Close();
  EXPECT_EQ(RebuildKey(&empty, other.File("E"), kHash, 0, 0), DB_OK);
  EXPECT_EQ(calls, (std::vector<std::string>{"range 1", "1"}));
  EXPECT_EQ(ReadAll(other.File("E.h01")).size(), 2u + 8u * HASH_DEFAULT_BUCKETS);
}

// ---- Delete list -----------------------------------------------------------------

TEST_F(RebuildTest, DeleteListHoldsTheDeletedRecordsInAscendingOrder) {
  Build();
  Make({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}});
  for (uint32_t r : {5u, 2u, 4u}) Delete(r);
  db_.Close();
  test::WriteAll(dir_.File("DB.ztx"), Words({6, 1, 9}));  // stale entries
  calls_.clear();
  // The pass does not stop when asked to.
  onPosition_ = [&](uint32_t) { AbortRebuild(&db_); };
  RebuildDeleteList(&db_, Path(), options_);
  EXPECT_EQ(ReadAll(dir_.File("DB.ztx")), Words({2, 4, 5}));
  EXPECT_EQ(calls_, (std::vector<std::string>{"Rebuilding Delete List", "range 6", "1", "2",
                                              "3", "4", "5", "6", "6"}));
  EXPECT_FALSE(db_.IsOpen);
  // The highest deleted slot is reused first.
  ASSERT_EQ(db_.Open(Path()), DB_OK);
  Add(&db_, 7, 7);
  EXPECT_EQ(db_.CurrentRecord, 5);
}

TEST_F(RebuildTest, DeleteListLeavesAloneWhatItMayNotTouch) {
  Build();
  Make({{1, 1}, {2, 2}});
  Delete(1);
  // An open database is its user's.
  test::WriteAll(dir_.File("DB.ztx"), Words({7}));
  calls_.clear();
  RebuildDeleteList(&db_, Path(), options_);
  EXPECT_TRUE(db_.IsOpen);
  db_.Close();
  EXPECT_EQ(ReadAll(dir_.File("DB.ztx")), Words({7}));
  // A list database has no delete list.
  uint8_t link[LINK_SIZE] = {};
  TztDatabase list;
  ASSERT_EQ(list.AddField(KIND_NONE, link, TYPE_LINK, 1, "", ""), DB_OK);
  ASSERT_EQ(list.AddField(KIND_NONE, &status_, TYPE_REC_INFO, 1, "", ""), DB_OK);
  bool called = false;
  list.OnRebuildStage = [&](std::string) { called = true; };
  list.OnRebuildRange = [&](uint32_t) { called = true; };
  RebuildDeleteList(&list, dir_.File("KID"), options_);
  EXPECT_FALSE(test::Exists(dir_.File("KID.ztl")));
  // A database that cannot be opened: no callback.
  TztDatabase other;
  char wide[20] = {};
  ASSERT_EQ(other.AddField(KIND_NONE, wide, TYPE_STRING, 20, "", ""), DB_OK);
  ASSERT_EQ(other.AddField(KIND_NONE, &status_, TYPE_REC_INFO, 1, "", ""), DB_OK);
  other.OnRebuildStage = [&](std::string) { called = true; };
  RebuildDeleteList(&other, Path(), options_);
  EXPECT_FALSE(other.IsOpen);
  EXPECT_FALSE(called);
  EXPECT_EQ(ReadAll(dir_.File("DB.ztx")), Words({7}));
}

// ---- Tree keys -------------------------------------------------------------------

// Records 30, 10, 20, 30, 0, (40 deleted), 50. CreateTree builds
//   0: root [0; L0 R36 P0 H24 T156]    24: link {0,156,0}
//  36: [30; L72 R168 P0 H60 T144]      60: link {0,144,1}
//  72: [10; L0 R108 P36 H96 T96]       96: link {0,0,2}
// 108: [20; L0 R0 P72 H132 T132]      132: link {0,0,3}
// 144: link {60,0,4}                  156: link {24,0,5}
// 168: [50; L0 R0 P36 H192 T192]      192: link {0,0,7}
// with four nodes counted. The root is the smallest key and holds record 5,
// so the node order is root, 10, 20, 30, 50 behind the work file's own
// root: six entries. The stride pass inserts entry 3 (20); the final pass
// adds 10, 30 and 50, finding the two roots and 20 present. The links
// follow node by node, each chain in consecutive slots, the root's chain
// (its emptied link and record 5) kept.
TEST_F(RebuildTest, TreeLayoutWithTheRootFirst) {
  Build();
  Make({{30, 0}, {10, 0}, {20, 0}, {30, 0}, {0, 0}, {40, 0}, {50, 0}});
  Delete(6);
  db_.Close();
  EXPECT_EQ(Rebuild(kTree), DB_OK);
  EXPECT_EQ(ReadAll(TreeFile()), Words({
                                     0, 0, 24, 0, 120, 132,    // 0: root
                                     20, 48, 72, 0, 144, 144,  // 24
                                     10, 0, 0, 24, 156, 156,   // 48
                                     30, 0, 96, 24, 168, 180,  // 72
                                     50, 0, 0, 72, 192, 192,   // 96
                                     0, 132, 0,                // 120: the root's chain
                                     120, 0, 5,                // 132
                                     0, 0, 3,                  // 144
                                     0, 0, 2,                  // 156
                                     0, 180, 1,                // 168
                                     168, 0, 4,                // 180
                                     0, 0, 7,                  // 192
                                 }));
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "Creating Tree", "range 1000", "31", "62", "93", "125", "156", "187",
                        "218",                                                  //
                        "Ordering Nodes", "250", "312", "375", "437", "500",    //
                        "Sorting Keys", "500", "541", "541", "541", "583", "583", "625",  //
                        "Adding Links", "750", "800", "850", "900", "950", "1000"}));
  for (const char* work : {"DB.t01.b", "DB.t01.o", "DB.tmp"}) {
    EXPECT_FALSE(test::Exists(dir_.File(work))) << work;
  }
  ExpectFindsEveryRecord(kTree);
}

// Records 20, -5, 0, 10. The root has a smaller child, so the walk reaches
// it after -5 and passes it over: the node order is -5, 10, 20 (four
// entries), the stride pass inserts 10, the final pass -5 and 20.
TEST_F(RebuildTest, TreeLayoutWithTheRootInsideTheWalk) {
  Build();
  Make({{20, 0}, {-5, 0}, {0, 0}, {10, 0}});
  db_.Close();
  EXPECT_EQ(Rebuild(kTree), DB_OK);
  EXPECT_EQ(ReadAll(TreeFile()), Words({
                                     0, 48, 24, 0, 96, 108,               // 0: root
                                     10, 0, 72, 0, 120, 120,              // 24
                                     0xfffffffb, 0, 0, 0, 132, 132,       // 48: -5
                                     20, 0, 0, 24, 144, 144,              // 72
                                     0, 108, 0, 96, 0, 3,                 // root's chain
                                     0, 0, 4, 0, 0, 2, 0, 0, 1,
                                 }));
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "Creating Tree", "range 1000", "50", "100", "150", "200",  //
                        "Ordering Nodes", "250", "333", "416",                      //
                        "Sorting Keys", "500", "562", "562", "625", "625",          //
                        "Adding Links", "750", "812", "875", "937", "1000"}));
  ExpectFindsEveryRecord(kTree);
}

TEST_F(RebuildTest, TreeOfNoLiveRecordIsTheBareRoot) {
  Build();
  Make({{4, 0}, {5, 0}});
  Delete(1);
  Delete(2);
  db_.Close();
  EXPECT_EQ(Rebuild(kTree), DB_OK);
  EXPECT_EQ(ReadAll(TreeFile()), Words({0, 0, 0, 0, 24, 24, 0, 0, 0}));
  EXPECT_EQ(calls_, (std::vector<std::string>{"Creating Tree", "range 1000", "83", "166",
                                              "Ordering Nodes", "Adding Links", "750",
                                              "1000"}));
}

// The height of the tree in a tree file of 4-byte keys, from its root.
int Height(const std::vector<uint8_t>& file, uint32_t node = 0, int depth = 1) {
  if (depth > 10000) return depth;
  int h = depth;
  for (uint32_t child : {Get32(file, node + 4), Get32(file, node + 8)}) {
    if (child != 0) h = std::max(h, Height(file, child, depth + 1));
  }
  return h;
}

// Keys in ascending record order make a chain; the rebuild gives a height
// of log2(n) + 1 for a count one below a power of two and stays within
// twice log2(n) for the others.
TEST_F(RebuildTest, AscendingKeysComeOutNearlyBalanced) {
  Build();
  struct Case {
    int count;
    double factor;
  } cases[] = {{255, 1}, {300, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    ASSERT_EQ(db_.Create(Path()), DB_OK);  // empties the files
    for (int id = 1; id <= c.count; ++id) Add(&db_, id, 0);
    db_.Close();
    EXPECT_EQ(Height(ReadAll(TreeFile())), c.count + 1);
    EXPECT_EQ(Rebuild(kTree), DB_OK);
    const auto file = ReadAll(TreeFile());
    // The root, one node per key, one link per record and the root's emptied one.
    EXPECT_EQ(file.size(), 24u * (c.count + 1) + 12u * (c.count + 1));
    EXPECT_LE(Height(file), static_cast<int>(c.factor * std::log2(c.count)) + 2);
    ExpectFindsEveryRecord(kTree);
  }
}

// Negative and positive values around the empty key, duplicates, records
// on the root, updates and deletes: afterwards both keys find every live
// record, and the tree file holds no emptied link but the root's first.
TEST_F(RebuildTest, EveryKeyFindsEveryRecordAfterwards) {
  Build();
  Make({{3, 3}, {-1, -1}, {0, 0}, {1, 1}, {-3, 7}, {0, 0}, {2, -2}, {-1, 5}, {1, 1},
        {-2, 0}, {3, 9}, {0, 4}});
  Update(4, -4, 8);
  Update(9, 0, 0);
  Delete(2);
  Delete(11);
  db_.Close();
  EXPECT_EQ(Rebuild(kTree), DB_OK);
  EXPECT_EQ(Rebuild(kHash), DB_OK);
  ExpectFindsEveryRecord(kTree);
  ExpectFindsEveryRecord(kHash);
  const auto file = ReadAll(TreeFile());
  size_t emptied = 0;
  // 7 nodes (the root and -4, -3, -2, -1, 2, 3), then 10 live links and
  // the root's emptied one.
  ASSERT_EQ(file.size(), 24u * 7 + 12u * 11);
  for (size_t at = 24 * 7; at < file.size(); at += 12) emptied += Get32(file, at + 8) == 0;
  EXPECT_EQ(emptied, 1u);
}

// ---- Aborts and failing stages -----------------------------------------------------

constexpr RebuildMethod kMethods[] = {RebuildMethod::kStepwise, RebuildMethod::kBulk};

const char* MethodName(RebuildMethod method) {
  return method == RebuildMethod::kBulk ? "bulk" : "stepwise";
}

TEST_F(RebuildTest, AbortInAnyStagePutsThePreviousFileBack) {
  struct Case {
    const char* stage;
    int32_t field;
    bool closingPosition;  // the stages that end with their full range
  } cases[] = {
      {STAGE_CREATING_TREE, kTree, false}, {STAGE_ORDERING_NODES, kTree, false},
      {STAGE_SORTING_KEYS, kTree, false},  {STAGE_ADDING_LINKS, kTree, true},
      {STAGE_BUILDING_HASH, kHash, true},
  };
  Build();
  Make({{5, 5}, {3, 3}, {8, 8}, {3, 3}, {9, 9}, {1, 1}});
  Delete(3);
  Update(2, 7, 7);
  db_.Close();
  const auto tree = ReadAll(TreeFile());
  const auto hash = ReadAll(HashFile());
  for (const RebuildMethod method : kMethods) {
    options_.method = method;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(MethodName(method)) + " " + c.stage);
      onPosition_ = [&](uint32_t) {
        if (stage_ == c.stage) AbortRebuild(&db_);
      };
      stage_.clear();
      EXPECT_EQ(Rebuild(c.field), DB_ABORTED);
      EXPECT_EQ(ReadAll(TreeFile()), tree);
      EXPECT_EQ(ReadAll(HashFile()), hash);
      for (const char* left : {"DB.tmp", "DB.t01.b", "DB.t01.o"}) {
        EXPECT_FALSE(test::Exists(dir_.File(left))) << left;
      }
      EXPECT_EQ(std::count(calls_.begin(), calls_.end(), std::string(c.stage)), 1);
      if (c.closingPosition) {
        EXPECT_EQ(calls_.back(), c.field == kHash ? "7" : "1000");
      } else {
        // The later stages are skipped, "Adding Links" with its closing position.
        EXPECT_EQ(stage_, c.stage);
        EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "1000"), 0);
      }
      EXPECT_FALSE(db_.RebuildActive);
      EXPECT_FALSE(db_.IsOpen);
    }
  }
}

TEST_F(RebuildTest, AbortFromAnotherThread) {
  Build();
  Make({{5, 5}, {3, 3}, {8, 8}, {1, 1}});
  db_.Close();
  const auto before = ReadAll(TreeFile());
  std::atomic<bool> sorting{false};
  std::thread canceller([&] {
    while (!sorting) std::this_thread::yield();
    AbortRebuild(&db_);
  });
  onStage_ = [&](const std::string& s) {
    if (s != STAGE_SORTING_KEYS) return;
    sorting = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (db_.RebuildActive && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
  };
  EXPECT_EQ(Rebuild(kTree), DB_ABORTED);
  canceller.join();
  EXPECT_EQ(ReadAll(TreeFile()), before);
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), std::string(STAGE_ADDING_LINKS)), 0);
}

// A stage that fails clears RebuildActive: the previous key file comes back
// and the caller sees -29. The bulk tree stage reads neither the key file
// nor any work file, and writes the key file only in "Adding Links"; a trap
// that it never meets does not apply to it, and one the stepwise stages
// never meet does not apply to them.
TEST_F(RebuildTest, FailingStagePutsThePreviousFileBack) {
  constexpr char kNone[] = "";   // the method fails the stage without an error text
  constexpr char* kNotMet = nullptr;  // the method never meets the trap
  const char kReadError[] = "error: Error reading main record file";
  const char kEnterError[] = "error: Database error entering key: [Database WRITE error]";
  struct Case {
    const char* armAt;  // stage text at which the trap is armed
    const char* suffix;
    int what;
    int32_t field;
    const char* stepwise;  // the error text each method sends
    const char* bulk;
  } cases[] = {
      {STAGE_CREATING_TREE, ".ztr", Trap::kReads, kTree, kReadError, kReadError},
      {STAGE_CREATING_TREE, ".t01", Trap::kWrites, kTree, kEnterError, kNone},
      {STAGE_ORDERING_NODES, ".t01", Trap::kReads, kTree, kNone, kNotMet},
      {STAGE_ORDERING_NODES, ".b", Trap::kWrites, kTree, kNone, kNotMet},
      {STAGE_SORTING_KEYS, ".b", Trap::kReads, kTree, kNone, kNotMet},
      {STAGE_SORTING_KEYS, ".o", Trap::kWrites, kTree, kNone, kNotMet},
      {STAGE_ADDING_LINKS, ".t01", Trap::kReads, kTree, kNone, kNotMet},
      {STAGE_ADDING_LINKS, ".o", Trap::kWrites, kTree, kNone, kNotMet},
      {STAGE_ADDING_LINKS, ".t01", Trap::kWrites, kTree, kNotMet, kNone},
      {STAGE_BUILDING_HASH, ".ztr", Trap::kReads, kHash, kNone, kNone},
      {STAGE_BUILDING_HASH, ".h01", Trap::kWrites, kHash, kNone, kNone},
  };
  Trap trap;
  UseEnv use(&trap);
  Build();
  Make({{5, 5}, {3, 3}, {8, 8}, {3, 3}, {9, 9}, {1, 1}});
  db_.Close();
  const auto tree = ReadAll(TreeFile());
  const auto hash = ReadAll(HashFile());
  for (const RebuildMethod method : kMethods) {
    options_.method = method;
    for (const Case& c : cases) {
      const char* error = method == RebuildMethod::kBulk ? c.bulk : c.stepwise;
      if (error == kNotMet) continue;
      SCOPED_TRACE(std::string(MethodName(method)) + " " + c.armAt + " " + c.suffix);
      trap.Set(c.suffix, c.what);
      onStage_ = [&](const std::string& s) {
        if (s == c.armAt) trap.armed = true;
      };
      EXPECT_EQ(Rebuild(c.field), DB_ABORTED);
      trap.armed = false;
      EXPECT_EQ(ReadAll(TreeFile()), tree);
      EXPECT_EQ(ReadAll(HashFile()), hash);
      for (const char* left : {"DB.tmp", "DB.t01.b", "DB.t01.o"}) {
        EXPECT_FALSE(test::Exists(dir_.File(left))) << left;
      }
      std::vector<std::string> errors;
      std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(errors),
                   [](const std::string& s) { return s.rfind("error: ", 0) == 0; });
      EXPECT_EQ(errors, *error ? std::vector<std::string>{error} : std::vector<std::string>{});
    }
  }
}

TEST_F(RebuildTest, FailedRestoreIsReportedAndKeepsTheBackup) {
  Trap trap;
  UseEnv use(&trap);
  Build();
  Make({{5, 5}, {3, 3}});
  db_.Close();
  const auto before = ReadAll(TreeFile());
  trap.Set(".t01", Trap::kRenamesOnto);
  onStage_ = [&](const std::string& s) {
    if (s == STAGE_ORDERING_NODES) {
      trap.armed = true;
      AbortRebuild(&db_);
    }
  };
  EXPECT_EQ(Rebuild(kTree), DB_CANT_OPEN);
  trap.armed = false;
  EXPECT_EQ(ReadAll(Backup()), before);
  EXPECT_FALSE(db_.IsOpen);
}

// ---- Every file operation failed in turn ---------------------------------------------

class RebuildFaults : public RebuildTest,
                      public ::testing::WithParamInterface<platform::FaultEnv::Mode> {
 protected:
  std::map<std::string, std::vector<uint8_t>> Snapshot() {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      files[entry.path().filename().string()] = ReadAll(entry.path().string());
    }
    return files;
  }
  void Restore(const std::map<std::string, std::vector<uint8_t>>& files) {
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    for (const auto& [name, bytes] : files) test::WriteAll(dir_.File(name), bytes);
  }

  // Fails operation n = 1, 2, ... of a rebuild of field until a rebuild
  // meets no fault. A rebuild that returns 0 leaves a key that finds every
  // record; any other result leaves the previous key file, or, when putting
  // it back failed (never -29), the backup.
  void FailEveryOperation(int32_t field, const std::string& keyFile) {
    const auto mode = GetParam();
    const auto pristine = Snapshot();
    const auto original = pristine.at(keyFile);
    platform::FaultEnv fault(platform::Env::Default());
    int rebuilt = 0, kept = 0;
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      Restore(pristine);
      int32_t result;
      bool hit;
      {
        UseEnv use(&fault);
        fault.FailAt(n, mode);
        result = Rebuild(field);
        hit = fault.Hit();
        fault.Disarm();
      }
      EXPECT_FALSE(db_.IsOpen);
      if (result == DB_OK) {
        ++rebuilt;
        ExpectFindsEveryRecord(field);
      } else if (ReadAll(dir_.File(keyFile)) == original) {
        ++kept;
      } else {
        EXPECT_NE(result, DB_ABORTED);
        EXPECT_EQ(mode, platform::FaultEnv::Mode::kFromThenOn);
        EXPECT_EQ(ReadAll(Backup()), original);
      }
      if (mode == platform::FaultEnv::Mode::kOnce) {
        for (const auto& left : {keyFile + ".b", keyFile + ".o", std::string("DB.tmp")}) {
          EXPECT_FALSE(test::Exists(dir_.File(left))) << left;
        }
      }
      if (!hit) {
        EXPECT_EQ(result, DB_OK);
        break;
      }
      ASSERT_LT(n, 20000u);
      if (HasFailure()) break;
    }
    EXPECT_GT(rebuilt, 0);
    EXPECT_GT(kept, 0);
  }
};

TEST_P(RebuildFaults, TreeRebuild) {
  Build();
  Make({{4, 4}, {-2, 2}, {4, 4}, {0, 0}, {9, 9}, {7, 7}});
  Delete(5);
  db_.Close();
  FailEveryOperation(kTree, "DB.t01");
}

TEST_P(RebuildFaults, BulkTreeRebuild) {
  options_.method = RebuildMethod::kBulk;
  Build();
  Make({{4, 4}, {-2, 2}, {4, 4}, {0, 0}, {9, 9}, {7, 7}});
  Delete(5);
  db_.Close();
  FailEveryOperation(kTree, "DB.t01");
}

TEST_P(RebuildFaults, BulkHashRebuild) {
  options_.method = RebuildMethod::kBulk;
  Build();
  Make({{4, 4}, {-2, 2}, {4, 4}, {0, 0}, {9, 9}, {7, 7}});
  Delete(5);
  db_.Close();
  FailEveryOperation(kHash, "DB.h01");
}

TEST_P(RebuildFaults, HashRebuild) {
  Build();
  Make({{4, 4}, {-2, 2}, {4, 4}, {0, 0}, {9, 9}, {7, 7}});
  Delete(5);
  db_.Close();
  FailEveryOperation(kHash, "DB.h01");
}

INSTANTIATE_TEST_SUITE_P(Modes, RebuildFaults,
                         ::testing::Values(platform::FaultEnv::Mode::kOnce,
                                           platform::FaultEnv::Mode::kFromThenOn),
                         [](const auto& info) {
                           return info.param == platform::FaultEnv::Mode::kOnce ? "Once"
                                                                                 : "FromThenOn";
                         });

// Memory sizes as ztdb rebuild --memory and Tovrin's setting give them.
TEST(ParseMemorySize, SizesAndSuffixes) {
  const struct {
    const char* text;
    uint64_t bytes;  // 0: refused
  } cases[] = {
      {"4096", 4096},         {"64K", 64 << 10},     {"64k", 64 << 10},
      {"256M", 256 << 20},    {"1G", uint64_t{1} << 30}, {"3GiB", uint64_t{3} << 30},
      {"100MB", 100 << 20},   {"512B", 512},         {"", 0},
      {"M", 0},               {"0", 0},              {"0M", 0},
      {"-1M", 0},             {"1.5G", 0},           {"1T", 0},
      {"64 M", 0},            {"1Gx", 0},            {"99999999999999999999", 0},
      {"300000G", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t bytes = 7;
    EXPECT_EQ(ParseMemorySize(c.text, &bytes), c.bytes != 0);
    EXPECT_EQ(bytes, c.bytes != 0 ? c.bytes : 7);
  }
}

}  // namespace
}  // namespace zt
