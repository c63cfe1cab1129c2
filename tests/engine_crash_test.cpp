// A process killed at any file operation of a rebuild, an add, an update, a
// delete or a load: zt_crashchild runs the operation on a copy of a small database
// and kills itself (SIGKILL) at operation N, for every N the operation
// makes; the next open must recover, and every key must then answer as the
// record file says, before and after the next add and a rebuild of every
// key.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
#include "PowerCutEnv.h"
#include "keys/Dblist.h"
#include "platform/Platform.h"
#include "rebuild/Load.h"
#include "rebuild/Rebuild.h"
#include "scoped_env.h"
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
  // List writes: the list that must stay in descending order of VALUE
  // (the parent record's number; 0 for none), and the values the write may
  // take out of the lists or bring in. Every other entry must stay where it
  // was.
  int32_t orderedParent = 0;
  std::set<int32_t> mayGo = {};
  std::set<int32_t> mayCome = {};
};

// DB: ID (unique tree), CODE (hash), KIDS (list over CHILD), status.
// Records 1..30 hold ID 10 x r and CODE 1000 + r; every seventh is
// deleted; parents 1..4 hold three entries each, VALUE 100 x r + 20, + 10
// and + 0 in that order (descending, so that the list writes can keep an
// order); parent 4's first entry is deleted again, so that the free list
// holds one.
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
            value = 100 * r + 10 * (2 - e);
            ASSERT_EQ(child.AddRecord(), DB_OK);
          }
        }
        if (r == 4) {
          child.SetCurrentRecord(1);
          ASSERT_EQ(child.GetRecord(KEY_INDEX_LIST_ORDER, KEY_EQUAL, 0), DB_OK);
          ASSERT_EQ(child.DeleteRecord(), DB_OK);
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

  // Notes a wrong answer of the database under test.
  void Wrong(const std::string& what) { problems_.push_back(what); }

  // Every key against the record file.
  void Check() {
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
      if (!ids.insert(Long(db, kId)).second) {
        Wrong("ID " + std::to_string(Long(db, kId)) + " held by two live records");
      }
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
          if (Long(db, key) != v) {
            Wrong("key " + std::to_string(key) + " finds record " +
                  std::to_string(db.CurrentRecord) + " under " + std::to_string(v) +
                  ", which holds other values");
          }
          found.insert(db.CurrentRecord);
        }
        for (int32_t r : found) {
          if (!want.count(r)) {
            Wrong("key " + std::to_string(key) + " finds record " + std::to_string(r) +
                  " under " + std::to_string(v) + (live.count(r) ? "" : ", which is not live"));
          }
        }
        for (int32_t r : want) {
          if (!found.count(r)) {
            Wrong("key " + std::to_string(key) + " does not find live record " +
                  std::to_string(r) + " under " + std::to_string(v));
          }
        }
      }
    }

    // A walk of the tree gives each live record once, in order.
    std::map<int32_t, int32_t> seen;
    int32_t last = INT32_MIN;
    int32_t steps = 0;
    for (int32_t s = db.GetRecord(kId, KEY_FIRST, 0); s == DB_OK && steps < 1000;
         s = db.GetRecord(kId, KEY_NEXT, 0), ++steps) {
      const int32_t record = db.CurrentRecord;
      if (!live.count(record)) {
        Wrong("the tree walk gives record " + std::to_string(record) + ", which is not live");
      }
      if (++seen[record] == 2) Wrong("the tree walk gives record " + std::to_string(record) + " twice");
      if (Long(db, kId) < last) Wrong("the tree walk is out of order at record " + std::to_string(record));
      last = Long(db, kId);
    }
    for (const auto& [record, values] : live) {
      if (!seen.count(record)) Wrong("the tree walk misses live record " + std::to_string(record));
    }
    uint32_t counted = 0;
    if (db.ScanLiveCount(&counted) != DB_OK || counted != live.size()) {
      Wrong("the live count says " + std::to_string(counted) + ", the record file has " +
            std::to_string(live.size()));
    }
    db.Close();

    CheckLists(live);
  }

  // Each live parent's chain holds exactly the entries that name it. The
  // child is opened read-only: a reader's open undoes a list write left
  // half done.
  void CheckLists(const std::map<int32_t, std::pair<int32_t, int32_t>>& live) {
    TztDatabase child;
    ASSERT_EQ(child.OpenCatalogue(ChildPath()), DB_OK);
    ASSERT_EQ(child.Open(ChildPath(), 0, OPEN_READ_ONLY), DB_OK);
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
        if (link.prevEntry != prev) {
          Wrong("list of parent " + std::to_string(p) + ": entry " + std::to_string(e) +
                " links back to another entry");
        }
        chain.insert(e);
        prev = e;
        e = link.nextEntry;
      }
      if (anchor.entryCount != chain.size()) {
        Wrong("list of parent " + std::to_string(p) + ": count differs from its chain");
      }
      if (prev != anchor.lastEntry) {
        Wrong("list of parent " + std::to_string(p) + ": the anchor's last entry is not the chain's");
      }
      if (chain != named[static_cast<uint32_t>(p)]) {
        Wrong("list of parent " + std::to_string(p) + " differs from the entries naming it");
      }
    }
    WalkLists(&child, live);
    child.Close();
  }

  // VALUE of the entries of parent p's list, walked by the engine from the
  // first entry (or the last, backward); a walk that fails is noted.
  std::vector<int32_t> Walk(TztDatabase* child, int32_t p, bool backward) {
    std::vector<int32_t> values;
    const int32_t first = backward ? KEY_LAST : KEY_FIRST;
    const int32_t next = backward ? KEY_PREVIOUS : KEY_NEXT;
    int32_t s = child->GetRecord(KEY_INDEX_LIST_ORDER, first, 0);
    for (; s == DB_OK && values.size() < 100; s = child->GetRecord(KEY_INDEX_LIST_ORDER, next, 0)) {
      values.push_back(Long(*child, 1));
    }
    if (s != DB_END_OF_FILE) {
      Wrong("the " + std::string(backward ? "backward" : "forward") + " walk of the list of parent " +
            std::to_string(p) + " gives " + std::to_string(s));
    }
    if (backward) std::reverse(values.begin(), values.end());
    return values;
  }

  // Both ways the engine reads the same list, in order where the write kept
  // one, with every entry the fixture linked except those the write may
  // take out, and nothing else but what it may bring in.
  void WalkLists(TztDatabase* child, const std::map<int32_t, std::pair<int32_t, int32_t>>& live) {
    TztDatabase parent;
    ASSERT_EQ(parent.OpenCatalogue(Path()), DB_OK);
    ASSERT_EQ(parent.Open(Path()), DB_OK);
    ASSERT_EQ(child->BindList(&parent, LIST_ADD_AT_END, 0, kKids), DB_OK);
    const CrashCase& c = GetParam();
    for (const auto& [p, values] : live) {
      parent.SetCurrentRecord(p);
      ASSERT_EQ(parent.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, 0), DB_OK);
      const std::vector<int32_t> forward = Walk(child, p, false);
      if (forward != Walk(child, p, true)) {
        Wrong("the list of parent " + std::to_string(p) + " reads differently backward");
      }
      const std::string list = "the list of parent " + std::to_string(p);
      if (p == c.orderedParent && !afterRebuild_ &&
          !std::is_sorted(forward.begin(), forward.end(), std::greater<int32_t>())) {
        Wrong(list + " is out of order");
      }
      std::set<int32_t> want;
      if (p <= 4) want = {100 * p + 20, 100 * p + 10, 100 * p};
      if (p == 4) want.erase(420);
      for (int32_t v : want) {
        if (!c.mayGo.count(v) && std::find(forward.begin(), forward.end(), v) == forward.end()) {
          Wrong(list + " lost the entry " + std::to_string(v));
        }
      }
      for (int32_t v : forward) {
        if (!want.count(v) && !c.mayCome.count(v)) {
          Wrong(list + " holds an entry " + std::to_string(v) + " it never had");
        }
      }
    }
    child->Close();
    parent.Close();
  }

  // The next writer and the next rebuild of every key work on what is left.
  void AddAndRebuild() {
    // The list rebuild's parking table goes to this test's own folder, away
    // from a suite running beside it.
    test::ScopedEnvVar tmp("TMPDIR", Tmp());
    {
      TztDatabase db;
      ASSERT_EQ(db.OpenCatalogue(Path()), DB_OK);
      ASSERT_EQ(db.Open(Path()), DB_OK);
      db.ClearRecord();
      SetLong(&db, kId, kFreshId);
      SetLong(&db, kCode, kFreshId);
      const int32_t added = db.AddRecord();
      if (added != DB_OK) Wrong("the next add gives " + std::to_string(added));
      db.Close();
    }
    for (int32_t key : {kId, kCode, kKids}) {
      TztDatabase db;
      ASSERT_EQ(db.OpenCatalogue(Path()), DB_OK);
      const int32_t options = key == kKids ? LIST_ADD_AT_END : 0;
      const int32_t rebuilt = RebuildKey(&db, Path(), key, options, 0);
      if (rebuilt != DB_OK) {
        Wrong("the rebuild of key " + std::to_string(key) + " gives " + std::to_string(rebuilt));
      }
    }
    TztDatabase db;
    ASSERT_EQ(db.OpenCatalogue(Path()), DB_OK);
    RebuildDeleteList(&db, Path());
  }

  TempDir dir_;
  bool afterRebuild_ = false;
  std::string notes_;
  std::vector<std::string> problems_;
};

// Every kill point when ZT_CRASH_EVERY_POINT is set; otherwise about 48
// evenly spread points per operation, which keeps the suite within a few
// minutes under the sanitizers.
TEST_P(CrashTest, EveryKillPointLeavesRightAnswers) {
  Restore();
  std::string out;
  ASSERT_EQ(RunChild(Args(0), Tmp(), &out), 0) << out;
  uint64_t count = 0;
  std::istringstream(out) >> count;
  ASSERT_GT(count, 0u);
  const uint64_t stride = std::getenv("ZT_CRASH_EVERY_POINT") ? 1 : (count + 47) / 48;

  std::map<std::string, std::vector<uint64_t>> wrong;  // first problem -> kill points
  for (uint64_t n = count; n >= 1; n = n > stride ? n - stride : 0) {
    Restore();
    out.clear();
    ASSERT_EQ(RunChild(Args(n), Tmp(), &out), 128 + SIGKILL) << "kill point " << n << ": " << out;
    problems_.clear();
    Check();
    if (problems_.empty()) {
      AddAndRebuild();
      afterRebuild_ = true;
      Check();
      afterRebuild_ = false;
      if (!problems_.empty()) problems_[0] = "after the next add and rebuild: " + problems_[0];
    }
    if (!problems_.empty()) wrong[problems_[0]].push_back(n);
  }
  std::printf("%s: %llu file operations, every %llu-th killed\n", GetParam().name,
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(stride));
  for (const auto& [problem, points] : wrong) {
    std::string list;
    for (auto it = points.rbegin(); it != points.rend(); ++it) list += " " + std::to_string(*it);
    ADD_FAILURE() << problem << "; killed at" << list;
  }
}

std::string CaseName(const ::testing::TestParamInfo<CrashCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rebuilds, CrashTest,
    ::testing::Values(CrashCase{"TreeRebuild", {}, "tree"}, CrashCase{"HashRebuild", {}, "hash"},
                      CrashCase{"ListRebuild", {}, "list"},
                      CrashCase{"DeleteListRebuild", {}, "deletelist"}),
    CaseName);

// A writer killed between its first and its last write leaves key entries
// that do not stand (a record marked deleted, or one holding other values),
// which every search and walk passes over.
INSTANTIATE_TEST_SUITE_P(
    Writers, CrashTest,
    ::testing::Values(CrashCase{"Add", {std::to_string(kFreshId + 1)}, "add"},
                      CrashCase{"Update", {"150", std::to_string(kFreshId - 1)}, "update"},
                      CrashCase{"Delete", {"160"}, "delete"}),
    CaseName);

// A list write killed at any file operation: the next writer or open
// undoes what it left half done, so both walks read the same list with
// every entry linked before, and an ordered list stays in order. Parent 2
// holds 220, 210, 200; parent 3 appends into the entry freed from parent 4.
constexpr int32_t kAtEnd = LIST_ADD_AT_END;
constexpr int32_t kAtFront = LIST_ADD_AT_FRONT;
constexpr int32_t kReuse = LIST_ADD_AT_END | LIST_REUSE_FREED;
std::string N(int32_t v) { return std::to_string(v); }

INSTANTIATE_TEST_SUITE_P(
    ListWriters, CrashTest,
    ::testing::Values(
        CrashCase{"ListAddAtEnd", {"2", "150", N(kAtEnd), "0"}, "listadd", 0, {}, {150}},
        CrashCase{"ListAddAtFront", {"2", "150", N(kAtFront), "0"}, "listadd", 0, {}, {150}},
        CrashCase{"ListInsertOrdered", {"2", "205", N(kAtEnd), "1"}, "listadd", 2, {}, {205}},
        CrashCase{"ListDeleteFirst", {"2", "1", N(kAtEnd), "0"}, "listdelete", 0, {220}, {}},
        CrashCase{"ListDeleteMiddle", {"2", "2", N(kAtEnd), "0"}, "listdelete", 0, {210}, {}},
        CrashCase{"ListDeleteLast", {"2", "3", N(kAtEnd), "0"}, "listdelete", 0, {200}, {}},
        CrashCase{"ListOrderUpdate", {"2", "3", "215", N(kAtEnd), "1"}, "listupdate", 2, {200}, {215}},
        CrashCase{"ListReuseFreed", {"3", "350", N(kReuse), "0"}, "listadd", 0, {}, {350}}),
    CaseName);

// A load killed at any file operation: the next open gives back the
// database byte for byte as it was before the load, or, past the load's
// commit, as the whole load leaves it, with none of the load's copies left.
class LoadKillTest : public CrashTest {
 protected:
  // Every file of the work folder after an open of the database (which
  // recovers) and its close.
  std::map<std::string, std::vector<uint8_t>> OpenedFiles() {
    TztDatabase db;
    EXPECT_EQ(db.OpenCatalogue(Path()), DB_OK);
    EXPECT_EQ(db.Open(Path()), DB_OK);
    db.Close();
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& entry : fs::directory_iterator(Work())) {
      files[entry.path().filename().string()] = ReadAll(entry.path().string());
    }
    return files;
  }
};

std::string Differing(const std::map<std::string, std::vector<uint8_t>>& a,
                      const std::map<std::string, std::vector<uint8_t>>& b) {
  std::string names;
  for (const auto& [name, bytes] : a) {
    const auto other = b.find(name);
    if (other == b.end() || other->second != bytes) names += " " + name;
  }
  for (const auto& [name, bytes] : b) {
    if (!a.count(name)) names += " " + name;
  }
  return names;
}

TEST_P(LoadKillTest, KilledLoadComesBackWhole) {
  Restore();
  const auto before = OpenedFiles();
  std::string out;
  ASSERT_EQ(RunChild(Args(0), Tmp(), &out), 0) << out;
  uint64_t count = 0;
  std::istringstream(out) >> count;
  ASSERT_GT(count, 0u);
  const auto after = OpenedFiles();
  ASSERT_NE(Differing(before, after), "");
  const uint64_t stride = std::getenv("ZT_CRASH_EVERY_POINT") ? 1 : (count + 47) / 48;
  for (uint64_t n = count; n >= 1; n = n > stride ? n - stride : 0) {
    Restore();
    out.clear();
    ASSERT_EQ(RunChild(Args(n), Tmp(), &out), 128 + SIGKILL) << "kill point " << n << ": " << out;
    const auto now = OpenedFiles();
    if (now != before && now != after) {
      ADD_FAILURE() << "kill point " << n << ": differs from before in" << Differing(before, now)
                    << ", from after in" << Differing(after, now);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Load, LoadKillTest,
                         ::testing::Values(CrashCase{"Load", {std::to_string(kFreshId)}, "load"}),
                         CaseName);

// Two rebuilds of different keys, the first killed, then the second
// killed: the first at one point of each state it can leave the folder in
// (which files of the database are there), the second at every point up to
// just after it moves its own key file aside. However they end, the next
// open puts back each key's own file, never the other key's, and leaves no
// backup that no journal names.
class TwoRebuildsTest : public CrashTest {
 protected:
  static constexpr uint64_t kJournalWindow = 16;

  // OP killed at n (0: run through); the folder's names after it.
  std::string Kill(const std::string& op, uint64_t n, std::string* out) {
    out->clear();
    const int code = RunChild({op, Path(), std::to_string(n)}, Tmp(), out);
    EXPECT_EQ(code, n == 0 ? 0 : 128 + SIGKILL) << op << " killed at " << n << ": " << *out;
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(Work())) {
      names.insert(entry.path().filename().string());
    }
    std::string listing;
    for (const std::string& name : names) listing += name + " ";
    return listing;
  }
};

TEST_P(TwoRebuildsTest, NextOpenPutsBackEachKeysOwnFile) {
  const std::string first = GetParam().op;
  const std::string second = GetParam().args[0];
  Restore();
  std::string out;
  Kill(first, 0, &out);
  uint64_t count = 0;
  std::istringstream(out) >> count;
  ASSERT_GT(count, 0u);
  std::map<std::string, uint64_t> states;  // folder listing -> first kill point
  for (uint64_t n = count; n >= 1; --n) {
    Restore();
    states.emplace(Kill(first, n, &out), n);
  }
  std::map<std::string, std::vector<std::string>> wrong;  // first problem -> kill pairs
  uint64_t pairs = 0;
  for (const auto& [listing, n] : states) {
    Restore();
    Kill(first, n, &out);
    const std::string killed = Work() + "/killed";
    fs::create_directories(killed);
    for (const auto& entry : fs::directory_iterator(Work())) {
      if (entry.is_regular_file()) fs::copy_file(entry.path(), killed + "/" + entry.path().filename().string());
    }
    Kill(second, 0, &out);
    uint64_t secondCount = 0, moved = 0;
    int status = 0;
    std::istringstream(out) >> secondCount >> status >> moved;
    // From the open's recovery done to the move aside: the leftover's
    // removal, the key file's flush and the journal.
    const uint64_t last = std::min(secondCount, (moved == 0 ? secondCount : moved) + 1);
    for (uint64_t m = last > kJournalWindow ? last - kJournalWindow : 1; m <= last; ++m, ++pairs) {
      for (const auto& entry : fs::directory_iterator(Work())) {
        if (entry.is_regular_file()) fs::remove(entry.path());
      }
      for (const auto& entry : fs::directory_iterator(killed)) {
        fs::copy_file(entry.path(), Work() + "/" + entry.path().filename().string());
      }
      Kill(second, m, &out);
      problems_.clear();
      Check();
      if (test::Exists(Path() + ".tmp")) Wrong("a backup no journal names is left after the open");
      if (!problems_.empty()) {
        wrong[problems_[0]].push_back(std::to_string(n) + "/" + std::to_string(m));
      }
    }
    fs::remove_all(killed);
  }
  std::printf("%s: %zu states of the first rebuild, %llu pairs of kill points\n",
              GetParam().name, states.size(), static_cast<unsigned long long>(pairs));
  for (const auto& [problem, points] : wrong) {
    std::string list;
    for (const std::string& p : points) list += " " + p;
    ADD_FAILURE() << problem << "; killed at" << list;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rebuilds, TwoRebuildsTest,
    ::testing::Values(CrashCase{"TreeThenHash", {"hash"}, "tree"}),
    CaseName);

// A list rebuild killed at any point, then its folder copied elsewhere:
// read-only opens of the copy put back the copy's own lists (or find the
// rebuild's), never touching the original folder, and a journal of an
// older version that names the child by the original folder's full path
// writes nothing there.
class ListRecoveryTest : public CrashTest {
 protected:
  std::string Moved() const { return dir_.File("moved"); }

  std::map<std::string, std::vector<uint8_t>> Files(const std::string& folder) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
      files[entry.path().filename().string()] = ReadAll(entry.path().string());
    }
    return files;
  }

  // Opens DB and CHILD of the copy read-only; the record files after.
  std::pair<std::vector<uint8_t>, std::vector<uint8_t>> OpenMovedReadOnly(std::string* notes) {
    for (const char* name : {"DB", "CHILD"}) {
      TztDatabase db;
      const std::string path = Moved() + "/" + name;
      EXPECT_EQ(db.OpenCatalogue(path), DB_OK);
      const int32_t opened = db.Open(path, 0, OPEN_READ_ONLY);
      if (opened != DB_OK) Wrong(std::string("a read-only open of ") + name + " gives " + std::to_string(opened));
      *notes += db.RecoveryNote;
    }
    return {ReadAll(Moved() + "/DB.ztr"), ReadAll(Moved() + "/CHILD.ztl")};
  }

  void Move() {
    fs::remove_all(Moved());
    fs::create_directories(Moved());
    for (const auto& entry : fs::directory_iterator(Work())) {
      fs::copy_file(entry.path(), Moved() + "/" + entry.path().filename().string());
    }
  }
};

TEST_P(ListRecoveryTest, ReadOnlyOpensOfACopiedFolderRecoverItsOwnFiles) {
  Restore();
  const auto old = std::make_pair(ReadAll(Path() + ".ztr"), ReadAll(ChildPath() + ".ztl"));
  std::string out;
  ASSERT_EQ(RunChild(Args(0), Tmp(), &out), 0) << out;
  uint64_t count = 0;
  std::istringstream(out) >> count;
  const auto rebuilt = std::make_pair(ReadAll(Path() + ".ztr"), ReadAll(ChildPath() + ".ztl"));
  const uint64_t stride = std::getenv("ZT_CRASH_EVERY_POINT") ? 1 : (count + 47) / 48;
  std::map<std::string, std::vector<uint64_t>> wrong;
  uint64_t journalPoint = 0;
  for (uint64_t n = count; n >= 1; n = n > stride ? n - stride : 0) {
    Restore();
    ASSERT_EQ(RunChild(Args(n), Tmp(), &out), 128 + SIGKILL) << "kill point " << n;
    if (journalPoint == 0 && test::Exists(Path() + ".rbj")) journalPoint = n;
    Move();
    const auto original = Files(Work());
    problems_.clear();
    std::string notes;
    const auto moved = OpenMovedReadOnly(&notes);
    if (moved != old && moved != rebuilt) Wrong("the copy's lists are neither the old nor the new");
    if (test::Exists(Moved() + "/DB.rbj")) Wrong("the copy's journal stays");
    if (Files(Work()) != original) Wrong("the original folder was written");
    if (problems_.empty()) Check();  // the original, by a writer's open
    if (!problems_.empty()) wrong[problems_[0]].push_back(n);
  }
  for (const auto& [problem, points] : wrong) {
    std::string list;
    for (uint64_t p : points) list += " " + std::to_string(p);
    ADD_FAILURE() << problem << "; killed at" << list;
  }

  // An older journal names the child by the original folder's full path.
  ASSERT_NE(journalPoint, 0u);
  Restore();
  ASSERT_EQ(RunChild(Args(journalPoint), Tmp(), &out), 128 + SIGKILL);
  Move();
  const std::string journal =
      "ztdb rebuild journal\nchild " + ChildPath() + "\ncopy DB.lbk\nlist 2\n";
  test::WriteAll(Moved() + "/DB.rbj", std::vector<uint8_t>(journal.begin(), journal.end()));
  fs::remove(Moved() + "/CHILD.rbj");
  const auto original = Files(Work());
  TztDatabase db;
  ASSERT_EQ(db.OpenCatalogue(Moved() + "/DB"), DB_OK);
  EXPECT_EQ(db.Open(Moved() + "/DB", 0, OPEN_READ_ONLY), DB_OK);
  EXPECT_NE(db.RecoveryNote.find("outside this folder"), std::string::npos) << db.RecoveryNote;
  db.Close();
  EXPECT_EQ(Files(Work()), original);
  EXPECT_FALSE(test::Exists(Moved() + "/DB.rbj"));
}

INSTANTIATE_TEST_SUITE_P(Lists, ListRecoveryTest,
                         ::testing::Values(CrashCase{"ListRebuild", {}, "list"}), CaseName);

// A power cut at every sync point of a rebuild, a list rebuild, a load, and
// adds in write-through mode: whatever of the unsynced writes, creates,
// deletes and renames the disk kept (seeded random choices), the next open
// leaves every key answering as the record file says, each list as it was
// or as the rebuild made it, the load all there or not at all, and every
// add acknowledged in write-through mode there.
class PowerCutTest : public CrashTest {
 protected:
  static constexpr uint32_t kSeeds = 3;

  // Runs the operation under env; the IDs of the adds that were
  // acknowledged before the power went.
  std::set<int32_t> Run(platform::PowerCutEnv* env) {
    test::ScopedEnvVar tmp("TMPDIR", Tmp());
    platform::SetCurrentEnv(env);
    std::set<int32_t> acknowledged;
    const std::string op = GetParam().op;
    TztDatabase db;
    EXPECT_EQ(db.OpenCatalogue(Path()), DB_OK);
    if (op == "tree" || op == "hash" || op == "list") {
      const int32_t key = op == "tree" ? kId : op == "hash" ? kCode : kKids;
      RebuildKey(&db, Path(), key, key == kKids ? LIST_ADD_AT_END : 0, 0);
    } else if (op == "load") {
      const size_t size = static_cast<size_t>(db.RecordSize);
      std::vector<uint8_t> images(kLoaded * size, 0);
      for (int32_t i = 0; i < kLoaded; ++i) {
        db.ClearRecord();
        SetLong(&db, kId, kFreshId + i);
        SetLong(&db, kCode, kFreshId + i);
        db.FieldsToImage(&images[static_cast<size_t>(i) * size]);
      }
      LoadResult result;
      LoadRecords(&db, Path(), images.data(), kLoaded, {}, &result);
    } else if (op == "writethrough" && db.Open(Path(), 1, 0) == DB_OK) {
      for (int32_t i = 0; i < 4; ++i) {
        db.ClearRecord();
        SetLong(&db, kId, kFreshId + i);
        SetLong(&db, kCode, kFreshId + i);
        if (db.AddRecord() == DB_OK && !env->Cut()) acknowledged.insert(kFreshId + i);
      }
      db.Close();
    }
    platform::SetCurrentEnv(nullptr);
    return acknowledged;
  }

  // The live records' IDs after the next open.
  std::set<int32_t> LiveIds() {
    TztDatabase db;
    std::set<int32_t> ids;
    EXPECT_EQ(db.OpenCatalogue(Path()), DB_OK);
    if (db.Open(Path()) != DB_OK) return ids;
    for (int32_t s = db.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_FIRST, 0); s == DB_OK;
         s = db.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_NEXT, 0)) {
      ids.insert(Long(db, kId));
    }
    return ids;
  }

  static constexpr int32_t kLoaded = 20;
};

TEST_P(PowerCutTest, NextOpenFindsTheOldStateOrTheNew) {
  Restore();
  const std::set<int32_t> before = LiveIds();
  platform::PowerCutEnv counter(platform::Env::Default(), Work(), 0);
  counter.Start(0);
  Run(&counter);
  const uint64_t points = counter.SyncPoints();
  ASSERT_GT(points, 0u);
  std::map<std::string, std::vector<std::string>> wrong;  // first problem -> cuts
  for (uint64_t n = 1; n <= points + 1; ++n) {
    for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
      Restore();
      platform::PowerCutEnv env(platform::Env::Default(), Work(), seed * 7919 + static_cast<uint32_t>(n));
      env.Start(n);
      const std::set<int32_t> acknowledged = Run(&env);
      env.Apply();
      problems_.clear();
      Check();
      const std::set<int32_t> ids = LiveIds();
      if (GetParam().op == std::string("load") && ids != before && ids.size() != before.size() + kLoaded) {
        Wrong("the load is there in part: " + std::to_string(ids.size() - before.size()) + " records");
      }
      for (int32_t id : acknowledged) {
        if (!ids.count(id)) Wrong("acknowledged add of ID " + std::to_string(id) + " is lost");
      }
      if (!problems_.empty()) {
        wrong[problems_[0]].push_back(std::to_string(n) + "/" + std::to_string(seed));
      }
    }
  }
  std::printf("%s: %llu sync points, %u cuts each\n", GetParam().name,
              static_cast<unsigned long long>(points), kSeeds);
  for (const auto& [problem, cuts] : wrong) {
    std::string list;
    for (const std::string& c : cuts) list += " " + c;
    ADD_FAILURE() << problem << "; cut at sync point/seed" << list;
  }
}

INSTANTIATE_TEST_SUITE_P(
    PowerCuts, PowerCutTest,
    ::testing::Values(CrashCase{"TreeRebuild", {}, "tree"}, CrashCase{"HashRebuild", {}, "hash"},
                      CrashCase{"ListRebuild", {}, "list"}, CrashCase{"Load", {}, "load"},
                      CrashCase{"WriteThroughAdds", {}, "writethrough"}),
    CaseName);

}  // namespace
}  // namespace zt
