// ztdb create, add, dump, find, count and delete, run in-process on real
// databases in temporary folders.
#include <iostream>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/Database.h"
#include "core/Dbmain.h"
#include "Openeddatabase.h"
#include "core/Dbtypes.h"
#include "keys/Dbtree.h"
#include "Ztdb.h"
#include "ztdb_runner.h"
#include "held_elsewhere.h"
#include "test_util.h"

namespace zt {
namespace {

using test::TempDir;

using Outcome = test::ZtdbOutcome;
using test::Ztdb;

std::string Ok(const std::vector<std::string>& args, const std::string& input = "") {
  return test::ZtdbOk(args, input);
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The first column of every line but the header: the record numbers.
std::vector<int> Records(const std::string& dump) {
  std::vector<int> records;
  std::istringstream lines(dump);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line.rfind("#rec", 0), 0u) << dump;
  while (std::getline(lines, line)) records.push_back(std::stoi(line.substr(0, line.find('\t'))));
  return records;
}

// A field of every type but the list link as the first field (which would
// make a list database). L and IS are tree keys, T (skipping null values) and
// IW hash keys; R3 is a status byte, LIST a list anchor and LINK a list link,
// each here as a plain field; the status field is of type 12 and unnamed.
const std::vector<std::string> kAllTypes = {
    "B:0:3",     "U16:1:2", "U32:2:1",   "T:4:12:0x402", "L:5:1:1",    "S:6:1",     "LT:7:1",
    "ST:8:1",    "LR:9:1",  "SR:10:1",   "D:11:1",       "R3:3:1",     "LIST:13:1", "TM:14:1",
    "LINK:15:1", "LD:16:1", "BY:17:2",   "DT:18:1",      "IS:19:10:1", "U64:20:1",  "I64:21:1",
    "DBL:22:2",  "W:23:8",  "IW:24:8:2", ":12:1"};
constexpr char kAllHeader[] =
    "#rec\tB\tU16\tU32\tT\tL\tS\tLT\tST\tLR\tSR\tD\tR3\tLIST\tTM\tLINK\tLD\tBY\tDT\tIS\tU64\t"
    "I64\tDBL\tW\tIW\t\n";

// Values of every field but the status field, in the forms dump prints:
// extremes, escapes, text beyond ASCII (a surrogate pair in W) and special
// doubles.
constexpr char kRowA[] =
    "a0ff01\t1,65535\t4294967295\ttab\\there\\n\t-2147483648\t-32768\t-7\t8\t9\t-10\t"
    "31/12/1999 23:59:58\t254\t1,2,3\t29/02/2024\t1,2,3,4,5\t-16\t00ff\t01/01/0001 00:00:00\t"
    "MiXeD\t18446744073709551615\t-9223372036854775808\t0.1,-inf\tgr\xC3\xBC\xC3\x9F "
    "\xF0\x9F\x98\x80\t\xC3\x84pfel";
constexpr char kRowB[] =
    "000000\t0,0\t0\t\t5\t0\t0\t0\t0\t0\t00/01/0000 00:00:00\t0\t0,0,0\t00/01/0000\t0,0,0,0,0\t"
    "0\t0000\t00/01/0000 00:00:00\tmixed\t0\t0\tnan,1e-300\t\\\\x\tapfel";
constexpr char kRowC[] =
    "ffffff\t7,7\t7\tseven\t7\t7\t7\t7\t7\t7\t07/07/2007 07:07:07\t7\t7,7,7\t07/07/2007\t"
    "7,7,7,7,7\t7\t0707\t07/07/2007 07:07:07\tseven\t7\t7\t7,7\tseven\tseven";

TEST(CliRecords, EveryTypeRoundTripsThroughAddAndDump) {
  TempDir dir;
  const std::string all = dir.File("ALL"), copy = dir.File("COPY");
  Ok(Concat({"create", all}, kAllTypes));
  // The status field left out; a CR LF line end as from a Windows file.
  EXPECT_EQ(Ok({"add", all}, std::string(kRowA) + "\n" + kRowB + "\r\n"), "1\n2\n");
  const std::string dump = Ok({"dump", all});
  EXPECT_EQ(dump, std::string(kAllHeader) + "1\t" + kRowA + "\t0/1\n2\t" + kRowB + "\t0/2\n");

  // A dump is taken back as it is.
  Ok(Concat({"create", copy}, kAllTypes));
  EXPECT_EQ(Ok({"add", copy}, dump), "1\n2\n");
  EXPECT_EQ(Ok({"dump", copy}), dump);
  EXPECT_EQ(Ok({"count", copy}), "slots\t2\nlive\t2\n");
}

// CSV and JSON carry the cells of the TSV form: quotes where RFC 4180 wants
// them, JSON strings escaped, bytes that are not UTF-8 kept as characters,
// unnamed fields keyed by index.
TEST(CliRecords, CsvAndJsonCarryTheCellsOfTheDump) {
  TempDir dir;
  const std::string db = dir.File("Q"), copy = dir.File("COPY");
  Ok({"create", db, "NAME:string:16:1", ":recinfo:1"});
  Ok({"add", db}, "a,b\nsay \"hi\"\ntab\\there\n\xff\xc3\xa4\n");
  EXPECT_EQ(Ok({"dump", db, "--format", "csv"}),
            "#rec,NAME,\r\n1,\"a,b\",0\r\n2,\"say \"\"hi\"\"\",0\r\n3,tab\\there,0\r\n"
            "4,\xff\xc3\xa4,0\r\n");
  EXPECT_EQ(Ok({"dump", db, "--format", "json", "--key", "NAME", "--reverse"}),
            "[\n{\"#rec\": 4, \"NAME\": \"\\u00ff\xc3\xa4\", \"#1\": \"0\"},\n"
            "{\"#rec\": 3, \"NAME\": \"tab\\\\there\", \"#1\": \"0\"},\n"
            "{\"#rec\": 2, \"NAME\": \"say \\\"hi\\\"\", \"#1\": \"0\"},\n"
            "{\"#rec\": 1, \"NAME\": \"a,b\", \"#1\": \"0\"}\n]\n");
  EXPECT_EQ(Ok({"find", db, "--key", "NAME", "--format", "json", "nothing"}), "[\n]\n");
  EXPECT_EQ(Ok({"find", db, "--key", "NAME", "--format", "csv", "a,b"}),
            "#rec,NAME,\r\n1,\"a,b\",0\r\n");
  // load reads the CSV dump back to the same records.
  Ok({"create", copy, "NAME:string:16:1", ":recinfo:1"});
  Ok({"load", copy, "--format", "csv", "--quiet"}, Ok({"dump", db, "--format", "csv"}));
  EXPECT_EQ(Ok({"dump", copy}), Ok({"dump", db}));
}

// Every type, parsed by Python's csv and json modules, gives the cells of
// the TSV dump.
TEST(CliRecords, EveryTypeParsesToTheSameCellsInEveryFormat) {
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3 here";
  TempDir dir;
  const std::string all = dir.File("ALL");
  Ok(Concat({"create", all}, kAllTypes));
  Ok({"add", all}, std::string(kRowA) + "\n" + kRowB + "\n" + kRowC + "\n");
  for (const char* format : {"tsv", "csv", "json"}) {
    const std::string text = Ok({"dump", all, "--format", format});
    test::WriteAll(dir.File(format), std::vector<uint8_t>(text.begin(), text.end()));
  }
  const std::string script =
      "import csv, json, sys\n"
      "d = sys.argv[1]\n"
      "tsv = [l.split('\\t') for l in open(d + '/tsv', encoding='latin-1').read().split('\\n')[:-1]]\n"
      "rows = list(csv.reader(open(d + '/csv', newline='', encoding='latin-1')))\n"
      "assert rows == tsv, (rows, tsv)\n"
      "objs = json.load(open(d + '/json', encoding='utf-8'))\n"
      "names = ['#%d' % (i - 1) if n == '' else n for i, n in enumerate(tsv[0])]\n"
      "cells = [[str(o[k]) for k in names] for o in objs]\n"
      "want = [[c.encode('latin-1').decode('utf-8') for c in r] for r in tsv[1:]]\n"
      "assert cells == want, (cells, want)\n";
  test::WriteAll(dir.File("check.py"), std::vector<uint8_t>(script.begin(), script.end()));
  EXPECT_EQ(std::system(("python3 " + dir.File("check.py") + " " + dir.path()).c_str()), 0);
}

// ID (tree key) and NAME, with IDs on both sides of 0 and a duplicate.
class CliKeyOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    Ok({"create", db, "ID:5:1:1", "CODE:4:8:2", ":3:1"});
    ASSERT_EQ(Ok({"add", db}, "-5\ta\n3\tb\n-100\ta\n0\tc\n42\td\n3\ta\n"), "1\n2\n3\n4\n5\n6\n");
  }
  TempDir dir;
  const std::string db = dir.File("N");
};

TEST_F(CliKeyOrder, DumpFollowsTheTreeKeyBothWays) {
  EXPECT_EQ(Records(Ok({"dump", db})), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Records(Ok({"dump", db, "--reverse"})), (std::vector<int>{6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(Records(Ok({"dump", db, "--key", "ID"})), (std::vector<int>{3, 1, 4, 2, 6, 5}));
  EXPECT_EQ(Records(Ok({"dump", db, "--key", "0", "--reverse"})),
            (std::vector<int>{5, 6, 2, 4, 1, 3}));
  EXPECT_EQ(
      Ok({"dump", db, "--key", "ID"}).rfind("#rec\tID\tCODE\t\n3\t-100\ta\t0\n1\t-5\ta\t0\n", 0),
      0u);
}

TEST_F(CliKeyOrder, FindWithEachOperator) {
  struct Case {
    const char* key;
    const char* op;
    const char* value;
    std::vector<int> records;
  } cases[] = {
      {"ID", "equal", "3", {2, 6}},  // the duplicates, not the greater keys after them
      {"ID", "equal", "-5", {1}},
      {"ID", "equal", "4", {}},
      {"ID", "greater", "3", {5}},
      {"ID", "greater", "-200", {3, 1, 4, 2, 6, 5}},
      {"ID", "greater", "42", {}},
      {"ID", "greater-equal", "3", {2, 6, 5}},
      {"ID", "greater-equal", "-5", {1, 4, 2, 6, 5}},
      {"ID", "less", "4", {6, 2, 4, 1, 3}},  // both records of 3
      {"ID", "less", "3", {4, 1, 3}},
      {"ID", "less", "-100", {}},
      {"ID", "less-equal", "3", {6, 2, 4, 1, 3}},
      {"ID", "less-equal", "50", {5, 6, 2, 4, 1, 3}},
      {"CODE", "equal", "a", {1, 3, 6}},
      {"1", "equal", "d", {5}},
      {"CODE", "equal", "z", {}},
  };
  for (const Case& c : cases) {
    Outcome r = Ztdb({"find", db, "--key", c.key, "--op", c.op, "--", c.value});
    EXPECT_EQ(r.code, 0) << c.key << " " << c.op << " " << c.value << ": " << r.err;
    EXPECT_EQ(Records(r.out), c.records) << c.key << " " << c.op << " " << c.value;
  }
  EXPECT_EQ(Ok({"find", db, "--key", "CODE", "d"}), "#rec\tID\tCODE\t\n5\t42\td\t0\n");
}

// A delete killed after its mark (record 1 keeps its key entry) and a node
// of the key that links to itself: dump and find show right records only,
// and the dump ends with the key's status instead of running on.
TEST_F(CliKeyOrder, DumpAndFindOverDamagedKeysShowRightRecordsAndEnd) {
  {
    cli::OpenedDatabase session;
    std::ostringstream notes;
    ASSERT_EQ(session.Open(db, false, notes), DB_OK);
    TztDatabase& d = session.db();
    ASSERT_EQ(d.ReadRecord(1, 0), DB_OK);
    d.MarkDeletedImage(d.RecordBuffer.get());
    ASSERT_EQ(d.WriteField(1, d.StatusField()), DB_OK);
    TztDatabaseField* id = d.Fields[0].get();
    *reinterpret_cast<int32_t*>(id->Value) = 3;
    TreeNode node;
    ASSERT_EQ(FindKey(&d, id, &node), DB_OK);
    id->CursorState = AT_NODE;
    id->Position = id->CurrentNode;
    node.right = static_cast<uint32_t>(id->Position);
    ASSERT_EQ(WriteNode(&d, id, node), DB_OK);
  }
  Outcome dump = Ztdb({"dump", db, "--key", "ID"});
  EXPECT_EQ(dump.code, 1);
  EXPECT_NE(dump.err.find("-21"), std::string::npos) << dump.err;
  EXPECT_EQ(Records(dump.out), (std::vector<int>{3, 4, 2, 6}));
  // Backwards the walk meets the loop on its way down to the last key.
  Outcome reverse = Ztdb({"dump", db, "--key", "ID", "--reverse"});
  EXPECT_EQ(reverse.code, 1);
  EXPECT_EQ(Records(reverse.out), std::vector<int>{});
  EXPECT_EQ(Records(Ok({"find", db, "--key", "ID", "--", "-5"})), std::vector<int>{});
  EXPECT_EQ(Records(Ok({"find", db, "--key", "ID", "3"})), (std::vector<int>{2, 6}));
}

TEST_F(CliKeyOrder, RefusesWhatAKeyCannotDo) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"dump", db, "--key", "CODE"},
       "hash key, which keeps no order; look its values up with `ztdb find`"},
      {{"dump", db, "--key", "2"}, "-19 Not a key field: field 2 is not a tree key"},
      {{"dump", db, "--key", "3"}, "no field \"3\": give a field name or an index 0..2"},
      {{"dump", db, "--key", ""}, "no field \"\""},
      {{"find", db, "--key", "CODE", "--op", "less", "a"}, "finds equal values only"},
      {{"find", db, "--key", "2", "0"}, "-19 Not a key field: field 2 is neither"},
      {{"find", db, "--key", "ID", "x"}, "VALUE for field 0 \"ID\": value \"x\" is not a number"},
      {{"find", db, "--key", "CODE", "toolongtext"}, "text too long"},
  };
  for (const Case& c : cases) {
    Outcome r = Ztdb(c.args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_NE(Ztdb({"find", db, "--key", "ID", "--op", "near", "1"}).code, 0);
  EXPECT_NE(Ztdb({"find", db, "1"}).code, 0);  // --key is required
}

TEST(CliRecords, DeleteFreesTheSlotForTheNextAdd) {
  TempDir dir;
  const std::string db = dir.File("ALL");
  Ok(Concat({"create", db}, kAllTypes));
  Ok({"add", db}, std::string(kRowA) + "\n" + kRowB + "\n" + kRowC + "\n");

  Ok({"delete", db, "1"});
  EXPECT_EQ(Ok({"count", db}), "slots\t3\nlive\t2\n");
  EXPECT_EQ(Records(Ok({"dump", db})), (std::vector<int>{2, 3}));
  const std::string deleted = Ok({"dump", db, "--deleted"});
  EXPECT_NE(deleted.find(std::string("\n1\t") + kRowA + "\t1/1\n"), std::string::npos) << deleted;
  // Gone from every key.
  EXPECT_EQ(Records(Ok({"find", db, "--key", "L", "--", "-2147483648"})), std::vector<int>{});
  EXPECT_EQ(Records(Ok({"find", db, "--key", "T", "tab\\there\\n"})), std::vector<int>{});
  EXPECT_EQ(Records(Ok({"find", db, "--key", "IS", "mixed"})), std::vector<int>{2});
  EXPECT_EQ(Records(Ok({"find", db, "--key", "IW", "\xC3\x84pfel"})), std::vector<int>{});
  EXPECT_EQ(Records(Ok({"dump", db, "--key", "L"})), (std::vector<int>{2, 3}));

  // A second delete of the same record, and records that do not exist.
  struct Case {
    const char* record;
    const char* err;
  } refusals[] = {
      {"1", "-7 Record has been Deleted: record 1\n"},
      {"4", "-11 No such record: record 4\n"},
      {"0", "record number 0 is reserved: records start at 1\nUsage: "},
      {"x", "record number \"x\" is not a decimal number\nUsage: "},
  };
  for (const Case& c : refusals) {
    Outcome r = Ztdb({"delete", db, c.record});
    // A record number that is none is a usage error.
    EXPECT_EQ(r.code, std::string(c.err).find("Usage") == std::string::npos ? 1 : 2) << c.record;
    EXPECT_EQ(r.err.substr(0, 6 + std::string(c.err).size()), "ztdb: " + std::string(c.err));
  }

  // Record 2 has an empty T, which its key skips: nothing to remove there.
  Ok({"delete", db, "2"});
  EXPECT_EQ(Ok({"count", db}), "slots\t3\nlive\t1\n");
  // The last slot deleted is reused first; the keys know the new values.
  EXPECT_EQ(Ok({"add", db}, std::string(kRowA) + "\n" + kRowA + "\n" + kRowA + "\n"), "2\n1\n4\n");
  EXPECT_EQ(Records(Ok({"find", db, "--key", "IS", "mixed"})), (std::vector<int>{2, 1, 4}));
  EXPECT_EQ(Records(Ok({"find", db, "--key", "T", "seven"})), std::vector<int>{3});
  EXPECT_EQ(Ok({"count", db}), "slots\t4\nlive\t4\n");
  // Serial numbers are never reused.
  EXPECT_NE(Ok({"dump", db}).find("\n2\t" + std::string(kRowA) + "\t0/4\n"), std::string::npos);
}

// A key index out of step with the records (here made empty again) never
// filed the record; a delete list that lost the end of a write holds a
// partial entry. Neither stops a delete.
TEST(CliRecords, DeleteCopesWithKeysThatNeverFiledTheRecord) {
  for (const char* emptied : {".t01", ".h01", ".ztx"}) {
    TempDir dir;
    const std::string db = dir.File("K");
    Ok({"create", db, "ID:5:1:1", "CODE:4:8:2", ":3:1"});
    Ok({"add", db}, "1\ta\n2\tb\n");
    test::WriteAll(db + emptied, std::string(emptied) == ".ztx" ? std::vector<uint8_t>{9, 9}
                                                                : std::vector<uint8_t>{});
    Ok({"delete", db, "1"});
    EXPECT_EQ(test::ReadAll(db + ".ztx"), (std::vector<uint8_t>{1, 0, 0, 0})) << emptied;
    EXPECT_EQ(Ok({"add", db}, "3\tc\n"), "1\n") << emptied;
  }
}

TEST(CliRecords, DeleteOfARecordLockedElsewhereGivesMinus4) {
  TempDir dir;
  const std::string db = dir.File("K");
  Ok({"create", db, "ID:5:1:1", ":3:1"});  // records of 5 bytes
  Ok({"add", db}, "1\n2\n");
  {
    auto holder = test::HoldByteLock(db + ".ztr", 2 * 5 - 1);  // record 1's lock byte
    ASSERT_EQ(holder->status(), 0);
    const auto start = std::chrono::steady_clock::now();
    Outcome r = Ztdb({"delete", db, "1", "--wait", "300"});
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "ztdb: -4 Database record locked: record 1\n");
    EXPECT_EQ(Ztdb({"dump", db, "--wait", "0"}).err, "ztdb: -4 Database record locked\n");
    Ok({"delete", db, "2"});  // another record is free
  }
  Ok({"delete", db, "1"});
  EXPECT_EQ(Ok({"count", db}), "slots\t2\nlive\t0\n");
}

TEST(CliRecords, AddStopsAtALineAKeyRefuses) {
  struct Case {
    const char* line;
    const char* err;
  } cases[] = {
      {"1\ty", "line 2: -34 Record key data MUST be unique\n"},  // tree
      {"2\tx", "line 2: -34 Record key data MUST be unique\n"},  // hash
      {"0\ty", "line 2: -33 Record contains NULL data key data\n"},
      {"2\t", "line 2: -33 Record contains NULL data key data\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string db = dir.File("K");
    Ok({"create", db, "U:5:1:0x181", "H:4:8:0x182", ":3:1"});
    Outcome r = Ztdb({"add", db}, std::string("1\tx\n") + c.line + "\n3\tz\n");
    EXPECT_EQ(r.code, 1) << c.line;
    EXPECT_EQ(r.out, "1\n") << c.line;
    EXPECT_EQ(r.err, "ztdb: " + std::string(c.err)) << c.line;
    // Nothing of the refused line was written, not even a slot.
    EXPECT_EQ(Ok({"count", db}), "slots\t1\nlive\t1\n") << c.line;
    EXPECT_EQ(Ok({"add", db}, "3\tz\n"), "2\n") << c.line;
  }
}

TEST(CliRecords, AddStopsAtABadLine) {
  const std::string good = "1\tx\t0\n";
  struct Case {
    std::string input;
    const char* err;
  } cases[] = {
      {good + "2\n", "line 2: expected 3 values (or 2 without the status field), got 1\n"},
      {good + "2\ty\t0\t0\n", "line 2: expected 3 values (or 2 without the status field), got 4\n"},
      {good + "\n", "line 2: expected 3 values (or 2 without the status field), got 1\n"},
      {good + "two\ty\n", "line 2: field 0 \"N\": value \"two\" is not a number\n"},
      {good + "2\ty\t256\n",
       "line 2: field 2: status 256 is out of range 0..255 (expected a number)\n"},
      {good + "2\tlonger than 8\n",
       "line 2: field 1 \"T\": text too long: 13 bytes, the field holds at most 7\n"},
      {good + "2\ta\\qb\n", "line 2: field 1 \"T\": unknown escape \\q\n"},
      {"#rec\tN\tT\t\n1\t1\tx\t0\nx\t2\ty\t0\n",
       "line 3: record number \"x\" is not a decimal number\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string db = dir.File("K");
    Ok({"create", db, "N:5:1", "T:4:8", ":3:1"});
    Outcome r = Ztdb({"add", db}, c.input);
    EXPECT_EQ(r.code, 1) << c.input;
    EXPECT_EQ(r.out, "1\n") << c.input;
    EXPECT_EQ(r.err, "ztdb: " + std::string(c.err)) << c.input;
    EXPECT_EQ(Ok({"count", db}), "slots\t1\nlive\t1\n") << c.input;
  }
}

// A slot that AddRecord took for values it then refused (as when another
// process files the value between the check and the add) is given back: a
// fresh slot does not stay behind as a blank record, a reused one does not
// bring its deleted record back.
TEST(CliRecords, ARefusedAddTakesNoSlot) {
  TempDir dir;
  const std::string db = dir.File("K");
  Ok({"create", db, "U:5:1:0x81", ":3:1"});
  Ok({"add", db}, "1\n2\n");
  Ok({"delete", db, "2"});
  const auto refuse = [&] {
    cli::OpenedDatabase session;
    ASSERT_EQ(session.Open(db, false, std::cerr), DB_OK);
    TztDatabase& d = session.db();
    d.ClearRecord();
    d.Fields[0]->Value[0] = 1;  // U = 1, which record 1 holds
    ASSERT_EQ(d.AddRecord(), DB_DUPLICATE_KEY);
    EXPECT_EQ(d.CurrentRecord, 0);
  };
  refuse();  // the deleted slot stays listed
  EXPECT_EQ(Records(Ok({"dump", db})), std::vector<int>{1});
  EXPECT_EQ(Ok({"count", db}), "slots\t2\nlive\t1\n");
  EXPECT_EQ(Ok({"add", db}, "5\n"), "2\n");
  refuse();  // no slot is appended
  EXPECT_EQ(Records(Ok({"dump", db})), (std::vector<int>{1, 2}));
  EXPECT_EQ(Ok({"count", db}), "slots\t2\nlive\t2\n");
  EXPECT_EQ(Ok({"add", db}, "6\n7\n"), "3\n4\n");
}

TEST(CliRecords, CreateKeepsExistingDatabasesUnlessForced) {
  TempDir dir;
  const std::string db = dir.File("K");
  Ok({"create", db, "N:5:1:1", ":3:1"});
  Ok({"add", db}, "1\n");
  Outcome r = Ztdb({"create", db, "X:4:9", ":3:1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ztdb: " + db + ".zt: the database exists already (-5 Can not open database)\n"
                   "ztdb: give --force to delete it and create a new one\n");
  EXPECT_EQ(Ok({"dump", db}), "#rec\tN\t\n1\t1\t0\n");

  Ok({"create", db, "X:4:9", ":12:1", "--force"});
  EXPECT_EQ(Ok({"dump", db}), "#rec\tX\t\n");
  EXPECT_FALSE(test::Exists(db + ".t01"));  // the old key's file went too
}

TEST(CliRecords, CreateRefusesBadCataloguesAndTouchesNothing) {
  struct Case {
    std::vector<std::string> fields;
    const char* name;
    const char* err;
  } cases[] = {
      {{"N:5:1"}, "K", "the last field must be the status field (type 3 or 12), not type 5\n"},
      {{"N:5", ":3:1"}, "K", "field \"N:5\": expected name:type:count[:kind[:buckets]]"},
      {{"N:25:1", ":3:1"}, "K", "field \"N:25:1\": unknown type code 25 (known: 0..24)\n"},
      {{"N:5:1:0x5", ":3:1"}, "K", "is not 0 (none), 1 (tree), 2 (hash) or 3 (list)\n"},
      {{":3:1"},
       "NINECHARS",
       "-51 For backwards compatability database names can only be 8 characters\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Outcome r = Ztdb(Concat({"create", dir.File(c.name)}, c.fields));
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(test::Exists(dir.File(c.name) + ".zt")) << c.err;
    EXPECT_FALSE(test::Exists(dir.File(c.name) + ".ztr")) << c.err;
  }
}

TEST(CliRecords, CommandsOnAMissingDatabaseCreateNothing) {
  TempDir dir;
  const std::string db = dir.File("K");
  const std::vector<std::vector<std::string>> commands = {{"dump", db},
                                                          {"find", db, "--key", "0", "1"},
                                                          {"count", db},
                                                          {"add", db},
                                                          {"delete", db, "1"}};
  for (const auto& args : commands) {
    Outcome r = Ztdb(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.err, "ztdb: " + db + ".zt: no such file (-5 Can not open database)\n") << args[0];
    EXPECT_FALSE(test::Exists(db + ".zt")) << args[0];
  }
  // With the format file but without the record file, the read-only
  // commands leave the record file missing.
  Ok({"create", db, "N:5:1", ":3:1"});
  std::remove((db + ".ztr").c_str());
  for (const auto& args : {commands[0], commands[2]}) {
    EXPECT_EQ(Ztdb(args).code, 1) << args[0];
    EXPECT_FALSE(test::Exists(db + ".ztr")) << args[0];
  }
}

TEST(CliRecords, HelpDescribesEveryCommand) {
  const std::string help = Ok({"--help"});
  for (const char* command : {"create", "add", "dump", "find", "count", "delete"}) {
    EXPECT_NE(help.find(command), std::string::npos) << command;
    EXPECT_NE(Ok({command, "--help"}).find("On failure prints the status code"), std::string::npos)
        << command;
  }
}

}  // namespace
}  // namespace zt
