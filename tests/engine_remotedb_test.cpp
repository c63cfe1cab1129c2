// Whole databases on a real dbsrv on the loopback: the same operations run
// remotely and locally must give the same results and the same files.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/Database.h"
#include "database/Dbstore.h"
#include "core/Dbtypes.h"
#include "rebuild/Rebuild.h"
#include "dbsrv_process.h"
#include "keys/Dblist.h"
#include "list_fixture.h"
#include "test_util.h"

namespace zt {
namespace {

using test::ReadAll;
using test::TempDir;

// ID (long, unique tree key), NAME (text of 8, hash key), CITY (text of 12),
// status.
struct Customer {
  int32_t id = 0;
  char name[8] = {};
  char city[12] = {};
  uint8_t status = 0;
  // Declared after the value buffers, so it is destroyed before them: the database holds their
  // addresses and closes itself on destruction, when they must still exist.
  TztDatabase db;

  // The order of the calls fixes the field numbers used below: ID is 0, NAME 1, CITY 2. The checks
  // are EXPECT because a constructor cannot use ASSERT, which returns from the function.
  Customer() {
    EXPECT_EQ(db.AddField(KIND_TREE | KEY_UNIQUE, &id, TYPE_LONG, 1, "ID", ""), DB_OK);
    EXPECT_EQ(db.AddField(KIND_HASH, name, TYPE_STRING, 8, "NAME", ""), DB_OK);
    EXPECT_EQ(db.AddField(KIND_NONE, city, TYPE_STRING, 12, "CITY", ""), DB_OK);
    EXPECT_EQ(db.AddField(KIND_NONE, &status, TYPE_REC_INFO, 1, "", ""), DB_OK);
    // Field 1 is NAME, the hash key. The remote and the local run share this bucket count, which
    // the byte comparison of their .h01 files needs.
    EXPECT_EQ(db.SetBucketCount(1, 7), DB_OK);
  }
  // Text goes over the wire up to its terminator, so the bytes after it are
  // kept zero here to compare files byte for byte.
  static void Set(char* field, size_t size, const char* text) {
    std::memset(field, 0, size);
    // The last byte stays zero from the memset, so NAME holds at most 7 characters and CITY 11; a
    // longer text is cut.
    std::strncpy(field, text, size - 1);
  }
  void SetName(const char* text) { Set(name, sizeof name, text); }
  void SetCity(const char* text) { Set(city, sizeof city, text); }
};

constexpr int32_t kId = 0;
constexpr int32_t kName = 1;

// A line per step: the result, the position and the values.
class Trace {
 public:
  explicit Trace(Customer& c) : c_(c) {}
  // The operation runs while the argument is evaluated, before this body, so the line shows the
  // position and the buffers as the operation left them.
  void Step(const std::string& what, int32_t result) {
    std::ostringstream line;
    // strnlen stops at the array's size, so a field with no terminator is not read past its end.
    line << what << "=" << result << " cur=" << c_.db.CurrentRecord
         << " last=" << c_.db.LastStatus << " id=" << c_.id << " name="
         << std::string(c_.name, strnlen(c_.name, sizeof c_.name)) << " city="
         << std::string(c_.city, strnlen(c_.city, sizeof c_.city));
    lines_.push_back(line.str());
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  Customer& c_;
  std::vector<std::string> lines_;
};

// Every kind of operation, on the database named name.
std::vector<std::string> RunCustomers(const std::string& name) {
  // No result is asserted here. Steps that are expected to fail are traced like the others, and
  // the caller compares the whole trace of one run with that of the other.
  Customer c;
  Trace t(c);
  t.Step("create", c.db.Create(name));
  const char* names[] = {"ANNA", "BO", "EVA", "KARI", "OLA"};
  const char* cities[] = {"Oslo", "Bergen", "Tromso", "Bodo", "Molde"};
  for (int i = 0; i < 5; ++i) {
    t.Step("clear", c.db.ClearRecord());
    // Ids run 50, 40, 30, 20, 10 in records 1 to 5, so tree order is the reverse of record order
    // and the two walks below cannot be mistaken for one another.
    c.id = 50 - i * 10;
    c.SetName(names[i]);
    c.SetCity(cities[i]);
    t.Step("add", c.db.AddRecord());
  }
  t.Step("slots", c.db.RecordCount());
  t.Step("live", c.db.LiveRecordCount());
  c.id = 30;
  t.Step("get id 30", c.db.GetRecord(kId, KEY_EQUAL, 0));
  // CITY is no key, so this update changes the record without moving an entry in either key file.
  c.SetCity("Trondheim");
  t.Step("update", c.db.UpdateRecord());
  c.SetName("EVA");
  t.Step("get name EVA", c.db.GetRecord(kName, KEY_EQUAL, 0));
  // The loop has no condition because the status that ends the walk belongs in the trace too: Step
  // comes before the break.
  for (int32_t r = c.db.GetRecord(kId, KEY_FIRST, 0); ; r = c.db.GetRecord(kId, KEY_NEXT, 0)) {
    t.Step("walk tree", r);
    if (r != DB_OK) break;
  }
  for (int32_t r = c.db.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_LAST, 0); ;
       r = c.db.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_PREVIOUS, 0)) {
    t.Step("walk back", r);
    if (r != DB_OK) break;
  }
  c.id = 20;
  t.Step("get id 20", c.db.GetRecord(kId, KEY_EQUAL, 0));
  // No record has id 999. The step's cur value shows whether the failed search left the position
  // on record 4, found just before.
  c.id = 999;
  t.Step("miss keeps the place", c.db.GetRecord(kId, KEY_EQUAL, 0));
  std::unique_ptr<TztdbStore> saved = c.db.SavePosition();
  t.Step("saved", saved != nullptr);
  c.id = 777;
  // Moves from record 4 to the first tree key, id 10 in record 5, so that the restore has a
  // different position to come back from.
  t.Step("move without restore", c.db.GetRecord(kId, KEY_FIRST, GET_NO_RESTORE));
  t.Step("restore", c.db.RestorePosition(std::move(saved)));
  // A position can also be given up without going back to it; any side effect of that would show
  // in the steps that follow.
  c.db.ReleasePosition(c.db.SavePosition());
  // Record 1 already holds id 50 and ID is unique, so the add has to be turned down although the
  // name is new.
  c.id = 50;
  c.SetName("NEW");
  t.Step("duplicate id", c.db.AddRecord());
  t.Step("set record", c.db.SetCurrentRecord(4));
  t.Step("read it", c.db.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, 0));
  t.Step("clear", c.db.ClearRecord());
  t.Step("update nothing", c.db.UpdateRecord());
  // Field 2 is CITY, which was added with KIND_NONE and so has no key file to read through.
  t.Step("not a key", c.db.GetRecord(2, KEY_FIRST, 0));
  // Record 2 is BO with id 40. It is deleted twice to trace the status for a record that is
  // already gone, and id 40 is looked up again below.
  c.db.SetCurrentRecord(2);
  t.Step("delete", c.db.DeleteRecord());
  t.Step("delete again", c.db.DeleteRecord());
  c.db.SetCurrentRecord(99);
  t.Step("delete past the end", c.db.DeleteRecord());
  c.id = 40;
  t.Step("deleted key is gone", c.db.GetRecord(kId, KEY_EQUAL, 0));
  c.db.ClearRecord();
  // The unique key accepts 40 again only if the delete took the old entry out. The slot of record
  // 2 is the one free slot, and cur in the trace shows which slot the add took.
  c.id = 40;
  c.SetName("LIV");
  t.Step("add takes the slot back", c.db.AddRecord());
  t.Step("live after", c.db.LiveRecordCount());
  // Closing comes before the return because the caller goes on to compare the files on disk.
  t.Step("close", c.db.Close());
  return t.lines();
}

class RemoteDb : public test::DbsrvFixture {
 protected:
  // Kept apart from the server's root, so the local and the remote database can carry the same
  // name without sharing files.
  TempDir local_;
};

TEST_F(RemoteDb, OperationsGiveTheResultsAndFilesOfALocalDatabase) {
  const std::vector<std::string> remote = RunCustomers(Address("CUST"));
  const std::vector<std::string> local = RunCustomers(local_.File("CUST"));
  EXPECT_EQ(remote, local);
  for (const char* ext : {".zt", ".ztr", ".ztx", ".t01", ".h01"}) {
    SCOPED_TRACE(ext);
    // Existence is asserted first, so the comparison below is made on a file that the server
    // really wrote under its root.
    ASSERT_TRUE(test::Exists(root_.File("CUST") + ext));
    EXPECT_EQ(ReadAll(root_.File("CUST") + ext), ReadAll(local_.File("CUST") + ext));
  }
}

// A field of most kinds of value; written and read back remotely, and the
// same locally, with the same files.
struct Mixed {
  uint16_t wide[6] = {};
  char text[5] = {};
  uint16_t date[9] = {};
  int64_t big = 0;
  double real = 0;
  int16_t small = 0;
  uint8_t bytes[3] = {};
  uint8_t status[REC_INFO_EX_SIZE] = {};
  TztDatabase db;

  Mixed() {
    EXPECT_EQ(db.AddField(KIND_TREE, wide, TYPE_WSTRING, 6, "WIDE", ""), DB_OK);
    EXPECT_EQ(db.AddField(KIND_HASH, text, TYPE_ISTRING, 5, "TEXT", ""), DB_OK);
    EXPECT_EQ(db.AddField(KIND_NONE, date, TYPE_DATE_TIME, 1, "WHEN", ""), DB_OK);
    EXPECT_EQ(db.AddField(KIND_TREE, &big, TYPE_INT64, 1, "BIG", ""), DB_OK);
    EXPECT_EQ(db.AddField(KIND_NONE, &real, TYPE_DOUBLE, 1, "REAL", ""), DB_OK);
    EXPECT_EQ(db.AddField(KIND_NONE, &small, TYPE_SHORT, 1, "SMALL", ""), DB_OK);
    EXPECT_EQ(db.AddField(KIND_NONE, bytes, TYPE_BYTE, 3, "BYTES", ""), DB_OK);
    EXPECT_EQ(db.AddField(KIND_NONE, status, TYPE_REC_INFO_EX, 1, "", ""), DB_OK);
  }
  // Three units of wide leave room for a terminator, six leave none; fullWide picks the second
  // case.
  void Fill(int i, bool fullWide) {
    db.ClearRecord();
    for (int k = 0; k < (fullWide ? 6 : 3); ++k) wide[k] = static_cast<uint16_t>(0x3b1 + i + k);
    std::snprintf(text, sizeof text, "t%d", i);
    // Nine consecutive numbers, different in each record: record 1 gets 2009 to 2017, record 2
    // gets 2018 to 2026. They need not form a real date, since only their passage unchanged is
    // tested.
    for (int k = 0; k < 9; ++k) date[k] = static_cast<uint16_t>(2000 + i * 9 + k);
    // The values need more than 32 bits and fall as i grows, so the order by BIG is the reverse of
    // the order by WIDE.
    big = -(int64_t{1} << 40) * i;
    real = 0.5 * i;
    small = static_cast<int16_t>(-i);
    bytes[0] = static_cast<uint8_t>(i);
    bytes[2] = 0xff;
  }
  std::string Show() const {
    std::ostringstream out;
    for (uint16_t w : wide) out << w << ",";
    out << text << ";";
    for (uint16_t d : date) out << d << ",";
    // The casts print the bytes as numbers; a uint8_t would otherwise go into the stream as a
    // character.
    out << big << ";" << real << ";" << small << ";" << int(bytes[0]) << int(bytes[2]) << ";"
        << int(status[1]);
    return out.str();
  }
};

std::vector<std::string> RunMixed(const std::string& name) {
  Mixed m;
  std::vector<std::string> trace;
  trace.push_back("create " + std::to_string(m.db.Create(name)));
  for (int i = 1; i <= 3; ++i) {
    m.Fill(i, false);
    trace.push_back("add " + std::to_string(m.db.AddRecord()) + " " + m.Show());
  }
  for (int32_t r = m.db.GetRecord(0, KEY_FIRST, 0); r == DB_OK; r = m.db.GetRecord(0, KEY_NEXT, 0)) {
    trace.push_back("read " + m.Show());
  }
  // The stored text is t3, so this lookup differs from it in case only and exercises the
  // TYPE_ISTRING hash key.
  std::snprintf(m.text, sizeof m.text, "T3");
  trace.push_back("hash " + std::to_string(m.db.GetRecord(1, KEY_EQUAL, 0)) + " " + m.Show());
  m.db.Close();
  return trace;
}

TEST_F(RemoteDb, EveryKindOfValueTravelsAsItIsStored) {
  const std::vector<std::string> remote = RunMixed(Address("MIXED"));
  const std::vector<std::string> local = RunMixed(local_.File("MIXED"));
  EXPECT_EQ(remote, local);
  // Key files are numbered within their kind and not by field: WIDE and BIG are fields 0 and 3 but
  // own .t01 and .t02, and TEXT, field 1, owns .h01.
  for (const char* ext : {".ztr", ".t01", ".t02", ".h01"}) {
    SCOPED_TRACE(ext);
    EXPECT_EQ(ReadAll(root_.File("MIXED") + ext), ReadAll(local_.File("MIXED") + ext));
  }
  // A wide text that fills its field has no terminator: it travels as the
  // empty text (a local write would keep all but its last character).
  Mixed m;
  ASSERT_EQ(m.db.Open(Address("MIXED")), DB_OK);
  m.Fill(4, true);
  ASSERT_EQ(m.db.AddRecord(), DB_OK);
  EXPECT_EQ(m.wide[0], 0);
  // Overwrites the buffers with other values, so what is checked after the read must have come
  // from record 4. Three records were there before, which makes the added one the fourth.
  m.Fill(5, false);
  m.db.SetCurrentRecord(4);
  ASSERT_EQ(m.db.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, 0), DB_OK);
  EXPECT_EQ(m.big, -(int64_t{1} << 40) * 4);
  EXPECT_EQ(m.wide[0], 0);
}

TEST_F(RemoteDb, ReopenedDatabaseFindsItsRecords) {
  ASSERT_TRUE(std::filesystem::create_directory(root_.File("data")));
  {
    Customer c;
    ASSERT_EQ(c.db.Create(Address("data/CUST")), DB_OK);
    c.id = 5;
    c.SetName("SIV");
    ASSERT_EQ(c.db.AddRecord(), DB_OK);
  }  // destruction closes it on the server
  Customer c;
  ASSERT_EQ(c.db.Open(Address("data/CUST"), 0, OPEN_READ_ONLY), DB_OK);
  EXPECT_EQ(c.db.LiveRecordCount(), 1);
  // The new Customer starts with id 0, so the 5 expected below can only come from the record found
  // through the hash key.
  c.SetName("SIV");
  ASSERT_EQ(c.db.GetRecord(kName, KEY_EQUAL, 0), DB_OK);
  EXPECT_EQ(c.id, 5);
  EXPECT_EQ(c.db.Close(), DB_OK);
  EXPECT_FALSE(c.db.Connected);
}

// Key files are moved aside during a rebuild, which a client cannot do to
// files the server holds open: the rebuild is refused and nothing changes.
TEST_F(RemoteDb, RebuildOfARemoteDatabaseIsRefusedAndChangesNothing) {
  {
    Customer c;
    ASSERT_EQ(c.db.Create(Address("CUST")), DB_OK);
    // Added out of order, so the order of the tree differs from that of the records. The block's
    // end closes the database before its files are copied into before.
    for (int32_t id : {3, 1, 2}) {
      c.id = id;
      c.SetName(("N" + std::to_string(id)).c_str());
      ASSERT_EQ(c.db.AddRecord(), DB_OK);
    }
  }
  const std::vector<std::string> files = {".ztr", ".ztx", ".t01", ".h01"};
  std::vector<std::vector<uint8_t>> before;
  for (const std::string& ext : files) before.push_back(test::ReadAll(root_.File("CUST") + ext));
  for (int32_t field : {kId, kName}) {
    Customer c;
    EXPECT_EQ(RebuildKey(&c.db, Address("CUST"), field, 0, 0), DB_NOT_SUPPORTED) << field;
    EXPECT_FALSE(c.db.Connected);
  }
  Customer c;
  // No status is checked here; the comparison of the files and the absence of CUST.tmp tell
  // whether anything was changed.
  RebuildDeleteList(&c.db, Address("CUST"));
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(test::ReadAll(root_.File("CUST") + files[i]), before[i]) << files[i];
  }
  EXPECT_FALSE(test::Exists(root_.File("CUST.tmp")));
}

// A remote add is refused before the server gives it a slot, so there is
// never a slot for a client to give back.
TEST_F(RemoteDb, ReleaseSlotIsRefusedAndChangesNothing) {
  Customer c;
  ASSERT_EQ(c.db.Create(Address("CUST")), DB_OK);
  c.id = 1;
  c.SetName("N1");
  ASSERT_EQ(c.db.AddRecord(), DB_OK);
  // Slot 1 holds the live record just added, so a release that went through would show in the
  // count.
  EXPECT_EQ(c.db.ReleaseSlot(1), DB_NOT_SUPPORTED);
  EXPECT_EQ(c.db.LiveRecordCount(), 1);
}

TEST_F(RemoteDb, OpenOfAPathOutsideTheRootIsRefused) {
  Customer c;
  EXPECT_EQ(c.db.Create(Address("../CUST")), DB_CANT_OPEN);
  EXPECT_EQ(c.db.Close(), DB_OK);
  // The first .. only cancels a, and the second then climbs above the root, so checking how the
  // path begins would not be enough.
  EXPECT_EQ(c.db.Open(Address("a/../../CUST")), DB_CANT_OPEN);
}

TEST_F(RemoteDb, RemoveDeletesTheFilesBelowTheRoot) {
  {
    Customer c;
    ASSERT_EQ(c.db.Create(Address("CUST")), DB_OK);
  }
  ASSERT_TRUE(test::Exists(root_.File("CUST.ztr")));
  // Shares the database's name and has an extension that starts like .t01, but is no file of the
  // database, so Remove has to leave it alone.
  test::WriteAll(root_.File("CUST.txt"), {1});
  Customer c;
  EXPECT_EQ(c.db.Remove(Address("CUST")), DB_OK);
  for (const char* ext : {".zt", ".ztr", ".ztx", ".t01", ".h01"}) {
    EXPECT_FALSE(test::Exists(root_.File("CUST") + ext)) << ext;
  }
  EXPECT_TRUE(test::Exists(root_.File("CUST.txt")));
  EXPECT_EQ(c.db.Remove(Address("../CUST")), DB_CANT_OPEN);
}

TEST_F(RemoteDb, AServerKilledMidSessionGivesAStatusNotAPartialRecord) {
  Customer c;
  ASSERT_EQ(c.db.Create(Address("CUST")), DB_OK);
  c.id = 1;
  c.SetName("ANNA");
  ASSERT_EQ(c.db.AddRecord(), DB_OK);
  server_->Stop(SIGKILL);
  // The buffers now hold ANNA and kept, the latter never sent to the server. Failed calls must
  // leave both as they are, which the string checks below confirm.
  c.id = 1;
  c.SetCity("kept");
  const int32_t current = c.db.CurrentRecord;
  const auto start = std::chrono::steady_clock::now();
  // A braced list is evaluated from left to right and in full before the loop starts, so all three
  // calls have met the dead server when the first result is checked.
  for (int32_t result : {c.db.GetRecord(kId, KEY_EQUAL, 0), c.db.AddRecord(),
                         c.db.UpdateRecord()}) {
    EXPECT_TRUE(result == DB_WRITE_ERROR || result == DB_READ_ERROR) << result;
  }
  EXPECT_EQ(c.db.CurrentRecord, current);
  EXPECT_STREQ(c.name, "ANNA");
  EXPECT_STREQ(c.city, "kept");
  const int32_t cleared = c.db.ClearRecord();
  EXPECT_TRUE(cleared == DB_WRITE_ERROR || cleared == DB_READ_ERROR) << cleared;
  EXPECT_EQ(c.db.RecordCount(), 0);
  const int32_t closed = c.db.Close();
  EXPECT_TRUE(closed == DB_WRITE_ERROR || closed == DB_NO_RESULT) << closed;
  // The close reports an error, yet the client side must be torn down all the same: marked as not
  // open and without a record buffer.
  EXPECT_FALSE(c.db.IsOpen);
  EXPECT_EQ(c.db.RecordBuffer, nullptr);
  // The time covers every call made since the kill, so waiting long for an answer that cannot come
  // fails the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// ---- A list child bound to its parent over two connections ------------------------

std::vector<std::string> RunList(const std::string& parentName, const std::string& childName) {
  test::ParentDb parent(childName);
  test::ChildDb child;
  std::vector<std::string> trace;
  auto step = [&](const std::string& what, int32_t result) {
    std::ostringstream line;
    line << what << "=" << result << " parent=" << parent.db.CurrentRecord << "/" << parent.id
         << " child=" << child.db.CurrentRecord << "/" << child.value
         << " ordinal=" << child.db.ListOrdinal;
    trace.push_back(line.str());
  };
  step("create parent", parent.db.Create(parentName));
  step("create child", child.db.Create(childName));
  step("bind", child.db.BindList(&parent.db, LIST_ADD_AT_END, 0, test::kParentList));
  for (int32_t p = 1; p <= 2; ++p) {
    parent.db.ClearRecord();
    parent.id = p * 100;
    step("add parent", parent.db.AddRecord());
    // An edit of the parent not yet written stays while its list grows.
    parent.id = p * 100 + 1;
    // Parent 1 gets values 11, 12, 13 in child records 1 to 3 and parent 2 gets 21, 22, 23 in
    // records 4 to 6. The trace prints the parent's id after each add, which shows whether the
    // unwritten 101 or 201 survives.
    for (int32_t v = 1; v <= 3; ++v) {
      child.db.ClearRecord();
      child.value = p * 10 + v;
      child.tag = v;
      step("add entry", child.db.AddRecord());
    }
  }
  parent.db.SetCurrentRecord(1);
  // Parent 2 was current after the adds. Reading parent 1 makes its list the one that the child's
  // walk follows.
  step("select parent 1", parent.db.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, 0));
  for (int32_t r = child.db.GetRecord(KEY_INDEX_LIST_ORDER, KEY_FIRST, 0); ;
       r = child.db.GetRecord(KEY_INDEX_LIST_ORDER, KEY_NEXT, 0)) {
    step("walk list", r);
    if (r != DB_OK) break;
  }
  // Child record 2 is the middle entry of parent 1's list; the trace adds its ListOrdinal.
  child.db.SetCurrentRecord(2);
  step("second entry", child.db.GetRecord(KEY_INDEX_LIST_ORDER, KEY_EQUAL, 0));
  step("entries", child.db.LiveRecordCount());
  step("close parent", parent.db.Close());
  // The child is never closed by this function; IsOpen is traced as 0 or 1 to show what closing
  // the parent did to it.
  step("child closed with it", child.db.IsOpen);
  return trace;
}

TEST_F(RemoteDb, ListChildBoundOverAnotherConnectionFollowsItsParent) {
  const std::vector<std::string> remote = RunList(Address("PARENT"), Address("CHILD"));
  const std::vector<std::string> local = RunList(local_.File("PARENT"), local_.File("CHILD"));
  EXPECT_EQ(remote, local);
  // The anchors live in the parent's records, written by the child's adds.
  EXPECT_EQ(ReadAll(root_.File("PARENT.ztr")), ReadAll(local_.File("PARENT.ztr")));
}

TEST_F(RemoteDb, BindingToAHandleNobodyHoldsIsRefused) {
  test::ParentDb parent(Address("CHILD"));
  test::ChildDb child;
  ASSERT_EQ(parent.db.Create(Address("PARENT")), DB_OK);
  ASSERT_EQ(child.db.Create(Address("CHILD")), DB_OK);
  const int32_t handle = parent.db.ServerHandle;
  parent.db.ServerHandle = handle == 1 ? 2 : 1;  // nobody's
  EXPECT_EQ(child.db.BindList(&parent.db, LIST_ADD_AT_END, 0, test::kParentList),
            DB_NOT_A_FIELD);
  // A refused bind leaves no half-made link behind, so the same two databases can still be bound
  // further down.
  EXPECT_EQ(child.db.Parent, nullptr);
  parent.db.ServerHandle = handle;
  // The handle is right again but the last argument names no list field, and the refusal has the
  // same status.
  EXPECT_EQ(child.db.BindList(&parent.db, LIST_ADD_AT_END, 0, 0), DB_NOT_A_FIELD);
  EXPECT_EQ(child.db.BindList(&parent.db, LIST_ADD_AT_END, 0, test::kParentList), DB_OK);
  EXPECT_EQ(child.db.Parent, &parent.db);
}

}  // namespace
}  // namespace zt
