// The record file and the delete list: new and read-only opens, navigation
// over deleted records, record locks held by another process, the
// delete-list stack, serial numbers across processes, field bounds, the
// value copies, and failures that must end with a status instead of a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "core/Database.h"
#include "core/Dbmain.h"
#include "core/Dbtypes.h"
#include "FaultEnv.h"
#include "held_elsewhere.h"
#include "platform/Platform.h"
#include "scoped_env.h"
#include "test_util.h"

namespace zt {
namespace {

using test::ChildHolder;
using test::TempDir;
using Clock = std::chrono::steady_clock;

// The long takes 4 bytes, the text 8 and the type 12 status field 6, so 4 + 8 + 6 = 18. With a
// TYPE_REC_INFO status of one byte the record has 13 bytes, so helpers built on kR fit a TestDb
// with the default status type.
constexpr int32_t kR = 18;         // record size with a type 12 status field
constexpr int32_t kStatusAt = 12;  // where that status field lies
// Nonzero, so that a lock byte read as 0 differs from the byte that is stored.
constexpr uint8_t kLastByte = 0xEE;

// ID (long), NAME (text of 8) and a status field, with the record buffer
// allocated as Open allocates it.
struct TestDb {
  // AddField receives the addresses of id, name and status, so a TestDb must stay where it was
  // built. The order of the calls fixes the field indexes 0, 1 and 2 and the offsets 0, 4 and 12.
  // The checks are EXPECT because gtest's ASSERT macros return from the function and do not
  // compile in a constructor.
  explicit TestDb(const std::string& path, int32_t statusType = TYPE_REC_INFO_EX) {
    EXPECT_EQ(db.AddField(KIND_NONE, &id, TYPE_LONG, 1, "ID", ""), DB_OK);
    EXPECT_EQ(db.AddField(KIND_NONE, name, TYPE_STRING, 8, "NAME", ""), DB_OK);
    EXPECT_EQ(db.AddField(KIND_NONE, status, statusType, 1, "", ""), DB_OK);
    db.Path = path;
    db.Name = path;
    // RecordSize is complete only after the fields are added, so the buffer comes last. The empty
    // parentheses zero it.
    db.RecordBuffer.reset(new uint8_t[db.RecordSize]());
  }
  const TztDatabaseField* Field(int32_t i) const { return db.Fields[i].get(); }

  int32_t id = 0;
  char name[8] = {};
  uint8_t status[6] = {};
  // Declared after the values its fields point to, so it is destroyed before them.
  TztDatabase db;
};

// Reads a number stored low byte first, whatever the host's byte order: 02 01 00 00 gives 2 + 256
// = 258. The top byte is cast before the shift because 0x80 << 24 does not fit an int.
uint32_t Load32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Slot 0 and one record per letter: 'L' live, 'D' deleted. Record n holds ID
// n, NAME "Rn", and kLastByte in its last byte.
std::vector<uint8_t> RecordFileOf(const std::string& pattern) {
  // Starting from zeros leaves slot 0 empty and its serial counter at 0. The "+ 1" is for that
  // slot: "LL" gives 3 * 18 = 54 bytes.
  std::vector<uint8_t> bytes(kR * (pattern.size() + 1), 0);
  for (size_t n = 1; n <= pattern.size(); ++n) {
    uint8_t* slot = &bytes[n * kR];
    // Only the low byte of the ID is written, so a pattern must stay below 256 letters. NAME ends
    // in a digit up to record 9 and in another character beyond it.
    slot[0] = static_cast<uint8_t>(n);
    slot[4] = 'R';
    slot[5] = static_cast<uint8_t>('0' + n);
    slot[kStatusAt] = pattern[n - 1] == 'D' ? RECORD_DELETED : 0;
    slot[kR - 1] = kLastByte;
  }
  return bytes;
}

// Stores each entry as 4 bytes, low byte first: {1, 3} becomes 01 00 00 00 03 00 00 00. NewRecord
// takes entries from the end, so the last one given here is the first slot reused.
std::vector<uint8_t> DeleteListOf(std::initializer_list<uint32_t> entries) {
  std::vector<uint8_t> bytes;
  for (uint32_t e : entries) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(e >> (8 * i)));
  }
  return bytes;
}

// A record is locked through the last byte of its slot. For record 2 that is 3 * 18 - 1 = 53,
// which is also the last byte of the status field, so reads of that field meet the lock while ID
// and NAME do not overlap it.
int32_t LockByte(int32_t record) { return (record + 1) * kR - 1; }

// Exits with 1 when the byte (path, byte) is locked, 0 when free, 2 when
// the file does not open.
ZT_CHILD_BODY(TryByteLock) {
  Tztdb f;
  if (f.Open(args.at(0)) != DB_OK) return 2;
  // Any result other than DB_RECORD_LOCKED counts as free. A lock obtained here ends with the
  // child process at the latest.
  return f.Lock(std::stoi(args.at(1)), 1) == DB_RECORD_LOCKED ? 1 : 0;
}

// Whether another process finds the byte locked.
bool LockedForOthers(const std::string& path, int32_t byte) {
  // The question is put to a child process because the locks are meant to keep out other
  // processes, and the test process may itself hold the one asked about.
  int status = test::RunInChild("TryByteLock", {path, std::to_string(byte)});
  EXPECT_NE(status, 2);
  return status == 1;
}

// Another process holding the record lock of record n.
std::unique_ptr<ChildHolder> HoldRecordLock(const std::string& path, int32_t n) {
  // The caller must keep the returned holder for as long as the lock is needed. A status of 0 is
  // checked first, since without the lock the waiting tests would prove nothing.
  auto holder = test::HoldByteLock(path, LockByte(n));
  EXPECT_EQ(holder->status(), 0);
  return holder;
}

class Records : public ::testing::Test {
 protected:
  std::string Base() const { return dir_.File("DB"); }
  std::string RecordPath() const { return Base() + ".ztr"; }
  std::string ListPath() const { return Base() + ".ztx"; }
  // Fills both files before a database is opened on them. Without a list argument the delete list
  // exists but is empty, so deleted records in the pattern are not offered for reuse.
  void Write(const std::string& pattern, const std::vector<uint8_t>& list = {}) const {
    test::WriteAll(RecordPath(), RecordFileOf(pattern));
    test::WriteAll(ListPath(), list);
  }
  // gtest builds a new fixture for each test, so no test sees files left by another.
  TempDir dir_;
};

TEST_F(Records, NewDatabaseGetsOnlyItsReservedSlot) {
  TestDb t(Base());
  ASSERT_EQ(t.db.OpenRecordFiles(0), DB_OK);
  EXPECT_EQ(t.db.LastStatus, DB_OK);
  EXPECT_EQ(test::ReadAll(RecordPath()), std::vector<uint8_t>(kR, 0));
  EXPECT_TRUE(test::Exists(ListPath()));
  EXPECT_TRUE(test::ReadAll(ListPath()).empty());
  // On a database without records the end-of-file result comes before the check of the operation:
  // even 42 gives it here, while the same 42 gives DB_UNKNOWN_COMMAND once records exist.
  for (int32_t op : {1, 4, 5, 6, 7, 8, 9, 42}) {
    EXPECT_EQ(t.db.MoveToRecord(op, 0), DB_END_OF_FILE) << op;
  }

  // NewRecord comes first because it picks the slot and sets CurrentRecord. The values then go
  // through FieldsToBuffer into RecordBuffer, and WriteRecord stores that buffer.
  ASSERT_EQ(t.db.NewRecord(), DB_OK);
  EXPECT_EQ(t.db.CurrentRecord, 1);
  t.id = 7;
  std::strcpy(t.name, "seven");
  t.db.FieldsToBuffer();
  ASSERT_EQ(t.db.WriteRecord(1), DB_OK);
  // Values and position are cleared so that what MoveToRecord delivers must come from the file.
  t.id = 0;
  t.name[0] = 0;
  t.db.CurrentRecord = 0;
  ASSERT_EQ(t.db.MoveToRecord(KEY_FIRST, 0), DB_OK);
  EXPECT_EQ(t.id, 7);
  EXPECT_STREQ(t.name, "seven");

  EXPECT_EQ(t.db.CloseRecordFiles(), DB_OK);
  ASSERT_EQ(t.db.OpenRecordFiles(0), DB_OK);
  // Slot 0 and record 1 make 36 bytes: an open adds slot 0 to an empty file and leaves a filled
  // one alone.
  EXPECT_EQ(test::ReadAll(RecordPath()).size(), 2u * kR) << "reopening keeps the records";
  EXPECT_EQ(t.db.CurrentRecord, 0);
}

TEST_F(Records, ListDatabaseKeepsItsRecordsInZtlWithoutADeleteList) {
  uint8_t link[20], status = 0;
  TztDatabase db;
  // A link of 20 bytes and a status of 1 give a 21 byte record, which is the size of the file when
  // it holds only slot 0. Here the link field makes the difference between .ztl and .ztr.
  ASSERT_EQ(db.AddField(KIND_NONE, link, TYPE_LINK, 1, "LINK", ""), DB_OK);
  ASSERT_EQ(db.AddField(KIND_NONE, &status, TYPE_REC_INFO, 1, "", ""), DB_OK);
  db.Path = db.Name = Base();
  ASSERT_EQ(db.OpenRecordFiles(0), DB_OK);
  EXPECT_EQ(test::ReadAll(Base() + ".ztl").size(), 21u);
  EXPECT_FALSE(test::Exists(RecordPath()));
  EXPECT_FALSE(test::Exists(ListPath()));
  EXPECT_EQ(db.NewRecord(), DB_OK);
  EXPECT_EQ(db.CurrentRecord, 1);
  db.CloseRecordFiles();
  // Unlike the open, CreateRecordFiles leaves no slot 0 behind, so the file is empty and not 21
  // bytes long.
  ASSERT_EQ(db.CreateRecordFiles(), DB_OK);
  EXPECT_TRUE(test::ReadAll(Base() + ".ztl").empty());
  EXPECT_TRUE(test::Exists(ListPath())) << "created for list databases too";
}

TEST_F(Records, ReadOnlyOpenCreatesNothing) {
  struct Case {
    const char* what;
    bool recordFile, deleteList;
    int32_t expected;
  } cases[] = {
      {"no files", false, false, DB_FILE_NOT_FOUND},
      {"no delete list", true, false, DB_FILE_NOT_FOUND},
      {"both", true, true, DB_OK},
  };
  for (const Case& c : cases) {
    // A directory per case keeps the files of one case from satisfying the next.
    TempDir dir;
    const std::string base = dir.File("DB");
    if (c.recordFile) test::WriteAll(base + ".ztr", RecordFileOf("L"));
    if (c.deleteList) test::WriteAll(base + ".ztx", {});
    TestDb t(base);
    EXPECT_EQ(t.db.OpenRecordFiles(OPEN_READ_ONLY), c.expected) << c.what;
    EXPECT_EQ(t.db.LastStatus, c.expected) << c.what;
    // Existence must match what the case set up: a read-only open that fails over one missing file
    // must not create it.
    EXPECT_EQ(test::Exists(base + ".ztr"), c.recordFile) << c.what;
    EXPECT_EQ(test::Exists(base + ".ztx"), c.deleteList) << c.what;
  }
}

TEST_F(Records, CreateEmptiesTheFilesOfTheResolvedName) {
  test::RegistryFolder reg;
  // The Server value ends in a slash and is joined with the part after the colon, so "SALES:DB"
  // leads to DB in this test's directory, the same place as Base().
  reg.WriteMachine(
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Morlake\\SALES\\Paths]\n"
      "\"Server\"=\"" + dir_.path() + "/\"\n");
  // Both files start with content, so that finding them empty proves they were reached through the
  // resolved name.
  Write("LL", DeleteListOf({1}));
  // Path is left empty, which leaves Name as the source of the location.
  TestDb t("");
  t.db.Name = "SALES:DB";
  ASSERT_EQ(t.db.CreateRecordFiles(), DB_OK);
  EXPECT_TRUE(test::ReadAll(RecordPath()).empty());
  EXPECT_TRUE(test::ReadAll(ListPath()).empty());
  EXPECT_FALSE(test::Exists("SALES:DB.ztr")) << "no stray file named after the raw name";
  t.db.CloseRecordFiles();
  t.db.Path = Base();
  ASSERT_EQ(t.db.OpenRecordFiles(0), DB_OK);
  EXPECT_EQ(test::ReadAll(RecordPath()).size(), size_t{kR}) << "slot 0 added by the open";
}

TEST_F(Records, MoveToRecordOverDeletedRecords) {
  // Moves step over deleted records unless GET_DELETED is given. From 5, KEY_NEXT tries 6, finds
  // it deleted and runs out, so CurrentRecord stays at 6, the last record tried. From 2,
  // KEY_PREVIOUS stops in the same way at 1. KEY_EQUAL never steps: it reports a deleted record,
  // or a number outside 1 to 6, and keeps the position.
  Write("DLDDLD");  // records 2 and 5 live
  struct Case {
    int32_t start, operation, flags, result, current;
  } cases[] = {
      {0, KEY_FIRST, 0, DB_OK, 2},
      {0, KEY_LAST, 0, DB_OK, 5},
      {2, KEY_NEXT, 0, DB_OK, 5},
      {5, KEY_PREVIOUS, 0, DB_OK, 2},
      {5, KEY_NEXT, 0, DB_END_OF_FILE, 6},
      {2, KEY_PREVIOUS, 0, DB_END_OF_FILE, 1},  // not the beginning-of-file code
      {1, KEY_PREVIOUS, GET_DELETED, DB_END_OF_FILE, 1},
      {1, KEY_EQUAL, 0, DB_RECORD_DELETED, 1},
      {1, KEY_EQUAL, GET_DELETED, DB_OK, 1},
      {0, KEY_EQUAL, 0, DB_NO_SUCH_RECORD, 0},
      {7, KEY_EQUAL, 0, DB_NO_SUCH_RECORD, 7},
      {0, KEY_GREATER_EQUAL, 0, DB_OK, 2},
      {9, KEY_GREATER_EQUAL, 0, DB_END_OF_FILE, 6},  // clipped to 6, then onward
      {9, KEY_LESS_EQUAL, 0, DB_OK, 5},              // clipped to 6, then back
      {3, KEY_LESS_EQUAL, 0, DB_OK, 2},
      {0, KEY_LESS_EQUAL, 0, DB_NO_SUCH_RECORD, 0},
      {2, KEY_NEXT, GET_DELETED, DB_OK, 3},
      {0, KEY_LAST, GET_DELETED, DB_OK, 6},
      {2, 0, 0, DB_UNKNOWN_COMMAND, 2},
      {2, 42, 0, DB_UNKNOWN_COMMAND, 2},
  };
  TestDb t(Base());
  ASSERT_EQ(t.db.OpenRecordFiles(0), DB_OK);
  for (const Case& c : cases) {
    t.db.CurrentRecord = c.start;
    // No record has ID -1, so a value left over from the previous case cannot pass for one read
    // now.
    t.id = -1;
    std::string what = "from " + std::to_string(c.start) + " op " +
                       std::to_string(c.operation) + " flags " + std::to_string(c.flags);
    EXPECT_EQ(t.db.MoveToRecord(c.operation, c.flags), c.result) << what;
    EXPECT_EQ(t.db.CurrentRecord, c.current) << what;
    if (c.result == DB_OK) {
      EXPECT_EQ(t.id, c.current) << what;
      EXPECT_EQ(t.name[1], '0' + c.current) << what;
    }
  }
}

TEST_F(Records, RecordLockedByAnotherProcess) {
  Write("LLL");
  // The lock covers one byte of record 2, which is why record 3 can still be read.
  auto holder = HoldRecordLock(RecordPath(), 2);
  TestDb t(Base());
  ASSERT_EQ(t.db.OpenRecordFiles(0), DB_OK);
  TztDatabase& db = t.db;
  // An operation without GET_WAIT must return DB_RECORD_LOCKED at once. The moves start at 1 so
  // that the next record is the locked one.
  struct Case {
    const char* what;
    int32_t start;
    std::function<int32_t()> op;
    int32_t expected;
  } cases[] = {
      {"ReadRecord", 0, [&] { return db.ReadRecord(2, 0); }, DB_RECORD_LOCKED},
      {"next", 1, [&] { return db.MoveToRecord(KEY_NEXT, 0); }, DB_RECORD_LOCKED},
      {"next, lock", 1, [&] { return db.MoveToRecord(KEY_NEXT, GET_LOCK); }, DB_RECORD_LOCKED},
      {"LockRecord", 2, [&] { return db.LockRecord(); }, DB_RECORD_LOCKED},
      {"a neighbour", 0, [&] { return db.ReadRecord(3, 0); }, DB_OK},
      {"next, read around", 1,
       [&] { return db.MoveToRecord(KEY_NEXT, GET_READ_LOCKED); }, DB_OK},
  };
  for (const Case& c : cases) {
    db.CurrentRecord = c.start;
    EXPECT_EQ(c.op(), c.expected) << c.what;
  }

  // Filled with 0xFF so that the 0 expected in the last byte must have been put there by the read.
  std::memset(db.RecordBuffer.get(), 0xFF, kR);
  ASSERT_EQ(db.ReadRecord(2, GET_READ_LOCKED), DB_OK);
  EXPECT_EQ(db.CurrentRecord, 2);
  EXPECT_EQ(t.id, 2);
  EXPECT_EQ(db.RecordBuffer[kR - 1], 0) << "the locked byte reads 0";
  // The stored byte 53 still holds kLastByte. The 0 stands only in the buffer, in place of a byte
  // that could not be read, so writing such a buffer back would lose the stored one.
  EXPECT_EQ(test::ReadAll(RecordPath())[3 * kR - 1], kLastByte);
}

// The waits end once the other process lets go, 200 ms later.
TEST_F(Records, WaitingForALockUntilItIsReleased) {
  // Record 2 is held in every case. ReadField waits without being asked, because the status field
  // contains the lock byte, and NewRecord waits for the slot it takes from the delete list. The
  // moves wait only because of GET_WAIT.
  int calls = 0;
  struct Case {
    const char* what;
    const char* pattern;
    std::vector<uint8_t> list;
    std::function<int32_t(TestDb&)> op;
    int32_t current;
    bool callsBack;
  } cases[] = {
      {"next, wait", "LLL", {},
       [](TestDb& t) { return t.db.MoveToRecord(KEY_NEXT, GET_WAIT); }, 2, true},
      {"next, lock and wait", "LLL", {},
       [](TestDb& t) { return t.db.MoveToRecord(KEY_NEXT, GET_LOCK | GET_WAIT); }, 2, true},
      {"ReadField of the status field", "LLL", {},
       [](TestDb& t) { return t.db.ReadField(2, t.Field(2)); }, 1, false},
      {"NewRecord reusing the slot", "LDL", DeleteListOf({2}),
       [](TestDb& t) { return t.db.NewRecord(); }, 2, false},
  };
  for (const Case& c : cases) {
    Write(c.pattern, c.list);
    TestDb t(Base());
    ASSERT_EQ(t.db.OpenRecordFiles(0), DB_OK);
    t.db.CurrentRecord = 1;
    calls = 0;
    t.db.OnLockWait = [&] { ++calls; };
    // Taken after the open and just before the operation, so the operation is what meets the lock.
    // Being declared before the thread, the holder also outlives it.
    auto holder = HoldRecordLock(RecordPath(), 2);
    // The release needs a thread of its own because the operation blocks this one.
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      holder->Release();
    });
    auto start = Clock::now();
    // EXPECT and not ASSERT until the join: an early return would destroy a joinable std::thread,
    // which ends the whole program.
    EXPECT_EQ(c.op(t), DB_OK) << c.what;
    // The clock starts after the thread was launched, so part of the 200 ms may already be gone.
    // 150 leaves room for that and still shows that the call waited.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150)) << c.what;
    release.join();
    EXPECT_EQ(t.db.CurrentRecord, c.current) << c.what;
    // For the other two operations the callback is not checked, and the ID is not either, since
    // ReadField and NewRecord are not asked for a record's values.
    if (c.callsBack) {
      EXPECT_GE(calls, 2) << c.what << ": after the failed attempts and the last";
      EXPECT_EQ(t.id, 2) << c.what;
    }
  }
  // The last move with GET_LOCK holds the record lock until released.
  Write("LLL");
  TestDb t(Base());
  ASSERT_EQ(t.db.OpenRecordFiles(0), DB_OK);
  t.db.CurrentRecord = 1;
  ASSERT_EQ(t.db.MoveToRecord(KEY_NEXT, GET_LOCK | GET_WAIT), DB_OK);
  EXPECT_TRUE(LockedForOthers(RecordPath(), LockByte(2)));
  EXPECT_EQ(t.db.UnlockRecord(), DB_OK);
  EXPECT_FALSE(LockedForOthers(RecordPath(), LockByte(2)));
  // The lock is already gone, so a second unlock is an error and not a silent success.
  EXPECT_EQ(t.db.UnlockRecord(), DB_CANT_UNLOCK);
}

TEST_F(Records, LockedNavigationLeavesNoLockOnRecordsItPasses) {
  // Records 1 and 3 are live, 2 and 4 deleted. The locked move from 1 has to try 2 before it
  // reaches 3, and must give up the lock on 2 on the way.
  Write("LDLD", DeleteListOf({2}));
  TestDb t(Base());
  ASSERT_EQ(t.db.OpenRecordFiles(0), DB_OK);
  t.db.CurrentRecord = 1;
  ASSERT_EQ(t.db.LockRecord(), DB_OK);
  ASSERT_EQ(t.db.MoveToRecord(KEY_NEXT, GET_LOCK | GET_UNLOCK_PREVIOUS), DB_OK);
  EXPECT_EQ(t.db.CurrentRecord, 3);
  EXPECT_FALSE(LockedForOthers(RecordPath(), LockByte(1))) << "released as previous";
  // ASSERT here, because a lock left on record 2 could make the NewRecord at the end wait without
  // end.
  ASSERT_FALSE(LockedForOthers(RecordPath(), LockByte(2))) << "passed over";
  EXPECT_TRUE(LockedForOthers(RecordPath(), LockByte(3))) << "the record reached";

  t.db.CurrentRecord = 4;
  // The record must be read to learn that it is deleted, so the lock is taken first and has to be
  // dropped again on this result.
  EXPECT_EQ(t.db.MoveToRecord(KEY_EQUAL, GET_LOCK), DB_RECORD_DELETED);
  EXPECT_FALSE(LockedForOthers(RecordPath(), LockByte(4))) << "a failed read keeps no lock";

  // Reusing a slot passed over must not wait for this process's own lock.
  ASSERT_EQ(t.db.NewRecord(), DB_OK);
  EXPECT_EQ(t.db.CurrentRecord, 2);
}

TEST_F(Records, DeleteListIsAStackOfStillDeletedSlots) {
  // One extra byte makes 5, which is no multiple of 4. Such a list is emptied as a whole, so slot
  // 3 is not reused although it is deleted and listed.
  std::vector<uint8_t> damaged = DeleteListOf({3});
  damaged.push_back(0);
  // In the second case the entries are taken from the end: 0 names no record, 2 is live and 99
  // lies past the end, so all three are dropped and 3 is the first to be used. The list is then
  // empty and the next record is appended as 5.
  struct Case {
    const char* what;
    const char* pattern;
    std::vector<uint8_t> list;
    std::vector<int32_t> records;  // of successive NewRecord calls
  } cases[] = {
      {"last entry first, then append", "DLDL", DeleteListOf({1, 3}), {3, 1, 5}},
      {"entries 0, live and outside dropped", "LLDL", DeleteListOf({3, 99, 2, 0}), {3, 5}},
      {"damaged length emptied", "LLDL", damaged, {5, 6}},
  };
  for (const Case& c : cases) {
    Write(c.pattern, c.list);
    TestDb t(Base());
    ASSERT_EQ(t.db.OpenRecordFiles(0), DB_OK);
    for (int32_t expected : c.records) {
      // Set to another value first, so that DB_OK afterwards shows the append itself stored it.
      t.db.LastStatus = DB_NO_RESULT;
      EXPECT_EQ(t.db.NewRecord(), DB_OK) << c.what;
      EXPECT_EQ(t.db.CurrentRecord, expected) << c.what;
      if (static_cast<size_t>(expected) > std::strlen(c.pattern)) {
        EXPECT_EQ(t.db.LastStatus, DB_OK) << c.what << ": appending sets it";
      }
    }
    EXPECT_TRUE(test::ReadAll(ListPath()).empty()) << c.what;
    auto file = test::ReadAll(RecordPath());
    // The last record number expected is also the highest, so its number plus slot 0 gives the
    // count of slots.
    ASSERT_EQ(file.size(), kR * (c.records.back() + 1u)) << c.what;
    for (size_t n = 1; n <= std::strlen(c.pattern); ++n) {
      const uint8_t* slot = &file[n * kR];
      bool reused = std::find(c.records.begin(), c.records.end(),
                              static_cast<int32_t>(n)) != c.records.end();
      // A deleted slot that was not handed out must keep its mark, as slot 3 does in the damaged
      // case.
      bool deleted = c.pattern[n - 1] == 'D' && !reused;
      EXPECT_EQ(slot[kStatusAt], deleted ? RECORD_DELETED : 0) << c.what << " record " << n;
      EXPECT_EQ(slot[0], n) << c.what << ": the rest of a reused slot stays";
      EXPECT_EQ(slot[kR - 1], kLastByte) << c.what;
    }
    EXPECT_EQ(file.back(), 0) << c.what << ": appended slots are zero";
  }
}

// A list that ends in a long run of entries naming no slot (zeros, as a
// list grown with a hole holds, and numbers past the end) is passed a block
// at a time, not an entry and a resize at a time: the sound entry beneath
// is reused within a few hundred file operations, not millions.
TEST_F(Records, DeleteListPassesALongRunOfEntriesThatNameNoSlot) {
  std::vector<uint8_t> list = DeleteListOf({3, 2});
  // Adds a million entries of 0 above the sound entries 3 and 2.
  list.resize(list.size() + 4 * 1000000, 0);
  // The offsets 64, 40064 and so on are multiples of 4, so each hit changes the low byte of one
  // entry and turns it into 99, past the 4 records of the file.
  for (size_t at = 64; at < list.size(); at += 40000) list[at] = 99;
  Write("LDDL", list);
  // Passes file operations on to the default Env and counts them. It is declared before the
  // database, so it is destroyed after it.
  platform::FaultEnv counting(platform::Env::Default());
  platform::SetCurrentEnv(&counting);
  TestDb t(Base());
  ASSERT_EQ(t.db.OpenRecordFiles(0), DB_OK);
  counting.Disarm();
  EXPECT_EQ(t.db.NewRecord(), DB_OK);
  EXPECT_EQ(t.db.CurrentRecord, 2);
  EXPECT_LT(counting.Operations(), 1000u);
  // The current Env must not go on pointing at a local object once the test returns.
  platform::SetCurrentEnv(nullptr);
  // Entry 2 was used and the run above it cut off, while entry 3 stays for a later NewRecord.
  EXPECT_EQ(test::ReadAll(ListPath()), DeleteListOf({3}));
}

TEST_F(Records, SerialNumbersCountFromOneInSlotZero) {
  TestDb t(Base());
  ASSERT_EQ(t.db.OpenRecordFiles(0), DB_OK);
  // AssignSerial raises the counter in the status field of slot 0 and puts the new number both in
  // the status value and in RecordBuffer. No record is needed for that, so the file still has just
  // slot 0.
  for (uint32_t want : {1u, 2u}) {
    ASSERT_EQ(t.db.AssignSerial(), DB_OK);
    EXPECT_EQ(Load32(t.status + SERIAL_OFFSET), want);
    EXPECT_EQ(Load32(t.db.RecordBuffer.get() + kStatusAt + SERIAL_OFFSET), want);
  }
  EXPECT_EQ(Load32(test::ReadAll(RecordPath()).data() + kStatusAt + SERIAL_OFFSET), 2u);

  TempDir other;
  TestDb plain(other.File("DB"), TYPE_REC_INFO);
  ASSERT_EQ(plain.db.OpenRecordFiles(0), DB_OK);
  EXPECT_EQ(plain.db.AssignSerial(), DB_OK);
  // Fields of 4, 8 and 1 bytes make 13. AssignSerial succeeds here but writes nothing, as a status
  // field of one byte has no room for a number.
  EXPECT_EQ(test::ReadAll(other.File("DB.ztr")), std::vector<uint8_t>(13, 0))
      << "no counter without a type 12 status field";
}

// Adds records to the database at base with ids k * 1000 + i, each with a
// serial number: base, k, how many.
ZT_CHILD_BODY(AddNumberedRecords) {
  // The factor 1000 keeps the IDs of the two children apart as long as each adds at most 1000:
  // child 0 uses 0 to 999, child 1 uses 1000 to 1999. The exit codes tell which step failed: 1 the
  // open, 2 the slot or the serial number, 3 the write.
  const int k = std::stoi(args.at(1));
  TestDb t(args.at(0));
  if (t.db.OpenRecordFiles(0) != DB_OK) return 1;
  for (int i = 0; i < std::stoi(args.at(2)); ++i) {
    if (t.db.NewRecord() != DB_OK || t.db.AssignSerial() != DB_OK) return 2;
    t.id = k * 1000 + i;
    std::snprintf(t.name, sizeof t.name, "P%d", k);
    // Copies the status value too, including the serial number AssignSerial left there, so the
    // number reaches the file with the record.
    t.db.FieldsToBuffer();
    if (t.db.WriteRecord(static_cast<uint32_t>(t.db.CurrentRecord)) != DB_OK) return 3;
  }
  return 0;
}

TEST_F(Records, TwoProcessesNeverShareARecordOrASerialNumber) {
  constexpr int kEach = 1000;
  constexpr int kReusable = 10;
  // All ten slots are deleted and listed, so both processes compete for the delete list first and
  // for the end of the file afterwards.
  Write(std::string(kReusable, 'D'), DeleteListOf({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  const std::string each = std::to_string(kEach);
  ASSERT_TRUE(test::RunConcurrently("AddNumberedRecords",
                                    {{Base(), "0", each}, {Base(), "1", each}}));

  TestDb t(Base());
  ASSERT_EQ(t.db.OpenRecordFiles(0), DB_OK);
  auto file = test::ReadAll(RecordPath());
  // 2000 records are added, 10 in reused slots and 1990 appended, so the file holds 2000 records
  // and slot 0, or 2001 * 18 = 36018 bytes.
  ASSERT_EQ(file.size(), kR * (2u * kEach + 1)) << "the reused slots and no more";
  EXPECT_EQ(Load32(&file[kStatusAt + SERIAL_OFFSET]), 2u * kEach);
  std::set<int32_t> ids;
  std::set<uint32_t> serials;
  for (uint32_t n = 1; n <= 2 * kEach; ++n) {
    ASSERT_EQ(t.db.ReadRecord(n, 0), DB_OK);
    EXPECT_EQ(t.status[0], 0) << n;
    ids.insert(t.id);
    serials.insert(Load32(t.status + SERIAL_OFFSET));
  }
  // Two processes given the same slot would overwrite each other and leave fewer IDs than records.
  EXPECT_EQ(ids.size(), 2u * kEach) << "no record written over by the other process";
  EXPECT_EQ(serials.size(), 2u * kEach);
  EXPECT_EQ(*serials.begin(), 1u);
  // 2000 different numbers between 1 and 2000 leave no gap, so no number was lost either.
  EXPECT_EQ(*serials.rbegin(), 2u * kEach);
  EXPECT_TRUE(test::ReadAll(ListPath()).empty());
}

TEST_F(Records, FieldsInsideAndOutsideTheFile) {
  enum Op { kRead, kWrite };
  struct Case {
    const char* what;
    Op op;
    uint32_t record;
    int32_t field;
    bool cut;  // the file ends one byte short
    int32_t expected;
  } cases[] = {
      {"last field of the last record", kRead, 2, 2, false, DB_OK},
      {"past the end", kRead, 3, 0, false, DB_LSEEK_ERROR},
      {"cut short by the end", kRead, 2, 2, true, DB_LSEEK_ERROR},
      {"before the cut", kRead, 2, 0, true, DB_OK},
      {"starting at the end", kWrite, 3, 0, false, DB_OK},
      {"straddling the end", kWrite, 2, 2, true, DB_OK},
      {"starting past the end", kWrite, 4, 0, false, DB_LSEEK_ERROR},
  };
  for (const Case& c : cases) {
    auto bytes = RecordFileOf("LL");
    if (c.cut) bytes.pop_back();
    test::WriteAll(RecordPath(), bytes);
    TestDb t(Base());
    ASSERT_EQ(t.db.OpenRecordFiles(0), DB_OK);
    t.db.CurrentRecord = 1;
    const TztDatabaseField* f = t.Field(c.field);
    // The pattern marks what a write puts in the file, and shows whether a read replaced it.
    std::memset(t.db.RecordBuffer.get(), 0x5A, kR);
    int32_t result = c.op == kRead ? t.db.ReadField(c.record, f) : t.db.WriteField(c.record, f);
    EXPECT_EQ(result, c.expected) << c.what;
    EXPECT_EQ(t.db.LastStatus, c.expected) << c.what;
    // Field access takes its record number as an argument and must not move the current position.
    EXPECT_EQ(t.db.CurrentRecord, 1) << c.what;
    auto file = test::ReadAll(RecordPath());
    size_t at = c.record * kR + f->RecordOffset;
    if (c.expected == DB_OK && c.op == kRead) {
      EXPECT_EQ(std::memcmp(t.db.RecordBuffer.get() + f->RecordOffset, &file[at], f->KeySize), 0)
          << c.what;
      EXPECT_EQ(t.id, 0) << c.what << ": the value is left to FieldFromBuffer";
    }
    if (c.expected == DB_OK && c.op == kWrite) {
      ASSERT_GE(file.size(), at + f->KeySize) << c.what;
      EXPECT_EQ(file[at], 0x5A) << c.what;
    }
    if (c.expected != DB_OK) {
      // A refused operation leaves the file exactly as it was, length included.
      EXPECT_EQ(file, bytes) << c.what;
    }
  }
  // The last case left the uncut file of 54 bytes, so record 3 would start right at its end.
  TestDb t(Base());
  ASSERT_EQ(t.db.OpenRecordFiles(0), DB_OK);
  EXPECT_EQ(t.db.ReadRecord(3, 0), DB_LSEEK_ERROR);
  EXPECT_EQ(t.db.ReadField(1, nullptr), DB_NOT_A_FIELD);
}

TEST_F(Records, EveryOperationWithoutARecordFileGivesCantOpen) {
  // The fields exist but no file was opened, so each operation has to notice that before touching
  // a file or a lock.
  TestDb t(Base());
  TztDatabase& db = t.db;
  const TztDatabaseField* f = t.Field(0);
  std::pair<const char*, std::function<int32_t()>> ops[] = {
      {"ReadRecord", [&] { return db.ReadRecord(1, 0); }},
      {"WriteRecord", [&] { return db.WriteRecord(1); }},
      {"ReadField", [&] { return db.ReadField(1, f); }},
      {"WriteField", [&] { return db.WriteField(1, f); }},
      {"LockRecord", [&] { return db.LockRecord(); }},
      {"UnlockRecord", [&] { return db.UnlockRecord(); }},
      {"AppendRecord", [&] { return db.AppendRecord(); }},
      {"NewRecord", [&] { return db.NewRecord(); }},
      {"AssignSerial", [&] { return db.AssignSerial(); }},
      {"MoveToRecord", [&] { return db.MoveToRecord(KEY_FIRST, 0); }},
  };
  for (auto& [what, op] : ops) EXPECT_EQ(op(), DB_CANT_OPEN) << what;
  EXPECT_FALSE(test::Exists(RecordPath()));
}

// A file that keeps failing for a reason that is no lock must end each
// operation with a failure, wherever the failures begin.
TEST_F(Records, PersistentFileFailuresEndWithAStatus) {
  using Mode = platform::FaultEnv::Mode;
  std::pair<const char*, std::function<int32_t(TestDb&)>> ops[] = {
      {"ReadRecord", [](TestDb& t) { return t.db.ReadRecord(1, GET_READ_LOCKED); }},
      {"WriteRecord", [](TestDb& t) { return t.db.WriteRecord(3); }},
      {"ReadField", [](TestDb& t) { return t.db.ReadField(1, t.Field(1)); }},
      {"WriteField", [](TestDb& t) { return t.db.WriteField(1, t.Field(1)); }},
      {"AppendRecord", [](TestDb& t) { return t.db.AppendRecord(); }},
      {"NewRecord", [](TestDb& t) { return t.db.NewRecord(); }},
      {"AssignSerial", [](TestDb& t) { return t.db.AssignSerial(); }},
      {"MoveToRecord", [](TestDb& t) {
         return t.db.MoveToRecord(KEY_FIRST, GET_WAIT | GET_LOCK);
       }},
  };
  platform::FaultEnv faults(platform::Env::Default());
  platform::SetCurrentEnv(&faults);
  for (auto& [what, op] : ops) {
    // Lets the failures begin one file operation later on each pass, until the call finishes
    // without meeting one. That last pass must succeed, and it ends the loop, so every point of
    // failure inside the call is covered.
    for (uint64_t n = 1;; ++n) {
      // Files and database are made anew on each pass, because a call that failed halfway may have
      // changed them.
      Write("LDL", DeleteListOf({2}));
      faults.Disarm();
      TestDb t(Base());
      t.db.WriteThrough = true;
      ASSERT_EQ(t.db.OpenRecordFiles(0), DB_OK);
      // Armed after the open, so that the open succeeds and the failures fall within the operation
      // under test.
      faults.FailAt(n, Mode::kFromThenOn);
      int32_t result = op(t);
      bool hit = faults.Hit();
      // Disarmed while t still exists, so that its destruction does not meet the failures.
      faults.Disarm();
      if (!hit) {
        EXPECT_EQ(result, DB_OK) << what;
        break;
      }
      // Failure statuses are negative. A retry loop that took these failures for a lock would
      // never get here.
      EXPECT_LT(result, 0) << what << " failing from operation " << n;
    }
  }
  platform::SetCurrentEnv(nullptr);
}

TEST(RecordBuffer, ValuesGetTheirTerminatorsOnTheWayOut) {
  // For the four text types the last character is replaced by a terminator on the way to the
  // value: "ABCD" arrives as "ABC" and a zero, and wide text loses its last unit of two bytes.
  // Characters and times arrive unchanged.
  struct Case {
    const char* what;
    int32_t type, count;
    std::vector<uint8_t> stored, value;
  } cases[] = {
      {"text", TYPE_STRING, 4, {'A', 'B', 'C', 'D'}, {'A', 'B', 'C', 0}},
      {"text, any case", TYPE_ISTRING, 4, {'A', 'B', 'C', 'D'}, {'A', 'B', 'C', 0}},
      {"wide text", TYPE_WSTRING, 3, {'a', 1, 'b', 2, 'c', 3}, {'a', 1, 'b', 2, 0, 0}},
      {"wide text, any case", TYPE_IWSTRING, 3, {'a', 1, 'b', 2, 'c', 3},
       {'a', 1, 'b', 2, 0, 0}},
      {"characters", TYPE_CHARACTER, 4, {'A', 'B', 'C', 'D'}, {'A', 'B', 'C', 'D'}},
      {"time", TYPE_TIME, 1, {1, 2, 3, 4}, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    // Exactly KeySize bytes, so that a copy past the value shows.
    std::vector<uint8_t> value(c.stored.size());
    TztDatabase db;
    ASSERT_EQ(db.AddField(KIND_NONE, value.data(), c.type, c.count, "F", ""), DB_OK);
    ASSERT_EQ(db.RecordSize, static_cast<int32_t>(c.stored.size())) << c.what;
    db.RecordBuffer.reset(new uint8_t[db.RecordSize]);
    std::memcpy(db.RecordBuffer.get(), c.stored.data(), c.stored.size());
    EXPECT_EQ(db.FieldFromBuffer(db.Fields[0].get()), value.data()) << c.what;
    EXPECT_EQ(value, c.value) << c.what;
    // The other way every byte goes as it is.
    value = c.stored;
    // Cleared so that the bytes compared must come from the value. They include the last
    // character, as no terminator is added in this direction.
    std::memset(db.RecordBuffer.get(), 0, c.stored.size());
    db.FieldsToBuffer();
    EXPECT_EQ(std::memcmp(db.RecordBuffer.get(), c.stored.data(), c.stored.size()), 0) << c.what;
  }
}

}  // namespace
}  // namespace zt
