// ztdb add with a change log: the entries it appends, the choice of the key
// field, and the refusals that come before any record is added.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ztdb_runner.h"
#include "test_util.h"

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
  EXPECT_EQ(r.err.rfind("-42 ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

// 200 bytes print as more than 500 characters: the record is added, its
// entry is not, and the command says both.
TEST_F(AddWithLog, RecordWhoseEntryFails) {
  const std::string db = dir.File("RAW");
  ASSERT_EQ(Ztdb({"create", db, "ID:5:1", "BYTES:17:200", ":3:1"}).code, 0);
  Outcome r = Ztdb({"add", db, "--log", Log()}, "1\t" + std::string(400, 'a') + "\n2\t00\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "line 1: -41 Output text for field too long; record 1 was added without its "
                   "change-log entry\n");
  EXPECT_EQ(ReadText(Log()), "");
  EXPECT_EQ(Ztdb({"count", db}).out, "slots\t1\nlive\t1\n");
}

TEST_F(AddWithLog, HelpNamesTheOptions) {
  Outcome r = Ztdb({"add", "--help"});
  EXPECT_NE(r.out.find("--log"), std::string::npos);
  EXPECT_NE(r.out.find("--log-key"), std::string::npos);
}

}  // namespace
}  // namespace zt
