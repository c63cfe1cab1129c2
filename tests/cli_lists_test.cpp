// ztdb on lists (create with a list field, add under a parent record, dump
// one list, update and delete entries), ztdb update, and how ztdb answers a
// command line it cannot read; run in-process on real databases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Database.h"
#include "core/Dbtypes.h"
#include "dbsrv_process.h"
#include "test_util.h"
#include "ztdb_runner.h"

namespace zt {
namespace {

using Outcome = test::ZtdbOutcome;
using test::Ztdb;

std::string Ok(const std::vector<std::string>& args, const std::string& input = "") {
  return test::ZtdbOk(args, input);
}

std::string ReadText(const std::string& path) {
  std::vector<uint8_t> b = test::ReadAll(path);
  return std::string(b.begin(), b.end());
}

// The error of a command that must fail with exit code 1.
std::string Fails(const std::vector<std::string>& args, const std::string& input = "") {
  Outcome r = Ztdb(args, input);
  EXPECT_EQ(r.code, 1) << args[0] << ": " << r.out;
  return r.err;
}

// CUST (ID unique tree key, NAME, CONTACTS list over CONT) and CONT (link,
// PRIO the order field, NAME a tree key, status), created by ztdb itself.
class ListsFromTheCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    Ok({"create", Cont(), "LINK:15:1", "PRIO:5:1", "NAME:4:15:1", ":3:1"});
    Ok({"create", Cust(), "ID:5:1:0x81", "NAME:4:15", "CONTACTS:13:1:3:CONT:1:1", ":12:1"});
    Ok({"add", Cust()}, "17\tAcme\t0,0,0\n42\tBolt\t0,0,0\n");
  }
  std::string Cust() const { return dir.File("CUST"); }
  std::string Cont() const { return dir.File("CONT"); }
  std::string AddUnder(const std::string& record, const std::string& lines) {
    return Ok({"add", Cont(), "--parent", Cust(), "--list", "CONTACTS", "--record", record},
              lines);
  }
  std::string List(const std::string& record, bool reverse = false) {
    std::vector<std::string> args = {"dump", Cust(), "--list", "CONTACTS", "--record", record};
    if (reverse) args.push_back("--reverse");
    return Ok(args);
  }
  test::TempDir dir;
};

// Each dump line: record, link (20 bytes in hex), PRIO, NAME, status.
std::vector<std::string> Names(const std::string& dump) {
  std::vector<std::string> names;
  size_t at = dump.find('\n') + 1;
  while (at < dump.size()) {
    const size_t end = dump.find('\n', at);
    std::string line = dump.substr(at, end - at);
    size_t tab = 0;
    for (int i = 0; i < 3; ++i) tab = line.find('\t', tab) + 1;
    names.push_back(line.substr(tab, line.find('\t', tab) - tab));
    at = end + 1;
  }
  return names;
}

TEST_F(ListsFromTheCommandLine, AddListUpdateDelete) {
  EXPECT_EQ(AddUnder("1", "5\tAnn\n9\tBea\n7\tCy\n"), "1\n2\n3\n");
  EXPECT_EQ(AddUnder("2", "1\tDan\n"), "4\n");
  // Descending order of PRIO, whatever the order added; lists stay apart.
  EXPECT_EQ(Names(List("1")), (std::vector<std::string>{"Bea", "Cy", "Ann"}));
  EXPECT_EQ(Names(List("1", true)), (std::vector<std::string>{"Ann", "Cy", "Bea"}));
  EXPECT_EQ(Names(List("2")), (std::vector<std::string>{"Dan"}));
  // A dump of a list adds back under another parent record as it is.
  EXPECT_EQ(AddUnder("2", List("1")), "5\n6\n7\n");
  EXPECT_EQ(Names(List("2")), (std::vector<std::string>{"Bea", "Cy", "Ann", "Dan"}));

  // A new order value moves the entry to its place.
  const std::vector<std::string> bind = {"--parent", Cust(), "--list", "CONTACTS"};
  std::vector<std::string> update = {"update", Cont(), "1", "PRIO=10", "NAME=Anna"};
  update.insert(update.end(), bind.begin(), bind.end());
  Ok(update);
  EXPECT_EQ(Names(List("1")), (std::vector<std::string>{"Anna", "Bea", "Cy"}));
  std::vector<std::string> del = {"delete", Cont(), "2"};
  del.insert(del.end(), bind.begin(), bind.end());
  Ok(del);
  EXPECT_EQ(Names(List("1")), (std::vector<std::string>{"Anna", "Cy"}));
  EXPECT_NE(Fails(del).find("-7 "), std::string::npos);
  EXPECT_EQ(Names(List("2")).size(), 4u);
  EXPECT_EQ(Ok({"count", Cont()}), "slots\t7\nlive\t6\n");
}

// A dump of parents added again gives new parents with empty lists: the
// anchors in the input name the old parents' entries.
TEST_F(ListsFromTheCommandLine, AddedParentsStartWithEmptyLists) {
  AddUnder("1", "5\tAnn\n");
  const std::string dump = Ok({"dump", Cust()});
  ASSERT_NE(dump.find("\t1,1,1\t"), std::string::npos) << dump;
  Ok({"delete", Cust(), "1"});
  const std::string added = Ok({"add", Cust()}, "99\tCopy\t1,1,1\n");
  EXPECT_NE(Ok({"dump", Cust()}).find("99\tCopy\t0,0,0\t"), std::string::npos);
  EXPECT_TRUE(Names(List(added.substr(0, added.find('\n')))).empty());
}

TEST_F(ListsFromTheCommandLine, RefusalsNameWhatToDo) {
  AddUnder("1", "5\tAnn\n");
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"add", Cont()}, "--parent PARENT --list FIELD --record N"},
      {{"dump", Cont()}, "ztdb dump PARENT --list FIELD --record N"},
      {{"find", Cont(), "--key", "NAME", "Ann"}, "ztdb dump PARENT --list FIELD --record N"},
      {{"delete", Cont(), "1"}, "--parent PARENT --list FIELD"},
      {{"update", Cont(), "1", "PRIO=3"}, "--parent PARENT --list FIELD"},
      {{"dump", Cust(), "--key", "CONTACTS"}, "--list CONTACTS --record N"},
      {{"find", Cust(), "--key", "CONTACTS", "1"}, "--list FIELD --record N"},
      {{"dump", Cust(), "--list", "NAME", "--record", "1"}, "-19 "},
      {{"dump", Cust(), "--list", "CONTACTS", "--record", "3"}, "parent record 3"},
      {{"add", Cust(), "--parent", Cust(), "--list", "CONTACTS", "--record", "1"}, "not " },
      {{"delete", Cont(), "1", "--parent", Cust(), "--list", "NAME"}, "is not a list field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const std::string err = Fails(c.args, "1\tX\n");
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
  EXPECT_EQ(Names(List("1")), (std::vector<std::string>{"Ann"}));
}

// A catalogue written by another program may name no end for new entries:
// the command says so before it reads a line.
TEST_F(ListsFromTheCommandLine, AListFieldWithoutAnEndIsRefusedUpFront) {
  int32_t id = 0;
  uint8_t anchor[LIST_SIZE] = {};
  uint8_t status = 0;
  TztDatabase old;
  ASSERT_EQ(old.AddField(KIND_NONE, &id, TYPE_LONG, 1, "ID", ""), DB_OK);
  ASSERT_EQ(old.AddField(KIND_LIST, anchor, TYPE_LIST, 1, "KIDS", Cont()), DB_OK);
  ASSERT_EQ(old.AddField(KIND_NONE, &status, TYPE_REC_INFO, 1, "", ""), DB_OK);
  ASSERT_EQ(old.SetListInfo(1, 0, 0), DB_OK);
  ASSERT_EQ(old.Create(dir.File("OLD")), DB_OK);
  old.Close();
  Ok({"add", dir.File("OLD")}, "1\t0,0,0\n");
  const std::string err =
      Fails({"add", Cont(), "--parent", dir.File("OLD"), "--list", "KIDS", "--record", "1"},
            "5\tAnn\n");
  EXPECT_EQ(err.rfind("ztdb: -44 ", 0), 0u) << err;
  EXPECT_EQ(Ok({"count", Cont()}), "slots\t0\nlive\t0\n");
}

TEST_F(ListsFromTheCommandLine, CreateRefusesKindsTheTypeCannotCarry) {
  for (const char* field : {"K:13:1:2", "K:13:1:3", "K:5:1:3:CONT", "K:13:1:3:CONT:3"}) {
    Outcome r = Ztdb({"create", dir.File("BAD"), field, ":3:1"});
    EXPECT_EQ(r.code, 1) << field;
  }
  EXPECT_EQ(Ztdb({"path", dir.File("BAD")}).out, dir.File("BAD") + "\n");
}

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    Ok({"create", Db(), "ID:5:1:0x81", "NAME:4:15:2", "AMOUNT:22:1", ":3:1"});
    Ok({"add", Db()}, "17\tAnn\t1\n42\tBob\t2\n");
  }
  std::string Db() const { return dir.File("ORDERS"); }
  test::TempDir dir;
};

TEST_F(Update, ChangesFieldsAndKeepsTheKeysInStep) {
  Ok({"update", Db(), "1", "ID=5", "NAME=Cy", "--log", dir.File("u.log")});
  EXPECT_EQ(Ok({"dump", Db(), "--key", "ID"}),
            "#rec\tID\tNAME\tAMOUNT\t\n1\t5\tCy\t1\t0\n2\t42\tBob\t2\t0\n");
  EXPECT_EQ(Ok({"find", Db(), "--key", "NAME", "Cy"}), "#rec\tID\tNAME\tAMOUNT\t\n1\t5\tCy\t1\t0\n");
  EXPECT_EQ(Ok({"find", Db(), "--key", "NAME", "Ann"}), "#rec\tID\tNAME\tAMOUNT\t\n");
  // The key line names the record by its old key; then what changed.
  EXPECT_EQ(ReadText(dir.File("u.log")), ":ORDERS\r\n?05ID=17\r\n#05ID=5\r\n#04NAME=Cy\r\n");
  // Its own unique value is no duplicate; another record's is.
  Ok({"update", Db(), "1", "ID=5", "AMOUNT=3"});
  EXPECT_NE(Fails({"update", Db(), "1", "ID=42"}).find("-34 "), std::string::npos);
}

TEST_F(Update, Refusals) {
  Ok({"delete", Db(), "2"});
  // An assignment that cannot be read is a usage error (2).
  struct Case {
    std::vector<std::string> args;
    const char* says;
    int code;
  } cases[] = {
      {{"update", Db(), "9", "ID=1"}, "-11 ", 1},
      {{"update", Db(), "2", "ID=1"}, "-7 ", 1},
      {{"update", Db(), "1", "ID"}, "is not FIELD=VALUE", 2},
      {{"update", Db(), "1", "NOPE=1"}, "no field", 2},
      {{"update", Db(), "1", "ID=x"}, "field 0 \"ID\"", 2},
      {{"update", Db(), "1", "3=1"}, "kept by the engine", 2},
      {{"update", Db(), "1", "ID=3", "--log", ""}, "-5 ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2] + " " + c.args[3]);
    const Outcome r = Ztdb(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(Ok({"dump", Db()}), "#rec\tID\tNAME\tAMOUNT\t\n1\t17\tAnn\t1\t0\n");
}

TEST(CommandLine, UsageErrorsExitTwoWithTheUsageLine) {
  test::TempDir dir;
  const std::vector<std::vector<std::string>> misuse = {
      {"nosuch"},
      {},
      {"dump"},
      {"dump", dir.File("X"), "--nosuch"},
      {"update", dir.File("X"), "1"},
      {"dump", dir.File("X"), "--wait", "soon"},
  };
  for (const auto& args : misuse) {
    Outcome r = Ztdb(args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("Usage: "), std::string::npos) << r.err;
  }
  EXPECT_NE(Ztdb({"dump", dir.File("X")}).err.find("-5 "), std::string::npos);
  EXPECT_EQ(Ztdb({"dump", dir.File("X")}).code, 1);
  EXPECT_EQ(Ztdb({"update", "--help"}).code, 0);
  const Outcome version = Ztdb({"--version"});
  EXPECT_EQ(version.code, 0) << version.err;
  EXPECT_EQ(version.out.rfind("ztdb ", 0), 0u) << version.out;
}

TEST(CommandLine, CreateRefusesAFolderForAName) {
  test::TempDir dir;
  Outcome r = Ztdb({"create", dir.File("") + "/", "ID:5:1", ":3:1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("ztdb: -42 ", 0), 0u) << r.err;
  EXPECT_EQ(Ztdb({"path", dir.File("") + "/"}).out.find(".zt"), std::string::npos);
}

// update goes through the server's UpdateRecord; lists on a server are
// refused with -50 and a reason.
TEST(UpdateRemote, ChangesTheRecordOnTheServer) {
  test::TempDir root;
  test::DbsrvProcess server(root.path());
  ASSERT_NE(server.port(), 0) << server.StartFailure();
  Ok({"create", root.File("K"), "ID:5:1:0x81", "NAME:4:8", "KIDS:13:1:3:C", ":3:1"});
  Ok({"create", root.File("C"), "LINK:15:1", "N:5:1", ":3:1"});
  const std::string db = server.Address("K");
  Ok({"add", db}, "1\ta\t0,0,0\n2\tb\t0,0,0\n");
  Ok({"update", db, "2", "NAME=z", "ID=3"});
  EXPECT_NE(Fails({"update", db, "2", "ID=1"}).find("-34 "), std::string::npos);
  EXPECT_EQ(Ok({"dump", root.File("K"), "--key", "ID"}),
            "#rec\tID\tNAME\tKIDS\t\n1\t1\ta\t0,0,0\t0\n2\t3\tz\t0,0,0\t0\n");
  const std::string err =
      Fails({"dump", db, "--list", "KIDS", "--record", "1"});
  EXPECT_EQ(err.rfind("ztdb: -50 ", 0), 0u) << err;
}

}  // namespace
}  // namespace zt
