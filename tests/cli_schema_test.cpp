// ztdb schema: the catalogue printed line by line, and its failures.
#include <gtest/gtest.h>


#include "core/Database.h"
#include "core/Dbtypes.h"
#include "ztdb_runner.h"
#include "test_util.h"

namespace zt {
namespace {

using Outcome = test::ZtdbOutcome;

// Takes args by value, so putting the command word in front changes only this copy; Schema({})
// runs the bare command with no database.
Outcome Schema(std::vector<std::string> args) {
  args.insert(args.begin(), "schema");
  return test::Ztdb(args);
}

TEST(CliSchema, PrintsOneLinePerField) {
  test::TempDir dir;
  int32_t id;
  char name[31];
  uint8_t kids[LIST_SIZE], status[REC_INFO_EX_SIZE];
  TztDatabase db;
  ASSERT_EQ(db.AddField(KIND_TREE | KEY_UNIQUE, &id, TYPE_LONG, 1, "ID", ""), DB_OK);
  ASSERT_EQ(db.AddField(KIND_HASH | KEY_WIDE_HEADER, name, TYPE_STRING, 31, "NAME", ""), DB_OK);
  ASSERT_EQ(db.AddField(KIND_LIST, kids, TYPE_LIST, 1, "KIDS", "KID"), DB_OK);
  // The 2 is the index of KIDS, counted from 0 in AddField order, so this must follow the three
  // calls above; 3 and 1 come back in its listoptions and listorder columns.
  ASSERT_EQ(db.SetListInfo(2, 3, 1), DB_OK);
  ASSERT_EQ(db.AddField(KIND_NONE, status, TYPE_REC_INFO_EX, 1, "", ""), DB_OK);
  db.Path = dir.File("ORDERS");
  db.BaseName = "ORDERS";
  // No create or add is run here: schema has to answer from what this call writes.
  ASSERT_EQ(db.WriteFormatFile(), DB_OK);

  Outcome r = Schema({dir.File("ORDERS")});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  // Offsets are running sums of the sizes, without padding: 0, then 0+4=4, 4+31=35 and 35+12=47.
  EXPECT_EQ(r.out,
            "#field\tname\ttype\ttypename\tkind\tcount\tsize\toffset\tlist\tlistoptions\tlistorder\n"
            "0\tID\t5\tlong\t0x81\t1\t4\t0\t\t0\t0\n"
            "1\tNAME\t4\tstring\t0x202\t31\t31\t4\t\t0\t0\n"
            "2\tKIDS\t13\tlist\t0x3\t1\t12\t35\tKID\t3\t1\n"
            "3\t\t12\trecinfo-ex\t0x0\t1\t6\t47\t\t0\t0\n");
}

TEST(CliSchema, FailuresPrintTheCodeAndExitOne) {
  test::TempDir dir;
  // Five bytes that exist but don't parse, so this must give -2, where the absent NONE gives -5.
  test::WriteAll(dir.File("BAD.zt"), {1, 0, 0, 0, 0});
  struct Case {
    const char* file;
    std::string err;
  } cases[] = {
      {"NONE", "ztdb: " + dir.File("NONE.zt") + ": no such file (-5 Can not open database)\n"},
      {"BAD", "ztdb: " + dir.File("BAD.zt") + ": not a database file (-2 Database READ error)\n"},
  };
  for (const Case& c : cases) {
    Outcome r = Schema({dir.File(c.file)});
    EXPECT_EQ(r.code, 1) << c.file;
    EXPECT_EQ(r.out, "") << c.file;
    EXPECT_EQ(r.err, c.err) << c.file;
  }
}

TEST(CliSchema, NeedsADatabaseAndExplainsItsColumns) {
  // Only a nonzero exit is required; the exact code and message are left open.
  EXPECT_NE(Schema({}).code, 0);
  Outcome help = Schema({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("list order field"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace zt
