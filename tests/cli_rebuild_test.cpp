// ztdb rebuild: the keys and the delete list it rebuilds, its refusals, a
// failing key, a failing stage, Ctrl-C, and the progress line.
#include <gtest/gtest.h>

#include <atomic>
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
  int signal = SIGINT;

  platform::Error OpenFile(const std::string& name, uint32_t access, uint32_t share,
                           platform::Disposition disposition,
                           std::unique_ptr<platform::File>* file) override;

  platform::Error RenameFile(const std::string& from, const std::string& to) override {
    if (EndsWith(to, interruptAt)) {
      interruptAt = "\x01";
      std::raise(signal);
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

// Ctrl-C, SIGTERM and SIGHUP alike: the previous key file is back, and the
// exit code tells the signal.
TEST_F(CliRebuild, SignalStopsAfterPuttingThePreviousFileBack) {
  Make();
  const auto tree = ReadAll(path_ + ".t01");
  const auto hash = ReadAll(path_ + ".h01");
  const struct {
    int signal;
    int code;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143},
#ifdef SIGHUP  // Windows has no SIGHUP
               {SIGHUP, 129}
#endif
  };
  for (const auto& c : cases) {
    Hooks hooks;
    hooks.interruptAt = ".tmp";  // the first key file goes aside
    hooks.signal = c.signal;
    Outcome r;
    {
      UseEnv use(&hooks);
      r = Ztdb({"rebuild", path_, "--all-keys"});
    }
    EXPECT_EQ(r.code, c.code) << "signal " << c.signal;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, Lines("ID", {"Creating Tree"}) + Stopped("ID"));
    EXPECT_EQ(ReadAll(path_ + ".t01"), tree);
    EXPECT_EQ(ReadAll(path_ + ".h01"), hash);
    EXPECT_FALSE(test::Exists(path_ + ".tmp"));
    // The handler that was there before is back.
    EXPECT_EQ(std::signal(c.signal, SIG_DFL), SIG_DFL);
  }
}

// The writers' lock of the database at args[0], held in this process until
// it is released.
ZT_CHILD_BODY(HoldWritersLock) {
  static Tztdb records;
  if (records.Open(args.at(0) + ".ztr") != DB_OK) return 1;
  return records.LockFar(WRITERS_LOCK_OFFSET) == DB_OK ? 0 : 2;
}

// Counts the tries of the writers' lock that found it held.
class LockTries : public platform::EnvWrapper {
 public:
  LockTries() : EnvWrapper(platform::Env::Default()) {}
  std::atomic<int> refused{0};

  platform::Error OpenFile(const std::string& name, uint32_t access, uint32_t share,
                           platform::Disposition disposition,
                           std::unique_ptr<platform::File>* file) override {
    const platform::Error e = EnvWrapper::OpenFile(name, access, share, disposition, file);
    if (e == platform::Error::kNone) *file = std::make_unique<Counted>(std::move(*file), this);
    return e;
  }

 private:
  class Counted : public platform::File {
   public:
    Counted(std::unique_ptr<platform::File> t, LockTries* env) : t_(std::move(t)), env_(env) {}
    platform::Error Read(uint64_t o, void* b, uint32_t n, uint32_t* d) override {
      return t_->Read(o, b, n, d);
    }
    platform::Error Write(uint64_t o, const void* b, uint32_t n, uint32_t* d) override {
      return t_->Write(o, b, n, d);
    }
    platform::Error Size(uint64_t* s) override { return t_->Size(s); }
    platform::Error SetSize(uint64_t l) override { return t_->SetSize(l); }
    platform::Error Lock(uint64_t o, uint64_t l) override {
      const platform::Error e = t_->Lock(o, l);
      if (o == WRITERS_LOCK_OFFSET && e == platform::Error::kLocked) ++env_->refused;
      return e;
    }
    platform::Error Unlock(uint64_t o, uint64_t l) override { return t_->Unlock(o, l); }
    platform::Error Flush() override { return t_->Flush(); }
    platform::Error Close() override { return t_->Close(); }

   private:
    std::unique_ptr<platform::File> t_;
    LockTries* env_;
  };
};

// Another process that rebuilds or writes: the rebuild waits for it up to
// --wait, and says so when it does not end in time, never -5.
TEST_F(CliRebuild, WaitsForAnotherProcessThenSaysItIsBusy) {
  Make();
  const auto tree = ReadAll(path_ + ".t01");
  {
    test::ChildHolder holder("HoldWritersLock", {path_});
    ASSERT_EQ(holder.status(), 0);
    Outcome r = Ztdb({"rebuild", path_, "--key", "ID", "--wait", "200"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ztdb: another process is rebuilding " + path_ +
                         " (or writing it); try again when it is done, or give a longer --wait\n");
    EXPECT_EQ(ReadAll(path_ + ".t01"), tree);
    r = Ztdb({"rebuild", path_, "--delete-list", "--wait", "0"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("another process is rebuilding"), std::string::npos) << r.err;
  }
  // Let go while the rebuild waits: it goes on.
  test::ChildHolder holder("HoldWritersLock", {path_});
  ASSERT_EQ(holder.status(), 0);
  LockTries tries;
  Outcome r;
  {
    UseEnv use(&tries);
    std::thread rebuild([&] { r = Ztdb({"rebuild", path_, "--key", "ID", "--wait", "60000"}); });
    while (tries.refused.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    holder.Release();
    rebuild.join();
  }
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "rebuilt " + path_ + "\n");
  EXPECT_EQ(r.err, TreeLines("ID"));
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
            "\rORDERS ID  Creating Tree  [##########..........]  50%  01:02:03  left 01:02:03"
            "\x1b[K"
            "\nError reading main record file\n"
            "\rORDERS  Rebuilding Delete List  [##########..........]  50%  01:02:03  left 01:02:03"
            "\x1b[K"
            "\n");
  EXPECT_EQ(cli::RebuildProgress::Elapsed(100 * 3600 + 59), "100:00:59");
}

// The last line drawn in place: what the terminal shows.
std::string Shown(const std::ostringstream& out) {
  const std::string text = out.str();
  const size_t from = text.rfind('\r');
  return from == std::string::npos ? "" : text.substr(from + 1);
}

int ShownPercent(const std::ostringstream& out) {
  const std::string line = Shown(out);
  const size_t sign = line.find("%  ");
  return sign == std::string::npos ? -1 : std::stoi(line.substr(line.rfind(' ', sign - 1) + 1));
}

TEST(CliRebuildProgress, OneBarOverTheWholeJobThatNeverMovesBack) {
  std::ostringstream out;
  cli::RebuildProgress p(out, true, [] { return uint64_t{0}; });
  p.Parts(3);
  const auto expect = [&](int percent, const char* after) {
    EXPECT_EQ(ShownPercent(out), percent) << after << ": " << Shown(out);
  };
  // A tree key: its stages go on along one scale.
  p.Begin("ORDERS", "ID");
  p.Stage("Creating Tree");
  p.Range(1000);
  p.Position(125);
  expect(4, "first stage of three parts");
  p.Stage("Ordering Nodes");
  expect(4, "a stage begins");
  p.Position(500);
  expect(16, "the scale goes on");
  p.Position(1000);
  p.End();
  // A stage of the next part whose scale starts again takes what the part
  // has left.
  p.Begin("ORDERS", "CODE");
  p.Stage("Building hash table");
  expect(33, "the next part begins where the last ended");
  p.Range(400);
  p.Position(200);
  expect(50, "half of the second part");
  p.Stage("Again");
  p.Position(0);
  expect(50, "a scale that starts again");
  p.Position(200);
  expect(58, "half of what the part had left");
  p.Range(10);
  p.Position(1);
  expect(59, "another range");
  p.Position(0);
  expect(59, "a position back");
  p.End();
  p.Begin("ORDERS", "");
  p.Stage("Rebuilding Delete List");
  p.Range(0);
  expect(66, "an empty scale");
  p.Range(10);
  p.Position(10);
  expect(100, "the last part done");
  // A part past those announced starts the last one again; the bar stays.
  p.Begin("ORDERS", "");
  p.Stage("Rebuilding Delete List");
  p.Range(10);
  p.Position(5);
  expect(100, "a part past the count");
}

TEST(CliRebuildProgress, TimeLeftFromTheWholeJobOnceSteady) {
  struct Case {
    uint64_t ms;        // since the job began
    uint32_t position;  // of 1000, in the second of two parts
    const char* left;   // the time left shown; empty: none
  };
  // The first part took 4 s: half the job. Each case moves the clock on.
  const Case kCases[] = {
      {4000, 0, "left 00:00:04"},      // 50% in 4 s
      {5000, 500, "left 00:00:02"},   // 75% in 5 s: the rate of the job, not of the part
      {8000, 1000, "left 00:00:00"},
  };
  std::ostringstream out;
  uint64_t now = 0;
  cli::RebuildProgress p(out, true, [&] { return now; });
  p.Parts(2);
  p.Begin("ORDERS", "ID");
  p.Stage("Creating Tree");
  p.Range(1000);
  now = 900;
  p.Position(500);  // 25% in 0.9 s: under a second, no time left yet
  EXPECT_EQ(Shown(out).find("left"), std::string::npos) << Shown(out);
  now = 4000;
  p.Position(1000);
  p.End();
  p.Begin("ORDERS", "CODE");
  p.Stage("Building hash table");
  p.Range(1000);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ms);
    now = c.ms;
    p.Position(c.position);
    EXPECT_NE(Shown(out).find(c.left), std::string::npos) << Shown(out);
  }
  // A long job: past a second but under 5%, no time left; at 5%, 19 times
  // what it took.
  std::ostringstream slow;
  now = 0;
  cli::RebuildProgress q(slow, true, [&] { return now; });
  q.Begin("ORDERS", "ID");
  q.Stage("Creating Tree");
  q.Range(1000);
  now = 10000;
  q.Position(49);
  EXPECT_EQ(Shown(slow).find("left"), std::string::npos) << Shown(slow);
  q.Position(50);
  EXPECT_NE(Shown(slow).find("left 00:03:10"), std::string::npos) << Shown(slow);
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
