// The load: records checked, appended and indexed, every key and the delete
// list as a check of the whole database finds them right; refused input and
// refused databases leave every file as it was; and a load that fails at any
// file operation, or is aborted in any stage, puts every file back byte for
// byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FaultEnv.h"
#include "base/Dbstatus.h"
#include "core/Database.h"
#include "core/Databasefield.h"
#include "core/Dbmain.h"
#include "core/Dbtypes.h"
#include "keys/Dblist.h"
#include "platform/Platform.h"
#include "rebuild/Load.h"
#include "rebuild/Rebuild.h"
#include "rebuild/Verify.h"
#include "held_elsewhere.h"
#include "test_util.h"

namespace zt {
namespace {

namespace fs = std::filesystem;
using platform::FaultEnv;
using test::TempDir;

constexpr int32_t kId = 0;    // unique, not-null tree key
constexpr int32_t kName = 1;  // tree key
constexpr int32_t kCode = 2;  // unique hash key that skips null values
constexpr int32_t kKids = 3;  // list anchor
constexpr int32_t kStored = 12;  // records added before each load

using Files = std::map<std::string, std::vector<uint8_t>>;

// DB: ID, NAME, CODE, KIDS (over CHILD), a type 12 status. Records
// 1..12 hold ID r, NAME "n<r>", CODE 100 + r; records 4 and 9 are deleted.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TztDatabase child;
    uint8_t link[LINK_SIZE] = {};
    uint8_t childStatus = 0;
    ASSERT_EQ(child.AddField(KIND_NONE, link, TYPE_LINK, 1, "LINK", ""), DB_OK);
    ASSERT_EQ(child.AddField(KIND_NONE, &childStatus, TYPE_REC_INFO, 1, "", ""), DB_OK);
    ASSERT_EQ(child.Create(dir_.File("CHILD")), DB_OK);
    child.Close();
    Define(&db_);
    ASSERT_EQ(db_.Create(Path()), DB_OK);
    for (int32_t r = 1; r <= kStored; ++r) {
      Set(&db_, r, r, 100 + r);
      ASSERT_EQ(db_.AddRecord(), DB_OK);
    }
    for (int32_t r : {4, 9}) {
      Set(&db_, r, r, 0);
      ASSERT_EQ(db_.GetRecord(kId, KEY_EQUAL, 0), DB_OK);
      ASSERT_EQ(db_.DeleteRecord(), DB_OK);
    }
    db_.Close();
  }

  void Define(TztDatabase* db) {
    ASSERT_EQ(db->AddField(KIND_TREE | KEY_UNIQUE | KEY_NOT_NULL, &id_, TYPE_LONG, 1, "ID", ""), DB_OK);
    ASSERT_EQ(db->AddField(KIND_TREE, name_, TYPE_STRING, sizeof name_, "NAME", ""), DB_OK);
    ASSERT_EQ(db->AddField(KIND_HASH | KEY_UNIQUE | KEY_SKIP_NULL, &code_, TYPE_LONG, 1, "CODE", ""),
              DB_OK);
    ASSERT_EQ(db->AddField(KIND_LIST, anchor_, TYPE_LIST, 1, "KIDS", dir_.File("CHILD")), DB_OK);
    ASSERT_EQ(db->AddField(KIND_NONE, status_, TYPE_REC_INFO_EX, 1, "", ""), DB_OK);
  }

  std::string Path() const { return dir_.File("DB"); }

  // Puts the values into the fields; a name that differs per id.
  void Set(TztDatabase* db, int32_t id, int32_t nameNumber, int32_t code) {
    db->ClearRecord();
    std::memcpy(db->Fields[kId]->Value, &id, sizeof id);
    std::memset(db->Fields[kName]->Value, 0, sizeof name_);
    std::snprintf(reinterpret_cast<char*>(db->Fields[kName]->Value), sizeof name_, "n%d",
                  nameNumber);
    std::memcpy(db->Fields[kCode]->Value, &code, sizeof code);
  }

  // Record images of (id, code) pairs, an anchor and a deleted mark that
  // the load must not keep.
  std::vector<uint8_t> Images(const std::vector<std::pair<int32_t, int32_t>>& records) {
    std::vector<uint8_t> images(records.size() * static_cast<size_t>(db_.RecordSize), 0);
    for (size_t i = 0; i < records.size(); ++i) {
      Set(&db_, records[i].first, records[i].first, records[i].second);
      std::memset(db_.Fields[kKids]->Value, 0x5a, LIST_SIZE);
      db_.Fields[FieldCount() - 1]->Value[0] = RECORD_DELETED;
      db_.FieldsToImage(&images[i * static_cast<size_t>(db_.RecordSize)]);
    }
    return images;
  }

  int32_t FieldCount() const { return db_.FieldCount; }

  int32_t Load(const std::vector<uint8_t>& images, const LoadOptions& options = {}) {
    return LoadRecords(&db_, Path(), images.data(),
                       static_cast<uint32_t>(images.size() / static_cast<size_t>(db_.RecordSize)),
                       options, &result_);
  }

  Files Snapshot() const {
    Files files;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      files[entry.path().filename().string()] = test::ReadAll(entry.path().string());
    }
    return files;
  }

  // The files that differ from before (missing, added or changed), by name;
  // empty when every file is as it was.
  std::string Changed(const Files& before) const {
    const Files now = Snapshot();
    std::string names;
    for (const auto& [name, bytes] : now) {
      const auto was = before.find(name);
      if (was == before.end()) names += " +" + name;
      else if (was->second != bytes) names += " " + name + "(" + std::to_string(was->second.size()) + "->" + std::to_string(bytes.size()) + ")";
    }
    for (const auto& [name, bytes] : before) {
      if (!now.count(name)) names += " -" + name;
    }
    return names;
  }

  void Restore(const Files& files) {
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
    for (const auto& [name, bytes] : files) test::WriteAll(dir_.File(name), bytes);
  }

  // The check of the whole database, and the ids walked in key order.
  void ExpectClean(std::vector<int32_t> ids) {
    TztDatabase db;
    Define(&db);
    ASSERT_EQ(db.Open(Path(), 0, OPEN_READ_ONLY), DB_OK);
    VerifyReport report;
    ASSERT_EQ(VerifyDatabase(&db, {}, &report), DB_OK);
    EXPECT_TRUE(report.Clean()) << report.faults.front().what;
    std::vector<int32_t> walked;
    for (int32_t s = db.GetRecord(kId, KEY_FIRST, 0); s == DB_OK; s = db.GetRecord(kId, KEY_NEXT, 0)) {
      int32_t id;
      std::memcpy(&id, db.Fields[kId]->Value, sizeof id);
      walked.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(walked, ids);
    db.Close();
  }

  TempDir dir_;
  TztDatabase db_;
  int32_t id_ = 0;
  char name_[8] = {};
  int32_t code_ = 0;
  uint8_t anchor_[LIST_SIZE] = {};
  uint8_t status_[REC_INFO_EX_SIZE] = {};
  LoadResult result_;
};

std::vector<int32_t> StoredIds() {
  std::vector<int32_t> ids;
  for (int32_t r = 1; r <= kStored; ++r) {
    if (r != 4 && r != 9) ids.push_back(r);
  }
  return ids;
}

TEST_F(LoadTest, AppendsLiveRecordsAndIndexesEveryKey) {
  // Descending ids: the order in which one-by-one adds build the worst tree.
  std::vector<std::pair<int32_t, int32_t>> input;
  std::vector<int32_t> ids = StoredIds();
  for (int32_t id = 500; id > 20; --id) {
    input.push_back({id, id % 3 == 0 ? 0 : 1000 + id});  // null codes are not filed
    ids.push_back(id);
  }
  ASSERT_EQ(Load(Images(input)), DB_OK);
  EXPECT_EQ(result_.firstRecord, static_cast<uint32_t>(kStored + 1));  // no deleted slot reused
  EXPECT_EQ(result_.loaded, input.size());
  ExpectClean(ids);

  ASSERT_EQ(db_.Open(Path()), DB_OK);
  // Live, serials going on from the counter, lists empty.
  db_.SetCurrentRecord(kStored + 1);
  ASSERT_EQ(db_.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, 0), DB_OK);
  const uint8_t* status = db_.Fields[FieldCount() - 1]->Value;
  uint32_t serial;
  std::memcpy(&serial, status + SERIAL_OFFSET, sizeof serial);
  EXPECT_EQ(serial, static_cast<uint32_t>(kStored + 1));
  EXPECT_EQ(DecodeAnchor(db_.Fields[kKids]->Value).entryCount, 0u);
  // The keys take ordinary adds afterwards, and the serials go on.
  Set(&db_, 9000, 9000, 9000);
  ASSERT_EQ(db_.AddRecord(), DB_OK);
  std::memcpy(&serial, db_.Fields[FieldCount() - 1]->Value + SERIAL_OFFSET, sizeof serial);
  EXPECT_EQ(serial, static_cast<uint32_t>(kStored + input.size() + 1));
  db_.Close();
}

TEST_F(LoadTest, RefusedInputChangesNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> input;
    bool skipDuplicates;
    int32_t status;
    std::vector<LoadProblem> problems;
  };
  const std::vector<Case> cases = {
      {"id taken by a stored record", {{50, 0}, {5, 0}}, false, DB_DUPLICATE_KEY,
       {{1, DB_DUPLICATE_KEY, kId, 5, 0}}},
      {"id of a deleted record is free", {{4, 0}, {9, 0}, {60, 61}, {70, 61}}, false,
       DB_DUPLICATE_KEY, {{3, DB_DUPLICATE_KEY, kCode, 0, 2}}},
      {"code repeated inside the input", {{50, 7}, {51, 7}, {52, 7}}, false, DB_DUPLICATE_KEY,
       {{1, DB_DUPLICATE_KEY, kCode, 0, 0}, {2, DB_DUPLICATE_KEY, kCode, 0, 0}}},
      {"null id", {{50, 1}, {0, 2}}, true, DB_NULL_KEY, {{1, DB_NULL_KEY, kId, 0, 0}}},
  };
  const Files before = Snapshot();
  for (const Case& c : cases) {
    LoadOptions options;
    options.skipDuplicates = c.skipDuplicates;
    EXPECT_EQ(Load(Images(c.input), options), c.status) << c.name;
    ASSERT_EQ(result_.problems.size(), c.problems.size()) << c.name;
    for (size_t i = 0; i < c.problems.size(); ++i) {
      const LoadProblem& got = result_.problems[i];
      const LoadProblem& want = c.problems[i];
      EXPECT_EQ(got.index, want.index) << c.name;
      EXPECT_EQ(got.status, want.status) << c.name;
      EXPECT_EQ(got.field, want.field) << c.name;
      EXPECT_EQ(got.record, want.record) << c.name;
      EXPECT_EQ(got.earlier, want.earlier) << c.name;
    }
    EXPECT_EQ(Changed(before), "") << c.name;
  }
}

TEST_F(LoadTest, SkipDuplicatesLoadsTheRest) {
  LoadOptions options;
  options.skipDuplicates = true;
  ASSERT_EQ(Load(Images({{50, 1}, {5, 2}, {51, 1}, {52, 3}}), options), DB_OK);
  EXPECT_EQ(result_.loaded, 2u);
  EXPECT_EQ(result_.problems.size(), 2u);
  std::vector<int32_t> ids = StoredIds();
  ids.insert(ids.end(), {50, 52});
  ExpectClean(ids);
}

TEST_F(LoadTest, RefusedDatabases) {
  const Files before = Snapshot();
  // Another process has the database open.
  {
    auto holder = test::HoldDatabaseOpen(Path());
    ASSERT_EQ(holder->status(), 0);
    EXPECT_EQ(Load(Images({{50, 0}})), DB_ACCESS_DENIED);
  }
  EXPECT_EQ(Changed(before), "");
  // A database on a server: refused before any connection.
  EXPECT_EQ(LoadRecords(&db_, "ztdb://127.0.0.1:1/data/DB", nullptr, 0, {}, &result_),
            DB_NOT_SUPPORTED);
  // A list database.
  TztDatabase child;
  ASSERT_EQ(child.OpenCatalogue(dir_.File("CHILD")), DB_OK);
  EXPECT_EQ(LoadRecords(&child, dir_.File("CHILD"), nullptr, 0, {}, &result_), DB_NO_PARENT);
  EXPECT_EQ(Changed(before), "");
}

// What a write cut short by a full disk leaves at the end of the record
// file is no record: reads and counts pass over it, the check reports it as
// a leftover, and the next load or add cuts or fills it.
TEST_F(LoadTest, PartialRecordAtTheEndIsPassedOverReportedAndCut) {
  const uint64_t r = static_cast<uint64_t>(db_.RecordSize);
  const uint64_t whole = (kStored + 1) * r;
  auto cutShort = [&] {
    std::vector<uint8_t> file = test::ReadAll(dir_.File("DB.ztr"));
    ASSERT_EQ(file.size() % r, 0u);
    file.resize(file.size() + 7, 0x55);
    test::WriteAll(dir_.File("DB.ztr"), file);
  };
  cutShort();
  {
    TztDatabase db;
    Define(&db);
    ASSERT_EQ(db.Open(Path(), 0, OPEN_READ_ONLY), DB_OK);
    EXPECT_EQ(db.RecordCount(), kStored);
    uint32_t live = 0;
    ASSERT_EQ(db.ScanLiveCount(&live), DB_OK);
    EXPECT_EQ(live, static_cast<uint32_t>(kStored - 2));
    VerifyReport report;
    ASSERT_EQ(VerifyDatabase(&db, {}, &report), DB_OK);
    ASSERT_EQ(report.faultCount, 1u);
    EXPECT_TRUE(report.faults[0].leftover);
    EXPECT_EQ(report.faults[0].offset, static_cast<int64_t>(whole));
    EXPECT_NE(report.faults[0].what.find("partial record of 7 bytes"), std::string::npos);
  }
  std::vector<int32_t> ids = StoredIds();
  ASSERT_EQ(Load(Images({{600, 700}})), DB_OK);
  EXPECT_EQ(result_.firstRecord, static_cast<uint32_t>(kStored + 1));
  ids.push_back(600);
  ExpectClean(ids);

  cutShort();
  ASSERT_EQ(db_.Open(Path()), DB_OK);
  for (int32_t id : {601, 602, 603}) {  // the two deleted slots first, then a new one
    Set(&db_, id, id, id + 100);
    ASSERT_EQ(db_.AddRecord(), DB_OK);
    ids.push_back(id);
  }
  EXPECT_EQ(db_.CurrentRecord, kStored + 2);
  db_.Close();
  EXPECT_EQ(test::ReadAll(dir_.File("DB.ztr")).size(), whole + 2 * r);
  ExpectClean(ids);
}

// A delete that fails at any file operation leaves the record as it was,
// or reports success with the record deleted: never a failure with the
// record gone.
TEST_F(LoadTest, DeleteFailingAnywhereLeavesTheRecordOrDeletesIt) {
  const Files before = Snapshot();
  FaultEnv fault(platform::Env::Default());
  bool hit = true;
  for (uint64_t n = 1; hit; ++n) {
    Restore(before);
    ASSERT_EQ(db_.Open(Path()), DB_OK);
    Set(&db_, 5, 5, 0);
    ASSERT_EQ(db_.GetRecord(kId, KEY_EQUAL, 0), DB_OK);
    int32_t deleted;
    platform::SetCurrentEnv(&fault);
    fault.FailAt(n, FaultEnv::Mode::kFromThenOn);
    deleted = db_.DeleteRecord();
    hit = fault.Hit();
    fault.Disarm();
    platform::SetCurrentEnv(nullptr);
    db_.Close();
    ASSERT_EQ(db_.Open(Path()), DB_OK);
    Set(&db_, 5, 5, 0);
    const int32_t found = db_.GetRecord(kId, KEY_EQUAL, 0);
    EXPECT_EQ(found == DB_OK, deleted != DB_OK)
        << "fault at operation " << n << ", delete gave " << deleted;
    db_.Close();
  }
}

TEST_F(LoadTest, AbortInAnyStagePutsEverythingBack) {
  const Files before = Snapshot();
  const std::vector<std::string> stages = {STAGE_CHECKING_KEYS, STAGE_WRITING_RECORDS,
                                           STAGE_CREATING_TREE, STAGE_SORTING_KEYS,
                                           STAGE_BUILDING_HASH, STAGE_DELETE_LIST};
  std::vector<std::pair<int32_t, int32_t>> input;
  for (int32_t id = 100; id < 400; ++id) input.push_back({id, 1000 + id});
  const std::vector<uint8_t> images = Images(input);
  for (const std::string& stage : stages) {
    db_.OnRebuildStage = [&](std::string text) {
      if (text == stage) AbortRebuild(&db_);
    };
    EXPECT_EQ(Load(images), DB_ABORTED) << stage;
    EXPECT_EQ(Changed(before), "") << stage;
  }
}

// Every file operation of a load failed in turn, once and from then on: a
// failure either leaves the load whole or puts every file back, in place
// or, when the restore failed too, at the next open. A fault that goes on
// may leave the load's inert work files (its copy, a journal's work file)
// behind; a fault met once leaves nothing.
TEST_F(LoadTest, FailureAtAnyFileOperationPutsEverythingBack) {
  const std::vector<uint8_t> images = Images({{300, 301}, {200, 201}, {400, 0}});
  const Files before = Snapshot();
  FaultEnv env(platform::Env::Default());
  struct Use {
    explicit Use(platform::Env* e) { platform::SetCurrentEnv(e); }
    ~Use() { platform::SetCurrentEnv(nullptr); }
  } use(&env);
  const auto inert = [](const std::string& name) {
    for (const char* end : {".ldx", ".ldk", ".new"}) {
      if (name.size() > 4 && name.compare(name.size() - std::strlen(end), std::string::npos, end) == 0) {
        return true;
      }
    }
    return false;
  };
  for (FaultEnv::Mode mode : {FaultEnv::Mode::kOnce, FaultEnv::Mode::kFromThenOn}) {
    for (uint64_t n = 1;; ++n) {
      Restore(before);
      env.FailAt(n, mode);
      const int32_t status = Load(images);
      const bool hit = env.Hit();
      env.Disarm();
      if (!hit) {
        EXPECT_EQ(status, DB_OK);
        break;
      }
      if (status == DB_OK) continue;  // the failure was retried
      if (result_.undoPending || mode == FaultEnv::Mode::kFromThenOn) {
        TztDatabase db;
        Define(&db);
        EXPECT_EQ(db.Open(Path()), DB_OK) << "failure at " << n;
        db.Close();
      }
      std::string changed;
      std::istringstream names(Changed(before));
      for (std::string name; names >> name;) {
        if (mode == FaultEnv::Mode::kOnce || !inert(name)) changed += " " + name;
      }
      EXPECT_EQ(changed, "") << "failure at " << n << ", status " << status;
      if (::testing::Test::HasFailure()) break;
    }
  }
  std::vector<int32_t> ids = StoredIds();
  ids.insert(ids.end(), {200, 300, 400});
  ExpectClean(ids);
}

}  // namespace
}  // namespace zt
