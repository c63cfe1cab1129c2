// ztdb verify and ztdb rebuild --faulty: the exit codes, one line per fault
// naming the file and the record, and a faulty rebuild that mends the
// broken key and leaves every other file as it was, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>

#include <cstring>
#include <string>
#include <vector>

#include "base/Endian.h"
#include "core/Database.h"
#include "core/Dbtypes.h"
#include "database/Dbjournal.h"
#include "keys/Treeformat.h"
#include "test_util.h"
#include "ztdb_runner.h"

namespace zt {
namespace {

using test::ReadAll;
using test::WriteAll;
using test::Ztdb;

// DB: ID (long tree key), H (long hash key), status; records 1..5, the
// third deleted.
class CliVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    TztDatabase db;
    int32_t id = 0, h = 0;
    uint8_t status = 0;
    ASSERT_EQ(db.AddField(KIND_TREE, &id, TYPE_LONG, 1, "ID", ""), DB_OK);
    ASSERT_EQ(db.AddField(KIND_HASH, &h, TYPE_LONG, 1, "H", ""), DB_OK);
    ASSERT_EQ(db.AddField(KIND_NONE, &status, TYPE_REC_INFO, 1, "", ""), DB_OK);
    ASSERT_EQ(db.Create(path_), DB_OK);
    for (int32_t i = 1; i <= 5; ++i) {
      db.ClearRecord();
      id = 100 + i;
      h = i;
      ASSERT_EQ(db.AddRecord(), DB_OK);
    }
    db.SetCurrentRecord(3);
    ASSERT_EQ(db.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, 0), DB_OK);
    ASSERT_EQ(db.DeleteRecord(), DB_OK);
  }

  // Empties every link of the tree file that names record.
  void Unfile(uint32_t record) {
    std::vector<uint8_t> bytes = ReadAll(path_ + ".t01");
    for (size_t at = TreeNodeSize(4); at + TREE_LINK_SIZE <= bytes.size(); ++at) {
      if (Load32(bytes.data() + at + TREE_LINK_RECORD) == record &&
          Load32(bytes.data() + at + TREE_LINK_PREV) == 0 &&
          Load32(bytes.data() + at + TREE_LINK_NEXT) == 0) {
        Store32(bytes.data() + at + TREE_LINK_RECORD, 0);
        break;
      }
    }
    WriteAll(path_ + ".t01", bytes);
  }

  test::TempDir dir_;
  std::string path_ = dir_.File("DB");
};

TEST_F(CliVerify, CleanDatabaseExitsZero) {
  const auto r = Ztdb({"verify", path_});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("clean: 2 keys checked; 5 records, 4 live"), std::string::npos) << r.out;
}

TEST_F(CliVerify, DamagedKeyNamedThenRebuiltAlone) {
  Unfile(2);
  auto r = Ztdb({"verify", path_});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(path_ + ".t01: record 2: live record 2 is missing from the key"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("1 faults in key field 0 \"ID\""), std::string::npos) << r.out;

  const std::vector<std::string> others = {".h01", ".ztx", ".ztr", ".zt"};
  std::vector<std::vector<uint8_t>> before;
  for (const std::string& e : others) before.push_back(ReadAll(path_ + e));
  r = Ztdb({"rebuild", path_, "--faulty"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("before:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("after:\nclean:"), std::string::npos) << r.out;
  for (size_t i = 0; i < others.size(); ++i) {
    EXPECT_EQ(ReadAll(path_ + others[i]), before[i]) << others[i];
  }
  EXPECT_EQ(Ztdb({"verify", path_}).code, 0);
}

// A missing key file keeps the database from opening: it is named as a
// fault, and --faulty makes it again, the other key untouched.
TEST_F(CliVerify, MissingKeyFileNamedThenMadeAgain) {
  const std::vector<uint8_t> hash = ReadAll(path_ + ".h01");
  std::remove((path_ + ".t01").c_str());
  auto r = Ztdb({"verify", path_});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(path_ + ".t01: the key file is missing"), std::string::npos) << r.out;
  r = Ztdb({"rebuild", path_, "--faulty"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("after:\nclean:"), std::string::npos) << r.out;
  EXPECT_EQ(ReadAll(path_ + ".h01"), hash);
}

TEST_F(CliVerify, DeleteListAloneIsRebuiltAlone) {
  WriteAll(path_ + ".ztx", {});
  const std::vector<uint8_t> tree = ReadAll(path_ + ".t01");
  const auto r = Ztdb({"rebuild", path_, "--faulty"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("not in the delete list"), std::string::npos) << r.out;
  EXPECT_EQ(ReadAll(path_ + ".t01"), tree);
  EXPECT_EQ(ReadAll(path_ + ".ztx"), (std::vector<uint8_t>{3, 0, 0, 0}));
}

TEST_F(CliVerify, FaultsListedUpToTheLimit) {
  Unfile(1);
  Unfile(2);
  WriteAll(path_ + ".ztx", {});
  const auto r = Ztdb({"verify", path_, "--max-faults", "1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("... 2 more faults not shown"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("3 faults in key field 0 \"ID\", the delete list"), std::string::npos)
      << r.out;
  // Only the named key: the delete list is not looked at.
  EXPECT_NE(Ztdb({"verify", path_, "--key", "H"}).out.find("clean"), std::string::npos);
}

// A rebuild killed half way: verify puts the previous key file back first,
// as every open does, and then finds it clean.
TEST_F(CliVerify, UnfinishedRebuildUndoneBeforeTheCheck) {
  const std::vector<uint8_t> tree = ReadAll(path_ + ".t01");
  {
    RebuildGuard guard;
    ASSERT_EQ(guard.Lock(path_, path_ + ".ztr"), DB_OK);
    ASSERT_EQ(guard.BeginKey(path_ + ".t01", path_ + ".tmp"), DB_OK);
    WriteAll(path_ + ".tmp", tree);
    WriteAll(path_ + ".t01", {1, 2, 3});
  }
  const auto r = Ztdb({"verify", path_});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("undone"), std::string::npos) << r.err;
  EXPECT_EQ(ReadAll(path_ + ".t01"), tree);
  EXPECT_FALSE(test::Exists(path_ + ".rbj"));
}

// Records 101..105 went into the tree in ascending order: a path of five
// nodes under the root; record 3's link is emptied, as is the root's, and a
// rebuild frees its node and link (36 bytes) and its hash entry (16).
TEST_F(CliVerify, StatFiguresAsTextAndJson) {
  auto r = Ztdb({"stat", path_});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* line :
       {"key field 0 \"ID\": tree", "  entries\t4", "  emptied\t2", "  distinct values\t4",
        "  height\t6", "  rebuild frees about\t36 bytes", "key field 1 \"H\": hash",
        "  buckets\t100", "  empty buckets\t95", "about\t16 bytes", "delete list\t1 entries",
        "records\t5\nlive\t4\nfaults\t0"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  Unfile(2);
  r = Ztdb({"stat", path_, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* part :
       {"\"records\": 5, \"live\": 4, \"faults\": 1", "\"name\": \"ID\", \"kind\": \"tree\"",
        "\"entries\": 3", "\"height\": 6", "\"kind\": \"hash\"", "\"buckets\": 100"}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
  }
  EXPECT_EQ(Ztdb({"stat", dir_.File("NONE")}).code, 1);
}

TEST_F(CliVerify, CannotRunExitsTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  const Case cases[] = {
      {{"verify", dir_.File("NONE")}, "-5"},
      {{"verify", path_, "--key", "NOPE"}, "no field"},
      {{"rebuild", dir_.File("NONE"), "--faulty"}, "-5"},
  };
  for (const Case& c : cases) {
    const auto r = Ztdb(c.args);
    EXPECT_EQ(r.code, c.args[0] == "verify" ? 2 : 1) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  const auto mixed = Ztdb({"rebuild", path_, "--faulty", "--key", "ID"});
  EXPECT_EQ(mixed.code, 2);
  EXPECT_NE(mixed.err.find("give it alone"), std::string::npos) << mixed.err;
}

}  // namespace
}  // namespace zt
