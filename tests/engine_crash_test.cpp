// A process killed at any file operation of a rebuild, an add, an update or
// a delete: zt_crashchild runs the operation on a copy of a small database
// and kills itself (SIGKILL) at operation N, for every N the operation
// makes; the next open must recover, and every key must then answer as the
// record file says, before and after the next add and a rebuild of every
// key.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/Dbstatus.h"
#include "core/Database.h"
#include "core/Databasefield.h"
#include "core/Dbtypes.h"
#include "keys/Dblist.h"
#include "rebuild/Rebuild.h"
#include "test_util.h"

namespace zt {
namespace {

namespace fs = std::filesystem;
using test::ReadAll;
using test::TempDir;

constexpr int32_t kId = 0;    // unique tree key
constexpr int32_t kCode = 1;  // hash key
constexpr int32_t kKids = 2;  // list over CHILD
constexpr int32_t kRecords = 30;
constexpr int32_t kFreshId = 99999;

int32_t Long(const TztDatabase& db, int32_t index) {
  int32_t v;
  std::memcpy(&v, db.Fields[index]->Value, sizeof v);
  return v;
}
void SetLong(TztDatabase* db, int32_t index, int32_t v) {
  std::memcpy(db->Fields[index]->Value, &v, sizeof v);
}

// Runs zt_crashchild; returns its exit status, or 128 + the signal that
// ended it. *out gets what it printed.
int RunChild(const std::vector<std::string>& args, const std::string& tmp, std::string* out) {
  int pipeFd[2];
  if (pipe(pipeFd) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFd[1], 1);
    close(pipeFd[0]);
    // The list rebuild parks entries in a table in the temporary folder.
    setenv("TMPDIR", tmp.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(ZT_CRASHCHILD_PATH));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFd[1]);
  char buf[256];
  ssize_t n;
  while ((n = read(pipeFd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  close(pipeFd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct CrashCase {
  const char* name;
  std::vector<std::string> args;  // after OP PATH N
  const char* op;
};

// DB: ID (unique tree), CODE (hash), KIDS (list over CHILD), status.
// Records 1..30 hold ID 10 x r and CODE 1000 + r; every seventh is
// deleted; parents 1..4 hold three entries each.
class CrashTest : public ::testing::TestWithParam<CrashCase> {
 protected:
  void SetUp() override {
    fs::create_directories(Fresh());
    fs::create_directories(Work());
    fs::create_directories(Tmp());
    Build(Fresh());
  }

  std::string Fresh() const { return dir_.File("fresh"); }
  std::string Work() const { return dir_.File("work"); }
  std::string Tmp() const { return dir_.File("tmp"); }
  std::string Path() const { return Work() + "/DB"; }
  std::string ChildPath() const { return Work() + "/CHILD"; }

  // The database is built in the work folder (the list field names its
  // child there) and moved to the fresh folder, whence each round copies it.
  void Build(const std::string& fresh) {
    {
      int32_t id = 0, code = 0;
      uint8_t anchor[LIST_SIZE] = {};
      uint8_t status[REC_INFO_EX_SIZE] = {};
      TztDatabase parent;
      ASSERT_EQ(parent.AddField(KIND_TREE | KEY_UNIQUE, &id, TYPE_LONG, 1, "ID", ""), DB_OK);
      ASSERT_EQ(parent.AddField(KIND_HASH, &code, TYPE_LONG, 1, "CODE", ""), DB_OK);
      ASSERT_EQ(parent.AddField(KIND_LIST, anchor, TYPE_LIST, 1, "KIDS", ChildPath()), DB_OK);
      ASSERT_EQ(parent.AddField(KIND_NONE, status, TYPE_REC_INFO_EX, 1, "", ""), DB_OK);
      ASSERT_EQ(parent.SetListInfo(kKids, LIST_ADD_AT_END, 0), DB_OK);
      ASSERT_EQ(parent.Create(Path()), DB_OK);

      uint8_t link[LINK_SIZE] = {};
      int32_t value = 0;
      uint8_t childStatus = 0;
      TztDatabase child;
      ASSERT_EQ(child.AddField(KIND_NONE, link, TYPE_LINK, 1, "LINK", ""), DB_OK);
      ASSERT_EQ(child.AddField(KIND_NONE, &value, TYPE_LONG, 1, "VALUE", ""), DB_OK);
      ASSERT_EQ(child.AddField(KIND_NONE, &childStatus, TYPE_REC_INFO, 1, "", ""), DB_OK);
      ASSERT_EQ(child.Create(ChildPath()), DB_OK);
      ASSERT_EQ(child.BindList(&parent, LIST_ADD_AT_END, 0, kKids), DB_OK);

      for (int32_t r = 1; r <= kRecords; ++r) {
        parent.ClearRecord();
        id = 10 * r;
        code = 1000 + r;
        ASSERT_EQ(parent.AddRecord(), DB_OK);
        if (r <= 4) {
          for (int32_t e = 0; e < 3; ++e) {
            child.ClearRecord();
            value = 100 * r + e;
            ASSERT_EQ(child.AddRecord(), DB_OK);
          }
        }
      }
      for (int32_t r = 7; r <= kRecords; r += 7) {
        id = 10 * r;
        ASSERT_EQ(parent.GetRecord(kId, KEY_EQUAL, 0), DB_OK);
        ASSERT_EQ(parent.DeleteRecord(), DB_OK);
      }
      child.Close();
      parent.Close();
    }
    for (const auto& entry : fs::directory_iterator(Work())) {
      fs::rename(entry.path(), fresh + "/" + entry.path().filename().string());
    }
  }

  void Restore() {
    for (const auto& entry : fs::directory_iterator(Work())) fs::remove_all(entry.path());
    for (const auto& entry : fs::directory_iterator(Tmp())) fs::remove_all(entry.path());
    for (const auto& entry : fs::directory_iterator(Fresh())) {
      fs::copy_file(entry.path(), Work() + "/" + entry.path().filename().string());
    }
  }

  std::vector<std::string> Args(uint64_t n) const {
    std::vector<std::string> args{GetParam().op, Path(), std::to_string(n)};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    return args;
  }

  // Every key against the record file; failures name `when`.
  void Check(const std::string& when) {
    SCOPED_TRACE(when);
    TztDatabase db;
    ASSERT_EQ(db.OpenCatalogue(Path()), DB_OK);
    ASSERT_EQ(db.Open(Path()), DB_OK);
    notes_ += db.RecoveryNote;

    // The truth: the live records in record order.
    std::map<int32_t, std::pair<int32_t, int32_t>> live;  // record -> ID, CODE
    std::set<int32_t> ids;
    for (int32_t s = db.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_FIRST, 0); s == DB_OK;
         s = db.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_NEXT, 0)) {
      live[db.CurrentRecord] = {Long(db, kId), Long(db, kCode)};
      EXPECT_TRUE(ids.insert(Long(db, kId)).second) << "ID " << Long(db, kId) << " twice";
    }

    // Every value the fixture and the operations use, live or not, finds
    // exactly the live records that hold it, by each key: the tree's
    // KEY_NEXT goes on in key order, the hash's stays on the value.
    std::set<int32_t> probes{kFreshId, kFreshId - 1, kFreshId + 1};
    for (int32_t r = 1; r <= kRecords; ++r) probes.insert({10 * r, 1000 + r});
    for (const auto& [record, values] : live) probes.insert({values.first, values.second});
    for (int32_t key : {kId, kCode}) {
      for (int32_t v : probes) {
        std::set<int32_t> want;
        for (const auto& [record, values] : live) {
          if ((key == kId ? values.first : values.second) == v) want.insert(record);
        }
        std::set<int32_t> found;
        db.ClearRecord();
        SetLong(&db, key, v);
        int32_t steps = 0;
        for (int32_t s = db.GetRecord(key, KEY_EQUAL, 0); s == DB_OK && steps < 100;
             s = db.GetRecord(key, KEY_NEXT, 0), ++steps) {
          if (key == kId && Long(db, kId) != v) break;
          EXPECT_EQ(Long(db, key), v) << "key " << key << " finds record " << db.CurrentRecord
                                      << " under " << v << ", which holds other values";
          found.insert(db.CurrentRecord);
        }
        EXPECT_EQ(found, want) << "key " << key << " value " << v;
      }
    }

    // A walk of the tree gives each live record once, in order.
    std::map<int32_t, int32_t> seen;
    int32_t last = INT32_MIN;
    int32_t steps = 0;
    for (int32_t s = db.GetRecord(kId, KEY_FIRST, 0); s == DB_OK && steps < 1000;
         s = db.GetRecord(kId, KEY_NEXT, 0), ++steps) {
      const int32_t record = db.CurrentRecord;
      EXPECT_TRUE(live.count(record)) << "the tree gives record " << record
                                      << ", which is not live";
      EXPECT_EQ(++seen[record], 1) << "the tree gives record " << record << " twice";
      EXPECT_GE(Long(db, kId), last) << "tree out of order at record " << record;
      last = Long(db, kId);
    }
    EXPECT_EQ(seen.size(), live.size()) << "the tree misses live records";
    db.Close();

    CheckLists(live);
  }

  // Each live parent's chain holds exactly the entries that name it.
  void CheckLists(const std::map<int32_t, std::pair<int32_t, int32_t>>& live) {
    TztDatabase child;
    ASSERT_EQ(child.OpenCatalogue(ChildPath()), DB_OK);
    ASSERT_EQ(child.Open(ChildPath()), DB_OK);
    notes_ += child.RecoveryNote;
    TztDatabase parent;
    ASSERT_EQ(parent.OpenCatalogue(Path()), DB_OK);

    const std::vector<uint8_t> parentFile = ReadAll(Path() + ".ztr");
    const std::vector<uint8_t> childFile = ReadAll(ChildPath() + ".ztl");
    const size_t entries = childFile.size() / static_cast<size_t>(child.RecordSize);
    std::map<uint32_t, std::set<uint32_t>> named;  // parent -> live entries naming it
    for (uint32_t e = 1; e < entries; ++e) {
      if (childFile[(e + 1) * static_cast<size_t>(child.RecordSize) - 1] & RECORD_DELETED) {
        continue;
      }
      ListLink link;
      ASSERT_EQ(ReadEntryLink(&child, e, &link), DB_OK);
      if (link.parentRecord != 0) named[link.parentRecord].insert(e);
    }
    const TztDatabaseField* list = parent.Fields[kKids].get();
    for (const auto& [p, values] : live) {
      const size_t at = static_cast<size_t>(p) * parent.RecordSize + list->RecordOffset;
      const ListAnchor anchor = DecodeAnchor(&parentFile[at]);
      std::set<uint32_t> chain;
      uint32_t prev = 0;
      for (uint32_t e = anchor.firstEntry; e != 0 && chain.size() <= entries;) {
        ListLink link;
        ASSERT_EQ(ReadEntryLink(&child, e, &link), DB_OK);
        EXPECT_EQ(link.prevEntry, prev) << "parent " << p << " entry " << e;
        chain.insert(e);
        prev = e;
        e = link.nextEntry;
      }
      EXPECT_EQ(anchor.entryCount, chain.size()) << "parent " << p;
      EXPECT_EQ(chain, named[static_cast<uint32_t>(p)]) << "parent " << p;
    }
    child.Close();
  }

  // The next writer and the next rebuild of every key work on what is left.
  void AddAndRebuild() {
    {
      TztDatabase db;
      ASSERT_EQ(db.OpenCatalogue(Path()), DB_OK);
      ASSERT_EQ(db.Open(Path()), DB_OK);
      db.ClearRecord();
      SetLong(&db, kId, kFreshId);
      SetLong(&db, kCode, kFreshId);
      EXPECT_EQ(db.AddRecord(), DB_OK);
      db.Close();
    }
    for (int32_t key : {kId, kCode, kKids}) {
      TztDatabase db;
      ASSERT_EQ(db.OpenCatalogue(Path()), DB_OK);
      const int32_t options = key == kKids ? LIST_ADD_AT_END : 0;
      EXPECT_EQ(RebuildKey(&db, Path(), key, options, 0), DB_OK) << "rebuild of key " << key;
    }
    TztDatabase db;
    ASSERT_EQ(db.OpenCatalogue(Path()), DB_OK);
    RebuildDeleteList(&db, Path());
  }

  TempDir dir_;
  std::string notes_;
};

TEST_P(CrashTest, EveryKillPointLeavesRightAnswers) {
  Restore();
  std::string out;
  ASSERT_EQ(RunChild(Args(0), Tmp(), &out), 0) << out;
  uint64_t count = 0;
  std::istringstream(out) >> count;
  ASSERT_GT(count, 0u);
  std::printf("%s: %llu file operations\n", GetParam().name,
              static_cast<unsigned long long>(count));

  for (uint64_t n = 1; n <= count; ++n) {
    SCOPED_TRACE(std::string(GetParam().name) + " killed at operation " + std::to_string(n));
    Restore();
    out.clear();
    ASSERT_EQ(RunChild(Args(n), Tmp(), &out), 128 + SIGKILL) << out;
    Check("after the kill");
    if (HasFailure()) break;
    AddAndRebuild();
    Check("after the next add and a rebuild of every key");
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, CrashTest,
    ::testing::Values(CrashCase{"TreeRebuild", {}, "tree"}, CrashCase{"HashRebuild", {}, "hash"},
                      CrashCase{"ListRebuild", {}, "list"},
                      CrashCase{"DeleteListRebuild", {}, "deletelist"},
                      CrashCase{"Add", {std::to_string(kFreshId + 1)}, "add"},
                      CrashCase{"Update", {"150", std::to_string(kFreshId - 1)}, "update"},
                      CrashCase{"Delete", {"160"}, "delete"}),
    [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zt
