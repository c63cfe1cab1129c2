// ztdb rebuild: the keys and the delete list it rebuilds, its refusals, a
// failing key, a failing stage, Ctrl-C, and the progress line.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

#include "core/Database.h"
#include "core/Dbmain.h"
#include "core/Dbtypes.h"
#include "rebuild/Rebuild.h"
#include "Rebuildprogress.h"
#include "ztdb_runner.h"
#include "platform/Platform.h"
#include "test_util.h"

namespace zt {
namespace {

using test::ReadAll;

using Outcome = test::ZtdbOutcome;
using test::Ztdb;

void Put32(uint8_t* p, int32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

class UseEnv {
 public:
  explicit UseEnv(platform::Env* env) { platform::SetCurrentEnv(env); }
  ~UseEnv() { platform::SetCurrentEnv(nullptr); }
};

// A database DB with a tree key ID, optionally a list key KIDS (over a child
// KID that does not exist), a hash key
// CODE, a plain field NAME and a status byte; records 1..6, of which 2 and 5
// are marked deleted in the record file.
class CliRebuild : public ::testing::Test {
 protected:
  void Make(bool withList = false) {
    TztDatabase db;
    ASSERT_EQ(db.AddField(KIND_TREE, id_, TYPE_LONG, 1, "ID", ""), DB_OK);
    if (withList) {
      ASSERT_EQ(db.AddField(KIND_LIST, kids_, TYPE_LIST, 1, "KIDS", "KID"), DB_OK);
      ASSERT_EQ(db.SetListInfo(1, 1, 0), DB_OK);  // entries at the end
    }
    ASSERT_EQ(db.AddField(KIND_HASH, code_, TYPE_LONG, 1, "CODE", ""), DB_OK);
    ASSERT_EQ(db.AddField(KIND_NONE, name_, TYPE_STRING, 8, "NAME", ""), DB_OK);
    ASSERT_EQ(db.AddField(KIND_NONE, &status_, TYPE_REC_INFO, 1, "", ""), DB_OK);
    ASSERT_EQ(db.Create(path_), DB_OK);
    for (int32_t i = 1; i <= 6; ++i) {
      db.ClearRecord();
      Put32(id_, 10 - i);
      Put32(code_, i % 3);
      ASSERT_EQ(db.AddRecord(), DB_OK);
    }
    const size_t size = static_cast<size_t>(db.RecordSize);
    db.Close();
    auto records = ReadAll(path_ + ".ztr");
    for (size_t r : {2, 5}) records[(r + 1) * size - 1] |= RECORD_DELETED;
    test::WriteAll(path_ + ".ztr", records);
  }
  std::string Lines(const std::string& key, std::initializer_list<const char*> stages) {
    std::string out;
    for (const char* s : stages) out += path_ + (key.empty() ? "" : " ") + key + ": " + s + "\n";
    return out;
  }
  // What a key whose rebuild was stopped leaves on stderr: field 0, ID.
  std::string Stopped(const std::string& key) {
    return "ztdb: " + path_ + ": the rebuild of key field 0 \"" + key +
           "\" was stopped; its previous key file is back\n";
  }
  std::string TreeLines(const std::string& key) {
    return Lines(key, {"Creating Tree", "Ordering Nodes", "Sorting Keys", "Adding Links"});
  }

  test::TempDir dir_;
  std::string path_ = dir_.File("DB");
  uint8_t id_[4] = {}, code_[4] = {}, kids_[LIST_SIZE] = {};
  char name_[8] = {};
  uint8_t status_ = 0;
};

TEST_F(CliRebuild, RebuildsTheNamedKeysStageByStage) {
  Make();
  test::WriteAll(path_ + ".ztx", {});
  // By name, by index, a name in another case, a key named twice.
  Outcome r = Ztdb({"rebuild", path_, "--key", "ID", "--key", "1", "--key", "id"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "rebuilt " + path_ + "\n");
  EXPECT_EQ(r.err, TreeLines("ID") + Lines("CODE", {"Building hash table"}));
  EXPECT_FALSE(test::Exists(path_ + ".tmp"));
  EXPECT_TRUE(ReadAll(path_ + ".ztx").empty());  // not asked for

  // The keys find the live records.
  TztDatabase db;
  ASSERT_EQ(db.OpenCatalogue(path_), DB_OK);
  ASSERT_EQ(db.Open(path_), DB_OK);
  std::vector<int32_t> records;
  for (int32_t s = db.GetRecord(0, KEY_FIRST, 0); s == DB_OK; s = db.GetRecord(0, KEY_NEXT, 0)) {
    records.push_back(db.CurrentRecord);
  }
  EXPECT_EQ(records, (std::vector<int32_t>{6, 4, 3, 1}));  // ID 4, 6, 7, 9
}

TEST_F(CliRebuild, AllKeysThenTheDeleteList) {
  Make();
  Outcome r = Ztdb({"rebuild", path_, "--all-keys"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "rebuilt " + path_ + "\n");
  EXPECT_EQ(r.err, TreeLines("ID") + Lines("CODE", {"Building hash table"}) +
                       Lines("", {"Rebuilding Delete List"}));
  EXPECT_EQ(ReadAll(path_ + ".ztx"), (std::vector<uint8_t>{2, 0, 0, 0, 5, 0, 0, 0}));

  // A budget of its own gives the same files.
  const auto tree = ReadAll(path_ + ".t01");
  const auto hash = ReadAll(path_ + ".h01");
  r = Ztdb({"rebuild", path_, "--all-keys", "--memory", "1m"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadAll(path_ + ".t01"), tree);
  EXPECT_EQ(ReadAll(path_ + ".h01"), hash);

  test::WriteAll(path_ + ".ztx", {});
  r = Ztdb({"rebuild", path_, "--delete-list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, Lines("", {"Rebuilding Delete List"}));
  EXPECT_EQ(ReadAll(path_ + ".ztx"), (std::vector<uint8_t>{2, 0, 0, 0, 5, 0, 0, 0}));
}

TEST_F(CliRebuild, RefusesWhatItCannotDo) {
  Make();
  const auto tree = ReadAll(path_ + ".t01");
  // Fields that are not keys fail (1); a command line without work or with
  // a budget that is none is a usage error (2, the usage line after it).
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int code;
  } cases[] = {
      {{"--key", "NOPE"}, "ztdb: rebuild: no field \"NOPE\" in " + path_ + "\n", 1},
      {{"--key", "5"}, "ztdb: rebuild: no field \"5\" in " + path_ + "\n", 1},
      {{"--key", "NAME"}, "ztdb: rebuild: field \"NAME\" is not a key\n", 1},
      {{"--key", "ID", "--key", "NAME"}, "ztdb: rebuild: field \"NAME\" is not a key\n", 1},
      {{}, "ztdb: rebuild: nothing to do: give --key FIELD, --all-keys or --delete-list\nUsage:", 2},
      {{"--all-keys", "--memory", "0"},
       "ztdb: rebuild: --memory 0: give a size of 1M or more, such as 64M or 1G\nUsage:", 2},
      {{"--all-keys", "--memory", "512K"},
       "ztdb: rebuild: --memory 512K: give a size of 1M or more, such as 64M or 1G\nUsage:", 2},
      {{"--all-keys", "--memory", "2T"},
       "ztdb: rebuild: --memory 2T: give a size of 1M or more, such as 64M or 1G\nUsage:", 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"rebuild", path_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Ztdb(args);
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
  Outcome missing = Ztdb({"rebuild", dir_.File("NONE"), "--all-keys"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err,
            "ztdb: " + dir_.File("NONE") + ".zt: no such file (-5 Can not open database)\n");
  EXPECT_EQ(ReadAll(path_ + ".t01"), tree);
  EXPECT_NE(Ztdb({"rebuild"}).code, 0);
}

// A key that fails ends the job: the keys after it and the delete list are
// not rebuilt.
TEST_F(CliRebuild, FailingKeyEndsTheJob) {
  Make(/*withList=*/true);
  const auto hash = ReadAll(path_ + ".h01");
  Outcome r = Ztdb({"rebuild", path_, "--all-keys"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, TreeLines("ID") + "The catalogue of list database KID cannot be read\n" +
                       "ztdb: " + path_ + ": cannot rebuild key field 1 \"KIDS\": " +
                       "-40 Format file does not match requested record size\n");
  EXPECT_EQ(ReadAll(path_ + ".h01"), hash);
}

// Fails the writes and size changes of the files whose names end with a
// suffix; on the first rename onto a file whose name ends with another (the
// driver moving a key file aside), raises SIGINT and gives the watcher time
// to act.

class Hooks : public platform::EnvWrapper {
 public:
  Hooks() : EnvWrapper(platform::Env::Default()) {}
  std::string failWrites = "\x01", interruptAt = "\x01";

  platform::Error OpenFile(const std::string& name, uint32_t access, uint32_t share,
                           platform::Disposition disposition,
                           std::unique_ptr<platform::File>* file) override;

  platform::Error RenameFile(const std::string& from, const std::string& to) override {
    if (EndsWith(to, interruptAt)) {
      interruptAt = "\x01";
      std::raise(SIGINT);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return EnvWrapper::RenameFile(from, to);
  }

  static bool EndsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
  }
};

class ReadOnlyFile : public platform::File {
 public:
  explicit ReadOnlyFile(std::unique_ptr<platform::File> t) : t_(std::move(t)) {}
  platform::Error Read(uint64_t o, void* b, uint32_t n, uint32_t* d) override {
    return t_->Read(o, b, n, d);
  }
  platform::Error Write(uint64_t, const void*, uint32_t, uint32_t* d) override {
    *d = 0;
    return platform::Error::kIo;
  }
  platform::Error Size(uint64_t* s) override { return t_->Size(s); }
  platform::Error SetSize(uint64_t) override { return platform::Error::kIo; }
  platform::Error Lock(uint64_t o, uint64_t l) override { return t_->Lock(o, l); }
  platform::Error Unlock(uint64_t o, uint64_t l) override { return t_->Unlock(o, l); }
  platform::Error Flush() override { return t_->Flush(); }
  platform::Error Close() override { return t_->Close(); }

 private:
  std::unique_ptr<platform::File> t_;
};

platform::Error Hooks::OpenFile(const std::string& name, uint32_t access, uint32_t share,
                                platform::Disposition disposition,
                                std::unique_ptr<platform::File>* file) {
  platform::Error e = EnvWrapper::OpenFile(name, access, share, disposition, file);
  if (e == platform::Error::kNone && EndsWith(name, failWrites)) {
    *file = std::make_unique<ReadOnlyFile>(std::move(*file));
  }
  return e;
}

// A stage that fails puts the previous key file back, says so and the job
// goes on; it exits with 1.
TEST_F(CliRebuild, FailingStageIsAbortedAndTheJobGoesOn) {
  Make();
  const auto tree = ReadAll(path_ + ".t01");
  Hooks hooks;
  hooks.failWrites = ".t01";
  Outcome r;
  {
    UseEnv use(&hooks);
    r = Ztdb({"rebuild", path_, "--all-keys"});
  }
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // The tree stage writes its key file at the end, in "Adding Links".
  EXPECT_EQ(r.err,
            Lines("ID", {"Creating Tree", "Ordering Nodes", "Sorting Keys", "Adding Links"}) +
                Stopped("ID") + Lines("CODE", {"Building hash table"}) +
                Lines("", {"Rebuilding Delete List"}));
  EXPECT_EQ(ReadAll(path_ + ".t01"), tree);
  EXPECT_FALSE(test::Exists(path_ + ".tmp"));
}

TEST_F(CliRebuild, CtrlCStopsAfterPuttingThePreviousFileBack) {
  Make();
  const auto tree = ReadAll(path_ + ".t01");
  const auto hash = ReadAll(path_ + ".h01");
  Hooks hooks;
  hooks.interruptAt = ".tmp";  // the first key file goes aside
  Outcome r;
  {
    UseEnv use(&hooks);
    r = Ztdb({"rebuild", path_, "--all-keys"});
  }
  EXPECT_EQ(r.code, 130);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Lines("ID", {"Creating Tree"}) + Stopped("ID"));
  EXPECT_EQ(ReadAll(path_ + ".t01"), tree);
  EXPECT_EQ(ReadAll(path_ + ".h01"), hash);
  EXPECT_FALSE(test::Exists(path_ + ".tmp"));
  // The handler that was there before is back.
  EXPECT_EQ(std::signal(SIGINT, SIG_DFL), SIG_DFL);
}

TEST(CliRebuildProgress, TerminalLineShowsRateAndTimeLeft) {
  std::ostringstream out;
  uint64_t now = 0;
  cli::RebuildProgress p(out, true, [&] { return now; });
  p.Begin("ORDERS", "ID");
  p.Records(200000);
  p.Stage("Building hash table");
  p.Range(200000);
  now += 2000;
  p.Position(50000);  // a quarter in 2 s: 25,000 records a second, 6 s to go
  p.End();
  EXPECT_NE(out.str().find("25%  00:00:02  25000 rec/s  left 00:00:06"), std::string::npos)
      << out.str();
}

TEST(CliRebuildProgress, TerminalLineIsRedrawnInPlace) {
  std::ostringstream out;
  uint64_t now = 5000;
  cli::RebuildProgress p(out, true, [&] { return now; });
  p.Begin("ORDERS", "ID");
  p.Stage("Creating Tree");
  p.Range(1000);
  p.Position(250);
  now += 3723 * 1000;
  p.Position(500);
  p.Position(500);  // nothing changed: no redraw
  p.Note("Error reading main record file");
  p.Begin("ORDERS", "");
  p.Stage("Rebuilding Delete List");
  p.Range(0);
  p.End();
  EXPECT_EQ(out.str(),
            "\rORDERS ID  Creating Tree  [....................]   0%  00:00:00\x1b[K"
            "\rORDERS ID  Creating Tree  [#####...............]  25%  00:00:00\x1b[K"
            "\rORDERS ID  Creating Tree  [##########..........]  50%  01:02:03\x1b[K"
            "\nError reading main record file\n"
            "\rORDERS  Rebuilding Delete List  [....................]   0%  01:02:03\x1b[K"
            "\n");
  EXPECT_EQ(cli::RebuildProgress::Elapsed(100 * 3600 + 59), "100:00:59");
}

TEST(CliRebuildProgress, ElsewhereOneLinePerStage) {
  std::ostringstream out;
  cli::RebuildProgress p(out, false, [] { return uint64_t{0}; });
  p.Begin("ORDERS", "ID");
  p.Stage("Creating Tree");
  p.Range(1000);
  p.Position(10);
  p.Stage("Ordering Nodes");
  p.End();
  p.Begin("ORDERS", "");
  p.Stage("Rebuilding Delete List");
  EXPECT_EQ(out.str(),
            "ORDERS ID: Creating Tree\nORDERS ID: Ordering Nodes\n"
            "ORDERS: Rebuilding Delete List\n");
}

}  // namespace
}  // namespace zt
