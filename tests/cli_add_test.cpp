// ztdb add with a change log: the entries it appends, the choice of the key
// field, and the refusals that come before any record is added; and ztdb add
// on a database that a real dbsrv serves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbsrv_process.h"
#include "test_util.h"
#include "ztdb_runner.h"

namespace zt {
namespace {

using test::TempDir;

using Outcome = test::ZtdbOutcome;
using test::Ztdb;

std::string ReadText(const std::string& path) {
  std::vector<uint8_t> b = test::ReadAll(path);
  return std::string(b.begin(), b.end());
}

class AddWithLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // NAME is a tree key, so the default key line is NAME's.
    Outcome r = Ztdb({"create", Db(), "ID:5:1", "NAME:4:8:1", ":3:1"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  std::string Db() const { return dir.File("CUST"); }
  std::string Log() const { return dir.File("changes.log"); }
  TempDir dir;
};

TEST_F(AddWithLog, EntriesAndKeyField) {
  struct Case {
    std::vector<std::string> options;
    std::string entry;  // of the record 17 / Ann
  };
  const std::vector<Case> cases = {
      {{}, ":CUST\r\n#05ID=17\r\n?04NAME=Ann\r\n"},
      {{"--log-key", "ID"}, ":CUST\r\n?05ID=17\r\n#04NAME=Ann\r\n"},
      {{"--log-key", "1"}, ":CUST\r\n#05ID=17\r\n?04NAME=Ann\r\n"},
  };
  std::string expected;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"add", Db(), "--log", Log()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Outcome r = Ztdb(args, "17\tAnn\n");
    ASSERT_EQ(r.code, 0) << r.err;
    expected += c.entry;
    EXPECT_EQ(ReadText(Log()), expected) << c.options.size();
  }
}

TEST_F(AddWithLog, RefusedBeforeAnyRecord) {
  const std::vector<std::vector<std::string>> refused = {
      {"add", Db(), "--log", Log(), "--log-key", "NOPE"},
      {"add", Db(), "--log", dir.File("no/such/folder/x.log")},
      {"add", Db(), "--log-key", "ID"},  // a key without a log
      {"add", Db(), "--log", ""},
  };
  for (const auto& args : refused) {
    Outcome r = Ztdb(args, "17\tAnn\n");
    EXPECT_NE(r.code, 0) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
  }
  EXPECT_EQ(Ztdb({"count", Db()}).out, "slots\t0\nlive\t0\n");

  const std::string longName = dir.File("CUST." + std::string(30, 'x') + ".db");
  ASSERT_EQ(Ztdb({"create", longName, "ID:5:1", ":3:1"}).code, 0);
  Outcome r = Ztdb({"add", longName, "--log", Log()}, "1\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("ztdb: -42 ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

// 200 bytes print as more than 500 characters: the record is added, its
// entry is not, and the command says both.
TEST_F(AddWithLog, RecordWhoseEntryFails) {
  const std::string db = dir.File("RAW");
  ASSERT_EQ(Ztdb({"create", db, "ID:5:1", "BYTES:17:200", ":3:1"}).code, 0);
  Outcome r = Ztdb({"add", db, "--log", Log()}, "1\t" + std::string(400, 'a') + "\n2\t00\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ztdb: line 1: -41 Output text for field too long; record 1 was added without its "
                   "change-log entry\n");
  EXPECT_EQ(ReadText(Log()), "");
  EXPECT_EQ(Ztdb({"count", db}).out, "slots\t1\nlive\t1\n");
}

TEST_F(AddWithLog, HelpNamesTheOptions) {
  Outcome r = Ztdb({"add", "--help"});
  EXPECT_NE(r.out.find("--log"), std::string::npos);
  EXPECT_NE(r.out.find("--log-key"), std::string::npos);
}

// The keys live on the server: the command files the records through it as a
// local add would, byte for byte, and a value a key refuses stops the command
// with the key's status before the server gives the line a slot.
TEST(AddRemote, FilesThroughTheServersKeysAndRefusesWithoutTakingASlot) {
  TempDir root, local;
  test::DbsrvProcess server(root.path());
  ASSERT_NE(server.port(), 0) << server.StartFailure();
  const std::string db = server.Address("K");
  // U: unique, not-null tree key; H: unique, not-null hash key.
  for (const std::string& name : {root.File("K"), local.File("K")}) {
    Outcome r = Ztdb({"create", name, "U:5:1:0x181", "H:4:8:0x182", ":3:1"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  const std::string lines = "3\tc\n1\ta\n2\tb\n";
  Outcome remote = Ztdb({"add", db}, lines);
  EXPECT_EQ(remote.code, 0) << remote.err;
  EXPECT_EQ(remote.out, "1\n2\n3\n");
  ASSERT_EQ(Ztdb({"add", local.File("K")}, lines).out, "1\n2\n3\n");
  for (const char* ext : {".ztr", ".ztx", ".t01", ".h01"}) {
    EXPECT_EQ(test::ReadAll(root.File("K") + ext), test::ReadAll(local.File("K") + ext)) << ext;
  }
  struct Case {
    const char* line;
    const char* err;
  } cases[] = {
      {"1\tz", "ztdb: line 2: -34 Record key data MUST be unique\n"},  // tree
      {"9\ta", "ztdb: line 2: -34 Record key data MUST be unique\n"},  // hash
      {"0\tz", "ztdb: line 2: -33 Record contains NULL data key data\n"},
      {"9\t", "ztdb: line 2: -33 Record contains NULL data key data\n"},
  };
  int next = 4;
  for (const Case& c : cases) {
    const std::string n = std::to_string(next);
    Outcome r = Ztdb({"add", db}, n + "0\tv" + n + "\n" + c.line + "\n");
    EXPECT_EQ(r.code, 1) << c.line;
    EXPECT_EQ(r.out, n + "\n") << c.line;
    EXPECT_EQ(r.err, c.err) << c.line;
    EXPECT_EQ(Ztdb({"count", db}).out, "slots\t" + n + "\nlive\t" + n + "\n") << c.line;
    ++next;
  }
}

}  // namespace
}  // namespace zt
