// The database as a whole: open, create and close with the format-file
// check, the position store, and the record operations that keep every key
// in step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "core/Database.h"
#include "core/Dbmain.h"
#include "database/Dbstore.h"
#include "core/Dbtypes.h"
#include "test_util.h"

namespace zt {
namespace {

using test::TempDir;

// ID: unique tree key; NAME: case-blind text under a hash key; CODE: plain
// signed number under a not-null tree key; status last.
struct Orders {
  // AddField receives the addresses of these four variables. A successful GetRecord fills them and
  // AddRecord takes its values from them, so an Orders must stay where it was built for as long as
  // db is used.
  int32_t id = 0;
  char name[16] = {};
  int32_t code = 0;
  uint8_t status = 0;
  // Declared last, so it is destroyed first, while the variables it points at still exist.
  TztDatabase db;

  // Fields are numbered in the order of the AddField calls: ID 0, NAME 1, CODE 2, status 3. Those
  // numbers are the first argument of GetRecord in the tests below, so a new field in the middle
  // would shift them. The default kind of CODE has no KEY_NOT_NULL; the test that needs a CODE of
  // 0 refused passes that flag in.
  explicit Orders(uint32_t codeKind = KIND_TREE) {
    db.AddField(KIND_TREE | KEY_UNIQUE, &id, TYPE_LONG, 1, "ID", "");
    db.AddField(KIND_HASH, name, TYPE_ISTRING, 16, "NAME", "");
    db.AddField(codeKind, &code, TYPE_LONG, 1, "CODE", "");
    db.AddField(0, &status, TYPE_REC_INFO, 1, "", "");
  }

  // ClearRecord comes first because it resets the bound variables and would wipe values set before
  // it. strncpy writes at most 15 bytes, so name[15] is left alone and has to stay zero to end a
  // long name.
  int32_t Add(int32_t i, const char* n, int32_t c) {
    db.ClearRecord();
    id = i;
    std::strncpy(name, n, sizeof name - 1);
    code = c;
    return db.AddRecord();
  }
};

// Another process's lock on the record with an id: path, id.
ZT_CHILD_BODY(LockOrderElsewhere) {
  // Static, so that the open database and its lock outlive the return from this body. A local
  // would be destroyed on return, before the parent could test against the lock.
  static Orders other;
  if (other.db.Open(args.at(0)) != DB_OK) return 1;
  other.id = std::stoi(args.at(1));
  // The result becomes the status the parent compares with 0, so a lock that was not obtained
  // shows up there, as does the 1 returned above for a failed open.
  return other.db.GetRecord(0, KEY_EQUAL, GET_LOCK);
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty directory of its
// own and may reuse the name ORDERS.
class Database : public ::testing::Test {
 protected:
  // Gives a base path without extension; the database appends its own, so tests add ".zt", ".ztr"
  // and so on when they look at one file.
  std::string Path(const char* name = "ORDERS") { return dir_.File(name); }

  // Records 1 and 2, and another process that holds record 2's lock.
  std::unique_ptr<test::ChildHolder> LockedElsewhere() {
    {
      // The inner scope ends this object before the child process opens the same files.
      Orders o;
      EXPECT_EQ(o.db.Create(Path()), DB_OK);
      EXPECT_EQ(o.Add(1, "a", 1), DB_OK);
      EXPECT_EQ(o.Add(2, "b", 2), DB_OK);
    }
    // The argument is an id, not a record number; here the two agree because ids 1 and 2 are added
    // in that order to an empty database.
    auto holder = std::make_unique<test::ChildHolder>("LockOrderElsewhere",
                                                      std::vector<std::string>{Path(), "2"});
    // Only EXPECT macros work here, since a failing ASSERT returns without a value and this
    // function has to return a pointer. Callers therefore assert the status again before they rely
    // on the lock.
    EXPECT_EQ(holder->status(), 0);
    return holder;
  }

  TempDir dir_;
};

TEST_F(Database, CreateOpensAndWritesTheFormatFile) {
  Orders o;
  ASSERT_EQ(o.db.Create(Path()), DB_OK);
  EXPECT_TRUE(o.db.IsOpen);
  EXPECT_EQ(o.db.RecordCount(), 0);
  EXPECT_EQ(o.db.BaseName, "ORDERS");
  // Trees and hashes are numbered separately: ID and CODE are the two trees, .t01 and .t02, and
  // NAME is the first hash, .h01.
  for (const char* ext : {".zt", ".ztr", ".ztx", ".t01", ".t02", ".h01"}) {
    EXPECT_TRUE(test::Exists(Path() + ext)) << ext;
  }
  EXPECT_EQ(o.db.Close(), DB_OK);
  EXPECT_FALSE(o.db.IsOpen);

  // No AddField calls here: the field count and record size can only come from the format file.
  TztDatabase loaded;
  ASSERT_EQ(loaded.OpenCatalogue(Path()), DB_OK);
  EXPECT_EQ(loaded.FieldCount, 4);
  EXPECT_EQ(loaded.RecordSize, o.db.RecordSize);
}

TEST_F(Database, CreateReplacesAndCreateNewRefusesAnExistingDatabase) {
  {
    Orders o;
    ASSERT_EQ(o.db.Create(Path()), DB_OK);
    ASSERT_EQ(o.Add(1, "a", 1), DB_OK);
  }
  Orders o;
  // The refusal leaves the object closed, unlike a failed Open, so the same object can go straight
  // on to Open below.
  EXPECT_EQ(o.db.CreateNew(Path()), DB_CANT_OPEN);
  EXPECT_EQ(o.db.LastStatus, DB_CANT_OPEN);
  EXPECT_EQ(o.db.FailedFile, Path() + ".zt");
  EXPECT_EQ(o.db.FailedReason, DATABASE_EXISTS);
  EXPECT_FALSE(o.db.IsOpen);
  ASSERT_EQ(o.db.Open(Path()), DB_OK);
  EXPECT_EQ(o.db.RecordCount(), 1) << "CreateNew touched nothing";
  EXPECT_EQ(o.db.FailedFile, "") << "cleared by an open that succeeds";
  ASSERT_EQ(o.db.Close(), DB_OK);

  ASSERT_EQ(o.db.Create(Path()), DB_OK);
  EXPECT_EQ(o.db.RecordCount(), 0) << "Create replaces";
  ASSERT_EQ(o.db.Close(), DB_OK);

  Orders fresh;
  EXPECT_EQ(fresh.db.CreateNew(Path("NEW")), DB_OK);
  EXPECT_EQ(fresh.Add(1, "a", 1), DB_OK);
}

TEST_F(Database, AFailedOpenNamesItsFileAndWhy) {
  {
    Orders o;
    ASSERT_EQ(o.db.Create(Path()), DB_OK);
  }
  std::remove((Path() + ".ztr").c_str());
  Orders o;
  // Read-only matters here, because an ordinary open creates the files that are missing and would
  // not fail.
  EXPECT_EQ(o.db.Open(Path(), 0, OPEN_READ_ONLY), DB_FILE_NOT_FOUND);
  EXPECT_EQ(o.db.FailedFile, Path() + ".ztr");
  EXPECT_EQ(o.db.FailedReason, "no such file");

  // A file of no bytes exists but holds no catalogue, so its reason differs from that of the
  // missing file tested next.
  test::WriteAll(Path("EMPTY") + ".zt", {});
  TztDatabase empty;
  EXPECT_NE(empty.OpenCatalogue(Path("EMPTY")), DB_OK);
  EXPECT_EQ(empty.FailedFile, Path("EMPTY") + ".zt");
  EXPECT_EQ(empty.FailedReason, NOT_A_DATABASE_FILE);

  TztDatabase none;
  EXPECT_EQ(none.OpenCatalogue(Path("NONE")), DB_CANT_OPEN);
  EXPECT_EQ(none.FailedFile, Path("NONE") + ".zt");
  EXPECT_EQ(none.FailedReason, "no such file");
}

TEST_F(Database, OpenWritesAMissingFormatFileAndChecksAnExistingOne) {
  {
    Orders o;
    ASSERT_EQ(o.db.Open(Path()), DB_OK) << "missing files are created";
    ASSERT_EQ(o.Add(1, "a", 1), DB_OK);
  }
  // Another record layout under the same name is refused, files untouched.
  auto before = test::ReadAll(Path() + ".ztr");
  // One field of two longs plus the status gives another layout than the four fields of Orders.
  TztDatabase other;
  int32_t wide[2];
  uint8_t status;
  other.AddField(0, wide, TYPE_LONG, 2, "W", "");
  other.AddField(0, &status, TYPE_REC_INFO, 1, "", "");
  EXPECT_EQ(other.Open(Path()), DB_FORMAT_MISMATCH);
  // A failed Open still leaves the object marked open, so Close has to follow before it is used
  // again.
  EXPECT_TRUE(other.IsOpen) << "set whatever the result";
  EXPECT_EQ(other.Close(), DB_OK);
  EXPECT_EQ(test::ReadAll(Path() + ".ztr"), before);
}

TEST_F(Database, StaleListNamesAreRewrittenSilently) {
  {
    Orders o;
    ASSERT_EQ(o.db.Create(Path()), DB_OK);
  }
  auto original = test::ReadAll(Path() + ".zt");
  // Same layout, a list name on a field before the status field.
  TztDatabase relisted;
  // The same fields as Orders, declared by hand because only the last argument of CODE may differ.
  int32_t id, code;
  char name[16];
  uint8_t status;
  relisted.AddField(KIND_TREE | KEY_UNIQUE, &id, TYPE_LONG, 1, "ID", "");
  relisted.AddField(KIND_HASH, name, TYPE_ISTRING, 16, "NAME", "");
  relisted.AddField(KIND_TREE, &code, TYPE_LONG, 1, "CODE", "AB");
  relisted.AddField(0, &status, TYPE_REC_INFO, 1, "", "");
  ASSERT_EQ(relisted.Open(Path()), DB_OK);
  auto rewritten = test::ReadAll(Path() + ".zt");
  // Bytes 4 and 5 are read below, so a shorter file has to stop the test here.
  ASSERT_GE(rewritten.size(), 6u);
  EXPECT_NE(rewritten, original);
  // The signature is stored low byte first. 'A' + 'B' is 65 + 66 = 131, so byte 4 holds 131 and
  // byte 5 holds 0.
  EXPECT_EQ(rewritten[4] | rewritten[5] << 8, 'A' + 'B') << "the new signature";
}

TEST_F(Database, BaseNameOfNineCharactersIsRefusedBeforeAnyFile) {
  Orders o;
  EXPECT_EQ(o.db.Open(Path("CUSTOMERS")), DB_NAME_TOO_LONG);
  EXPECT_TRUE(o.db.IsOpen);
  EXPECT_EQ(o.db.Close(), DB_OK);
  EXPECT_FALSE(test::Exists(Path("CUSTOMERS") + ".zt"));
  EXPECT_FALSE(test::Exists(Path("CUSTOMERS") + ".ztr"));
}

TEST_F(Database, ReadOnlyOpenCreatesNothing) {
  Orders o;
  // Without a format file the result is DB_CANT_OPEN. Further down the format file exists and only
  // a key file is gone, which gives DB_FILE_NOT_FOUND instead.
  EXPECT_EQ(o.db.Open(Path(), 0, OPEN_READ_ONLY), DB_CANT_OPEN);
  o.db.Close();
  EXPECT_FALSE(test::Exists(Path() + ".zt"));
  EXPECT_FALSE(test::Exists(Path() + ".ztr"));

  ASSERT_EQ(o.db.Create(Path()), DB_OK);
  ASSERT_EQ(o.Add(1, "a", 1), DB_OK);
  o.db.Close();
  std::remove((Path() + ".h01").c_str());
  Orders reader;
  EXPECT_EQ(reader.db.Open(Path(), 0, OPEN_READ_ONLY), DB_FILE_NOT_FOUND);
  EXPECT_FALSE(test::Exists(Path() + ".h01"));
}

// Two ways to miss the rule: a last field that is not TYPE_REC_INFO, and no fields at all. Create
// and Open both refuse with the same status.
TEST_F(Database, ACatalogueWithoutAStatusFieldLastIsRefused) {
  TztDatabase db;
  int32_t id;
  db.AddField(KIND_TREE, &id, TYPE_LONG, 1, "ID", "");
  EXPECT_EQ(db.Create(Path()), DB_FORMAT_MISMATCH);
  TztDatabase empty;
  EXPECT_EQ(empty.Open(Path("EMPTY")), DB_FORMAT_MISMATCH);
}

TEST_F(Database, AddAndFindByEveryKey) {
  Orders o;
  ASSERT_EQ(o.db.Create(Path()), DB_OK);
  ASSERT_EQ(o.Add(10, "Smith", -5), DB_OK);
  EXPECT_EQ(o.db.CurrentRecord, 1);
  ASSERT_EQ(o.Add(20, "Jones", 7), DB_OK);
  ASSERT_EQ(o.Add(30, "smith", -5), DB_OK);
  EXPECT_EQ(o.db.RecordCount(), 3);
  EXPECT_EQ(o.db.LiveRecordCount(), 3);

  // Clearing first shows that ID alone is enough for the search; the name and code checked
  // afterwards must come from the record.
  o.db.ClearRecord();
  o.id = 20;
  ASSERT_EQ(o.db.GetRecord(0, KEY_EQUAL, 0), DB_OK);
  EXPECT_EQ(o.db.CurrentRecord, 2);
  EXPECT_STREQ(o.name, "Jones");
  EXPECT_EQ(o.code, 7);

  std::strcpy(o.name, "Smith");
  ASSERT_EQ(o.db.GetRecord(1, KEY_EQUAL, 0), DB_OK);
  EXPECT_EQ(o.db.CurrentRecord, 1);
  // Names compare case-blind, but the hash uses the bytes as written. 'S' is 83 and 's' is 115, so
  // the sums are 517 and 549, and walking on from record 1 does not reach record 3.
  EXPECT_EQ(o.db.GetRecord(1, KEY_NEXT, 0), DB_END_OF_FILE)
      << "'smith' has another byte sum, so another bucket";

  // Key order over negative and positive numbers.
  std::vector<int32_t> seen;
  for (int32_t r = o.db.GetRecord(2, KEY_FIRST, 0); r == DB_OK;
       r = o.db.GetRecord(2, KEY_NEXT, 0)) {
    seen.push_back(o.db.CurrentRecord);
  }
  // The codes are -5, 7 and -5 for records 1, 2 and 3. Signed order puts both -5 entries before 7,
  // and the equal ones come out as 1, then 3.
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 3, 2}));
  EXPECT_EQ(o.db.LastStatus, DB_END_OF_FILE);
  EXPECT_EQ(o.db.CurrentRecord, 2) << "the last record read stays current";
}

TEST_F(Database, GetRecordErrorsAndRecordOrder) {
  Orders o;
  ASSERT_EQ(o.db.Create(Path()), DB_OK);
  // With no records even record order has nothing to give, and the result is end of file, not an
  // error of its own.
  EXPECT_EQ(o.db.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, 0), DB_END_OF_FILE);
  EXPECT_EQ(o.db.LastStatus, DB_END_OF_FILE);
  ASSERT_EQ(o.Add(1, "a", 1), DB_OK);
  ASSERT_EQ(o.Add(2, "b", 2), DB_OK);
  EXPECT_EQ(o.db.GetRecord(3, KEY_EQUAL, 0), DB_NOT_KEY_FIELD) << "the status field";
  EXPECT_EQ(o.db.GetRecord(4, KEY_EQUAL, 0), DB_NOT_A_FIELD);
  EXPECT_EQ(o.db.GetRecord(KEY_INDEX_LIST_ORDER, KEY_FIRST, 0), DB_NO_PARENT);
  ASSERT_EQ(o.db.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_FIRST, 0), DB_OK);
  EXPECT_EQ(o.id, 1);
  ASSERT_EQ(o.db.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_NEXT, 0), DB_OK);
  EXPECT_EQ(o.id, 2);
  EXPECT_EQ(o.db.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_NEXT, 0), DB_END_OF_FILE);
}

TEST_F(Database, AFailedSearchPutsThePositionBack) {
  Orders o;
  ASSERT_EQ(o.db.Create(Path()), DB_OK);
  // Ids 10 to 50 go to records 1 to 5, so id 30 is record 3 and 35 falls in a gap between two
  // keys.
  for (int32_t i = 1; i <= 5; ++i) ASSERT_EQ(o.Add(i * 10, "x", i), DB_OK);
  o.id = 30;
  ASSERT_EQ(o.db.GetRecord(0, KEY_EQUAL, 0), DB_OK);
  TztDatabaseField& key = *o.db.Fields[0];
  // All three describe where the tree walk stands. A failed search has to restore them together,
  // or KEY_NEXT would go on from somewhere else.
  int32_t position = key.Position, node = key.CurrentNode, state = key.CursorState;
  std::vector<uint8_t> buffer(o.db.RecordBuffer.get(), o.db.RecordBuffer.get() + o.db.RecordSize);

  o.id = 35;  // absent: the search moves the cursor and fails
  // This changes the expected copy, not the database. ID is the first field and is stored low byte
  // first, so 30 becomes 35 by changing byte 0 alone.
  buffer[0] = 35;  // the position saved includes the value searched for
  EXPECT_EQ(o.db.GetRecord(0, KEY_EQUAL, 0), DB_END_OF_FILE);
  EXPECT_EQ(o.db.CurrentRecord, 3);
  EXPECT_EQ(o.id, 35);
  EXPECT_EQ(key.Position, position);
  EXPECT_EQ(key.CurrentNode, node);
  EXPECT_EQ(key.CursorState, state);
  EXPECT_EQ(std::vector<uint8_t>(o.db.RecordBuffer.get(), o.db.RecordBuffer.get() + o.db.RecordSize),
            buffer);
  ASSERT_EQ(o.db.GetRecord(0, KEY_NEXT, 0), DB_OK) << "the walk goes on from 30";
  EXPECT_EQ(o.id, 40);

  o.id = 35;
  // Record 40 is current from the walk above, so its ID replaces the 35 that was searched for. A
  // caller who still needs the search value must keep it or leave restore on.
  EXPECT_EQ(o.db.GetRecord(0, KEY_EQUAL, GET_NO_RESTORE), DB_END_OF_FILE);
  EXPECT_EQ(o.id, 40) << "without restore the tree key's value comes back from the buffer";
}

TEST_F(Database, PositionStoreRoundTripAndNone) {
  Orders o;
  ASSERT_EQ(o.db.Create(Path()), DB_OK);
  ASSERT_EQ(o.Add(1, "a", 1), DB_OK);
  // The store is handed over to RestorePosition with std::move and must not be used after that.
  auto store = o.db.SavePosition();
  ASSERT_NE(store, nullptr);
  o.db.ClearRecord();
  EXPECT_EQ(o.id, 0);
  EXPECT_EQ(o.db.RestorePosition(std::move(store)), DB_OK);
  EXPECT_EQ(o.id, 1);
  EXPECT_EQ(o.db.CurrentRecord, 1);
  EXPECT_EQ(o.db.RestorePosition(nullptr), DB_UNKNOWN_COMMAND);
}

TEST_F(Database, UniqueAndNotNullKeysRefuseAnAdd) {
  Orders o(KIND_TREE | KEY_NOT_NULL);
  ASSERT_EQ(o.db.Create(Path()), DB_OK);
  ASSERT_EQ(o.Add(1, "a", 5), DB_OK);
  o.id = 1;  // a duplicate, added without clearing first
  // SavedRecord is compared before and after, because a refused add must leave it as it was.
  std::vector<uint8_t> saved(o.db.SavedRecord.get(), o.db.SavedRecord.get() + o.db.RecordSize);
  EXPECT_EQ(o.db.AddRecord(), DB_DUPLICATE_KEY);
  EXPECT_EQ(o.db.LastStatus, DB_DUPLICATE_KEY);
  EXPECT_EQ(std::vector<uint8_t>(o.db.SavedRecord.get(), o.db.SavedRecord.get() + o.db.RecordSize),
            saved);
  // Id 2 is new, so the unique key has no objection and the CODE of 0 alone causes the refusal.
  EXPECT_EQ(o.Add(2, "c", 0), DB_NULL_KEY);
  // A refused add takes no record number.
  ASSERT_EQ(o.Add(3, "d", 7), DB_OK);
  EXPECT_EQ(o.db.CurrentRecord, 2);
  o.code = 6;
  EXPECT_EQ(o.db.GetRecord(2, KEY_EQUAL, 0), DB_END_OF_FILE) << "no key entry for a refused add";
}

TEST_F(Database, AnAddedRecordIsLiveWhateverTheCallerPutInItsStatus) {
  Orders o;
  ASSERT_EQ(o.db.Create(Path()), DB_OK);
  o.db.ClearRecord();
  o.id = 1;
  // Set after ClearRecord, which would reset it. AddRecord puts 0 in both the stored record and
  // this variable.
  o.status = 1;
  ASSERT_EQ(o.db.AddRecord(), DB_OK);
  EXPECT_EQ(o.status, 0);
  ASSERT_EQ(o.db.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_FIRST, 0), DB_OK) << "not deleted on disk";
}

TEST_F(Database, UpdateMovesKeysAndWritesOnlyChangedFields) {
  Orders o;
  ASSERT_EQ(o.db.Create(Path()), DB_OK);
  // An update needs a current record, and a newly created database has none.
  EXPECT_EQ(o.db.UpdateRecord(), DB_NO_SUCH_RECORD);
  ASSERT_EQ(o.Add(1, "abc", 5), DB_OK);
  ASSERT_EQ(o.Add(2, "xyz", 6), DB_OK);

  o.id = 1;
  ASSERT_EQ(o.db.GetRecord(0, KEY_EQUAL, 0), DB_OK);
  o.code = 9;
  std::strcpy(o.name, "ABC");  // equal for the case-blind key, still an edit
  ASSERT_EQ(o.db.UpdateRecord(), DB_OK);

  o.code = 5;
  EXPECT_EQ(o.db.GetRecord(2, KEY_EQUAL, 0), DB_END_OF_FILE) << "the old tree entry is gone";
  o.code = 9;
  ASSERT_EQ(o.db.GetRecord(2, KEY_EQUAL, 0), DB_OK);
  EXPECT_EQ(o.db.CurrentRecord, 1);
  EXPECT_STREQ(o.name, "ABC") << "a change of case is written";

  // Only changed fields are written: a byte changed behind the object's back
  // in an unchanged field survives an update of another field.
  auto bytes = test::ReadAll(Path() + ".ztr");
  int32_t R = o.db.RecordSize;
  // Record n starts at n * R, so record 1 is at R. ID takes 4 bytes and NAME follows; "ABC" and
  // its terminator use NAME bytes 0 to 3, so byte 10 can change without altering the text.
  bytes[R + 4 + 10] = 'Q';  // record 1, NAME, after its terminator
  test::WriteAll(Path() + ".ztr", bytes);
  // Only CODE differs now. Writing the whole record would put the buffer's old byte over the 'Q'.
  o.code = 11;
  ASSERT_EQ(o.db.UpdateRecord(), DB_OK);
  EXPECT_EQ(test::ReadAll(Path() + ".ztr")[R + 4 + 10], 'Q');

  // A unique key hit on the record itself is no duplicate; on another one is.
  ASSERT_EQ(o.db.UpdateRecord(), DB_OK);
  // Id 2 belongs to record 2 while record 1 is current, so this hit is a real duplicate.
  o.id = 2;
  EXPECT_EQ(o.db.UpdateRecord(), DB_DUPLICATE_KEY);

  o.db.ClearRecord();
  EXPECT_EQ(o.db.UpdateRecord(), DB_NO_SUCH_RECORD);
}

TEST_F(Database, GetRecordWithLocksHeldByAnotherProcess) {
  auto holder = LockedElsewhere();
  ASSERT_EQ(holder->status(), 0);

  Orders o;
  ASSERT_EQ(o.db.Open(Path()), DB_OK);
  o.id = 2;
  // Without flags a locked record is refused at once, even for reading; GET_READ_LOCKED reads it
  // all the same.
  EXPECT_EQ(o.db.GetRecord(0, KEY_EQUAL, 0), DB_RECORD_LOCKED);
  EXPECT_EQ(o.db.GetRecord(0, KEY_EQUAL, GET_READ_LOCKED), DB_OK);
  EXPECT_EQ(o.code, 2);

  int waits = 0;
  // Runs while GetRecord is waiting, so the lock is given up in the middle of the call. The count
  // below is a minimum, as the wait may take more rounds after the release.
  o.db.OnLockWait = [&] {
    if (++waits == 3) holder->Release();
  };
  // The code is still 2 from the read above; clearing it makes the later check prove a new read.
  o.db.ClearRecord();
  o.id = 2;
  EXPECT_EQ(o.db.GetRecord(0, KEY_EQUAL, GET_WAIT | GET_LOCK), DB_OK);
  EXPECT_GE(waits, 3);
  EXPECT_EQ(o.code, 2);
  // Asking again for the record this object holds locked does not wait for
  // itself.
  EXPECT_EQ(o.db.GetRecord(0, KEY_EQUAL, GET_WAIT | GET_LOCK), DB_OK);
}

TEST_F(Database, AWaitForALockedRecordEndsWhenCancelled) {
  auto holder = LockedElsewhere();
  ASSERT_EQ(holder->status(), 0);

  // Each case reaches the lock by another route or with other wait flags. The holder never
  // releases, so only the cancel callback can end the wait.
  struct Case {
    const char* what;
    std::function<int32_t(Orders&)> op;
  } cases[] = {
      {"by key, lock", [](Orders& o) { return o.db.GetRecord(0, KEY_EQUAL, GET_WAIT | GET_LOCK); }},
      {"by key, read", [](Orders& o) { return o.db.GetRecord(0, KEY_EQUAL, GET_WAIT); }},
      {"busy wait", [](Orders& o) {
         return o.db.GetRecord(0, KEY_EQUAL, GET_WAIT | GET_LOCK | GET_BUSY_WAIT);
       }},
      {"record order, lock", [](Orders& o) {
         // KEY_EQUAL in record order goes by the current record number, not by a key value, so the
         // number is set directly.
         o.db.CurrentRecord = 2;
         return o.db.MoveToRecord(KEY_EQUAL, GET_WAIT | GET_LOCK);
       }},
  };
  for (const Case& c : cases) {
    Orders o;
    ASSERT_EQ(o.db.Open(Path()), DB_OK);
    int asked = 0;
    // Answers false twice and true the third time, so the wait must stop after exactly three
    // questions.
    o.db.OnLockWaitCancel = [&] { return ++asked == 3; };
    o.id = 2;
    EXPECT_EQ(c.op(o), DB_RECORD_LOCKED) << c.what;
    EXPECT_EQ(asked, 3) << c.what;
  }
}

TEST_F(Database, DeleteRecordEmptiesEveryKeyAndFreesTheSlot) {
  Orders o;
  ASSERT_EQ(o.db.Create(Path()), DB_OK);
  ASSERT_EQ(o.Add(1, "a", 5), DB_OK);
  ASSERT_EQ(o.Add(2, "b", 6), DB_OK);
  ASSERT_EQ(o.Add(3, "c", 7), DB_OK);

  // The variables still hold record 3 from the last Add, so the id of 2 checked below shows that
  // they were filled again from the deleted record.
  o.db.SetCurrentRecord(2);
  ASSERT_EQ(o.db.DeleteRecord(), DB_OK);
  EXPECT_EQ(o.id, 2) << "the values show the record deleted";
  EXPECT_EQ(o.status & RECORD_DELETED, RECORD_DELETED);
  EXPECT_EQ(o.db.LiveRecordCount(), 2);
  // The delete list holds record numbers of four bytes each, low byte first: one entry, for record
  // 2.
  EXPECT_EQ(test::ReadAll(Path() + ".ztx"), (std::vector<uint8_t>{2, 0, 0, 0}));
  // Gone from the tree, the hash and the not-unique tree.
  o.db.ClearRecord();
  o.id = 2;
  EXPECT_EQ(o.db.GetRecord(0, KEY_EQUAL, 0), DB_END_OF_FILE);
  std::strcpy(o.name, "B");
  EXPECT_NE(o.db.GetRecord(1, KEY_EQUAL, 0), DB_OK);
  o.code = 6;
  EXPECT_EQ(o.db.GetRecord(2, KEY_EQUAL, 0), DB_END_OF_FILE);

  struct Case {
    int32_t record;
    // Record 2 is already deleted, 4 is one past the last record, and 0 is not a record number.
    int32_t status;
  } refusals[] = {{2, DB_RECORD_DELETED}, {4, DB_NO_SUCH_RECORD}, {0, DB_NO_SUCH_RECORD}};
  for (const Case& c : refusals) {
    o.db.SetCurrentRecord(c.record);
    EXPECT_EQ(o.db.DeleteRecord(), c.status) << c.record;
    EXPECT_EQ(o.db.LastStatus, c.status) << c.record;
  }
  // A refused delete adds no entry. A second one for record 2 would offer the same slot to two
  // adds.
  EXPECT_EQ(test::ReadAll(Path() + ".ztx"), (std::vector<uint8_t>{2, 0, 0, 0}));

  ASSERT_EQ(o.Add(2, "b", 6), DB_OK);
  EXPECT_EQ(o.db.CurrentRecord, 2) << "the freed slot is reused";
  o.id = 2;
  EXPECT_EQ(o.db.GetRecord(0, KEY_EQUAL, 0), DB_OK);
}

// A key out of step with the records (emptied here) never filed the record,
// which does not stop a delete. A delete list that lost the end of a write
// is emptied before the entry goes on, as NewRecord empties it.
TEST_F(Database, DeleteRecordCopesWithDamagedKeysAndDeleteList) {
  struct Case {
    // An empty key file stands for lost entries. Two bytes are less than one list entry, and six
    // are a whole entry for record 5 with half of another.
    const char* file;
    std::vector<uint8_t> bytes;
  } cases[] = {{".t01", {}}, {".h01", {}}, {".ztx", {9, 9}}, {".ztx", {5, 0, 0, 0, 9, 9}}};
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.File("ORDERS");
    {
      Orders o;
      ASSERT_EQ(o.db.Create(path), DB_OK);
      ASSERT_EQ(o.Add(1, "a", 5), DB_OK);
      ASSERT_EQ(o.Add(2, "b", 6), DB_OK);
    }
    test::WriteAll(path + c.file, c.bytes);
    Orders o;
    ASSERT_EQ(o.db.Open(path), DB_OK);
    o.db.SetCurrentRecord(1);
    EXPECT_EQ(o.db.DeleteRecord(), DB_OK) << c.file;
    // Just record 1 remains, so even the complete entry for 5 is dropped with the broken end.
    // Keeping it could hand out a slot in a file of two records.
    EXPECT_EQ(test::ReadAll(path + ".ztx"), (std::vector<uint8_t>{1, 0, 0, 0})) << c.file;
    ASSERT_EQ(o.Add(3, "c", 7), DB_OK);
    EXPECT_EQ(o.db.CurrentRecord, 1) << c.file;
  }
}

TEST_F(Database, DeleteRecordOfARecordLockedElsewhereChangesNothing) {
  {
    Orders o;
    ASSERT_EQ(o.db.Create(Path()), DB_OK);
    ASSERT_EQ(o.Add(1, "a", 5), DB_OK);
  }
  test::ChildHolder holder("LockOrderElsewhere", {Path(), "1"});
  ASSERT_EQ(holder.status(), 0);
  Orders o;
  ASSERT_EQ(o.db.Open(Path()), DB_OK);
  o.db.SetCurrentRecord(1);
  EXPECT_EQ(o.db.DeleteRecord(), DB_RECORD_LOCKED);
  EXPECT_EQ(o.db.LiveRecordCount(), 1);
  // The list file exists but is empty, so the refusal came before any entry was written.
  EXPECT_EQ(test::ReadAll(Path() + ".ztx"), std::vector<uint8_t>{});
  holder.Release();
  // The refused delete left record 1 current, so it can be tried again without selecting the
  // record anew.
  EXPECT_EQ(o.db.DeleteRecord(), DB_OK);
}

TEST_F(Database, DeleteRecordOfAClosedDatabaseGivesCantOpen) {
  Orders o;
  // Selecting a number works on a closed database; the refusal comes from DeleteRecord itself.
  o.db.SetCurrentRecord(1);
  EXPECT_EQ(o.db.DeleteRecord(), DB_CANT_OPEN);
  EXPECT_EQ(o.db.ReleaseSlot(1), DB_CANT_OPEN);
}

TEST_F(Database, CloseAndReopenKeepsCatalogueAndCallbacks) {
  Orders o;
  int stages = 0;
  o.db.OnRebuildStage = [&](std::string) { ++stages; };
  ASSERT_EQ(o.db.Create(Path()), DB_OK);
  ASSERT_EQ(o.Add(7, "a", 1), DB_OK);
  ASSERT_EQ(o.db.Close(), DB_OK);
  // Close gives up the buffer but keeps the field definitions, so the second Open needs no
  // AddField calls. A pointer into the buffer must not be kept across Close.
  EXPECT_EQ(o.db.RecordBuffer, nullptr);
  EXPECT_EQ(o.db.FieldCount, 4);
  ASSERT_EQ(o.db.Open(Path()), DB_OK);
  o.id = 7;
  EXPECT_EQ(o.db.GetRecord(0, KEY_EQUAL, 0), DB_OK);
  EXPECT_TRUE(o.db.OnRebuildStage);
}

}  // namespace
}  // namespace zt
