// ztdb load: TSV, CSV and a dump read into a database with every key
// rebuilt; input that cannot be read or that a key refuses is reported by
// line before anything is written; the databases a load refuses.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Database.h"
#include "held_elsewhere.h"
#include "test_util.h"
#include "ztdb_runner.h"

namespace zt {
namespace {

using Outcome = test::ZtdbOutcome;
using test::TempDir;
using test::Ztdb;
using test::ZtdbOk;

// CUST: ID unique tree key, NAME tree key, CODES (two longs, a unique hash key),
// a status with a serial; records 1 and 2 added one by one.
class LoadCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ZtdbOk({"create", Db(), "ID:5:1:0x81", "NAME:4:12:1", "CODES:5:2:0x82", ":12:1"});
    ZtdbOk({"add", Db()}, "1\tann\t1,2\n2\tbob\t3,4\n");
  }
  std::string Db() const { return dir.File("CUST"); }
  std::string Dump() const { return ZtdbOk({"dump", Db()}); }
  // What ztdb verify says of the database.
  std::string Verify() const { return Ztdb({"verify", Db()}).out; }

  TempDir dir;
};

TEST_F(LoadCommand, FormatsLoadTheSameRecords) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"tsv", {}, "3\tcy, d\t5,6\n4\tdee\t7\n"},
      {"tsv with a header", {"--header"}, "ID\tNAME\tCODES\n3\tcy, d\t5,6\n4\tdee\t7\n"},
      {"csv", {"--format", "csv"}, "3,\"cy, d\",\"5,6\"\n4,dee,7\n"},
      {"csv with a header and CR LF", {"--format", "csv", "--header"},
       "ID,NAME,CODES\r\n3,\"cy, d\",\"5,6\"\r\n4,\"dee\",7\r\n"},
  };
  for (const Case& c : cases) {
    TempDir other;
    const std::string db = other.File("CUST");
    ZtdbOk({"create", db, "ID:5:1:0x81", "NAME:4:12:1", "CODES:5:2:0x82", ":12:1"});
    std::vector<std::string> args = {"load", db};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Outcome r = Ztdb(args, c.input);
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "loaded 2 records (records 1 to 2)\n") << c.name;
    EXPECT_EQ(ZtdbOk({"dump", db}),
              "#rec\tID\tNAME\tCODES\t\n1\t3\tcy, d\t5,6\t0/1\n2\t4\tdee\t7,0\t0/2\n")
        << c.name;
    EXPECT_EQ(ZtdbOk({"find", db, "--key", "CODES", "7,0"}), "#rec\tID\tNAME\tCODES\t\n2\t4\tdee\t7,0\t0/2\n")
        << c.name;
  }
}

TEST_F(LoadCommand, AppendsAfterTheRecordsAndKeepsEveryKeyRight) {
  ZtdbOk({"delete", Db(), "1"});
  std::string input;
  for (int id = 200; id >= 3; --id) {
    input += std::to_string(id) + "\tn" + std::to_string(id) + "\t" + std::to_string(1000 + id) + "\n";
  }
  const std::string path = dir.File("input.tsv");
  test::WriteAll(path, std::vector<uint8_t>(input.begin(), input.end()));
  Outcome r = Ztdb({"load", Db(), "--input", path});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "loaded 198 records (records 3 to 200)\n");  // the deleted slot 1 stays free
  EXPECT_EQ(Verify().rfind("clean", 0), 0u) << Verify();
  EXPECT_EQ(ZtdbOk({"find", Db(), "--key", "ID", "200"}), "#rec\tID\tNAME\tCODES\t\n3\t200\tn200\t1200,0\t0/3\n");
  // A dump loads back into an empty copy of the catalogue.
  TempDir other;
  const std::string copy = other.File("CUST");
  ZtdbOk({"create", copy, "ID:5:1:0x81", "NAME:4:12:1", "CODES:5:2:0x82", ":12:1"});
  r = Ztdb({"load", copy}, Dump());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "loaded 199 records (records 1 to 199)\n");
}

TEST_F(LoadCommand, RefusedInputIsReportedByLineAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string input;
    std::vector<std::string> lines;  // what stderr must hold
  };
  const std::vector<Case> cases = {
      {"unreadable lines", {}, "3\tcy\t5\nx\tdee\t7\n4\n",
       {"line 2: field 0 \"ID\": ", "line 3: expected 4 values", "2 lines cannot be read"}},
      {"a quote that does not end", {"--format", "csv"}, "3,\"cy,5\n", {"line 1: a quoted value"}},
      {"ids taken", {}, "3\tcy\t5\n2\tdee\t7\n3\teve\t9\n",
       {"line 2: -34", "record 2's", "line 3: -34", "line 1's", "nothing was loaded"}},
      {"codes taken by an earlier line", {}, "3\tcy\t5,5\n4\tdee\t5,5\n",
       {"line 2: -34", "field 2 \"CODES\"", "line 1's"}},
  };
  const std::string before = Dump();
  for (const Case& c : cases) {
    std::vector<std::string> args = {"load", Db()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Outcome r = Ztdb(args, c.input);
    EXPECT_EQ(r.code, 1) << c.name;
    for (const std::string& line : c.lines) {
      EXPECT_NE(r.err.find(line), std::string::npos) << c.name << ": " << line << " in " << r.err;
    }
    EXPECT_EQ(Dump(), before) << c.name;
  }
  Outcome r = Ztdb({"load", Db(), "--skip-duplicates"}, "3\tcy\t5\n2\tdee\t7\n3\teve\t9\n4\tfay\t8\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "loaded 2 records (records 3 to 4)\nskipped 2 lines\n");
  EXPECT_NE(r.err.find("skipped line 3: -34"), std::string::npos) << r.err;
}

TEST_F(LoadCommand, RefusedDatabases) {
  // A list database: its entries go under a parent.
  ZtdbOk({"create", dir.File("CONT"), "LINK:15:1", "NAME:4:15", ":3:1"});
  Outcome r = Ztdb({"load", dir.File("CONT")}, "x\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("ztdb add"), std::string::npos) << r.err;
  // A database on a server.
  r = Ztdb({"load", "ztdb://127.0.0.1:1/data/CUST"}, "3\tcy\t5\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("ztdb: -50 ", 0), 0u) << r.err;
  // A database that another process has open.
  const std::string before = Dump();
  {
    auto holder = test::HoldDatabaseOpen(Db());
    ASSERT_EQ(holder->status(), 0);
    r = Ztdb({"load", Db()}, "3\tcy\t5\n");
  }
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("-43 "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": in use by another process; nothing was loaded (-43 "), std::string::npos)
      << r.err;
  EXPECT_EQ(Dump(), before);
  // A format the command does not know is a usage error.
  EXPECT_EQ(Ztdb({"load", Db(), "--format", "xml"}, "").code, 2);
}

}  // namespace
}  // namespace zt
