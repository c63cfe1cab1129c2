// Key searches and walks over key files that do not match their record
// file: entries of deleted records, entries of records that hold another
// value now, entries past the end of the record file, and chains or nodes
// that loop. Every command must answer with right records only, or end with
// a status code, and never run on. Also the states a writer leaves when it
// is killed half way through an add or an update.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/Database.h"
#include "core/Dbtypes.h"
#include "keys/Dbhash.h"
#include "keys/Dbtree.h"
#include "test_util.h"

namespace zt {
namespace {

using test::TempDir;

constexpr int32_t kId = 0;    // tree, unique
constexpr int32_t kCode = 1;  // tree
constexpr int32_t kTag = 2;   // hash
constexpr int32_t kSerial = 3;  // hash, unique
// More moves than any walk over these few records needs when it is sound.
constexpr int kMoveBound = 64;

// Six records; CODE and TAG hold the same value, 20 twice.
const std::vector<int32_t> kCodes = {10, 20, 20, 30, 40, 50};

struct Walks {
  int32_t id = 0;
  int32_t code = 0;
  int32_t tag = 0;
  int32_t serial = 0;
  uint8_t status = 0;
  TztDatabase db;

  Walks() {
    db.AddField(KIND_TREE | KEY_UNIQUE, &id, TYPE_LONG, 1, "ID", "");
    db.AddField(KIND_TREE, &code, TYPE_LONG, 1, "CODE", "");
    db.AddField(KIND_HASH, &tag, TYPE_LONG, 1, "TAG", "");
    db.AddField(KIND_HASH | KEY_UNIQUE, &serial, TYPE_LONG, 1, "SERIAL", "");
    db.AddField(0, &status, TYPE_REC_INFO, 1, "", "");
  }

  int32_t Add(int32_t i, int32_t c) {
    db.ClearRecord();
    id = i;
    code = c;
    tag = c;
    serial = i;
    return db.AddRecord();
  }

  TztDatabaseField* F(int32_t i) { return db.Fields[i].get(); }

  // Writes one field of record r straight into the record file, keys untouched.
  void Poke(int32_t r, int32_t field, const void* bytes) {
    TztDatabaseField* f = F(field);
    std::memcpy(db.RecordBuffer.get() + f->RecordOffset, bytes, static_cast<size_t>(f->KeySize));
    ASSERT_EQ(db.WriteField(static_cast<uint32_t>(r), f), DB_OK);
  }
  void MarkDeleted(int32_t r) {
    ASSERT_EQ(db.ReadRecord(static_cast<uint32_t>(r), 0), DB_OK);
    const uint8_t deleted = RECORD_DELETED;
    Poke(r, kSerial + 1, &deleted);
  }
};

// What a record holds, as the test made it: its value, or gone.
using Truth = std::map<int32_t, int32_t>;

// ---- Damage ------------------------------------------------------------------

// The tree node of value v: its offset and words.
TreeNode NodeOf(Walks* w, int32_t field, int32_t v) {
  TztDatabaseField* f = w->F(field);
  *reinterpret_cast<int32_t*>(f->Value) = v;
  TreeNode n;
  EXPECT_EQ(FindKey(&w->db, f, &n), DB_OK);
  f->CursorState = AT_NODE;
  f->Position = f->CurrentNode;
  return n;
}

void TreeNodeLinksToItself(Walks* w, int32_t v) {
  TreeNode n = NodeOf(w, kCode, v);
  TztDatabaseField* f = w->F(kCode);
  n.right = static_cast<uint32_t>(f->Position);
  ASSERT_EQ(WriteNode(&w->db, f, n), DB_OK);
}

// The last link of v's chain leads back to its first.
void TreeChainLoops(Walks* w, int32_t v) {
  TreeNode n = NodeOf(w, kCode, v);
  TztDatabaseField* f = w->F(kCode);
  ASSERT_NE(n.head, n.tail);
  f->CursorState = AT_LINK;
  f->Position = static_cast<int32_t>(n.tail);
  TreeLink l;
  ASSERT_EQ(ReadLink(&w->db, f, &l), DB_OK);
  l.next = n.head;
  ASSERT_EQ(WriteLink(&w->db, f, l), DB_OK);
}

void HashEntryLinksToItself(Walks* w, int32_t v) {
  TztDatabaseField* f = w->F(kTag);
  w->tag = v;
  ASSERT_EQ(HashFind(&w->db, f), DB_OK);
  HashEntry e;
  ASSERT_EQ(HashReadEntry(&w->db, f, &e), DB_OK);
  e.next = static_cast<uint32_t>(f->Position);
  ASSERT_EQ(HashWriteEntry(&w->db, f, e), DB_OK);
}

void HashChainLoops(Walks* w, int32_t v) {
  TztDatabaseField* f = w->F(kTag);
  w->tag = v;
  ASSERT_EQ(HashFind(&w->db, f), DB_OK);
  const uint32_t head = static_cast<uint32_t>(f->Position);
  ASSERT_EQ(HashFindLast(&w->db, f), DB_OK);
  HashEntry e;
  ASSERT_EQ(HashReadEntry(&w->db, f, &e), DB_OK);
  e.next = head;
  ASSERT_EQ(HashWriteEntry(&w->db, f, e), DB_OK);
}

// Entries under v for a record the record file does not have.
void EntriesPastTheEnd(Walks* w, int32_t v) {
  w->code = v;
  w->tag = v;
  ASSERT_EQ(TreeInsert(&w->db, w->F(kCode), 99), DB_OK);
  ASSERT_EQ(HashInsert(&w->db, w->F(kTag), 99), DB_OK);
}

// ---- Walks -------------------------------------------------------------------

struct Seen {
  std::vector<int32_t> records;
  int32_t end = DB_OK;  // the status that ended the walk
};

// Runs first, then next while it succeeds, at most kMoveBound moves.
Seen Walk(Walks* w, int32_t field, int32_t first, int32_t next, int32_t start) {
  Seen seen;
  w->db.ClearRecord();
  w->code = start;
  w->tag = start;
  int32_t status = w->db.GetRecord(field, first, 0);
  for (int moves = 0; status == DB_OK && moves < kMoveBound; ++moves) {
    seen.records.push_back(w->db.CurrentRecord);
    status = w->db.GetRecord(field, next, 0);
  }
  // Either end of a hash chain is an end of the answer.
  seen.end = status == DB_BEGIN_OF_FILE ? DB_END_OF_FILE : status;
  return seen;
}

struct Command {
  const char* what;
  int32_t field;
  int32_t first;
  int32_t next;
  int32_t start;  // the value searched for
  // Which records of the truth a sound answer holds, in order.
  std::function<bool(int32_t value)> wanted;
  bool descending;
};

std::vector<Command> Commands() {
  const auto any = [](int32_t) { return true; };
  const auto is20 = [](int32_t v) { return v == 20; };
  return {
      {"tree forward", kCode, KEY_FIRST, KEY_NEXT, 0, any, false},
      {"tree backward", kCode, KEY_LAST, KEY_PREVIOUS, 0, any, true},
      {"tree >= 20", kCode, KEY_GREATER_EQUAL, KEY_NEXT, 20, [](int32_t v) { return v >= 20; },
       false},
      {"tree > 20", kCode, KEY_GREATER, KEY_NEXT, 20, [](int32_t v) { return v > 20; }, false},
      {"tree <= 30", kCode, KEY_LESS_EQUAL, KEY_PREVIOUS, 30, [](int32_t v) { return v <= 30; },
       true},
      {"tree = 20 and duplicates", kCode, KEY_EQUAL, KEY_NEXT_DUPLICATE, 20, is20, false},
      {"hash = 20 onwards", kTag, KEY_EQUAL, KEY_NEXT, 20, is20, false},
      {"hash last 20 back", kTag, KEY_LAST, KEY_PREVIOUS, 20, is20, true},
      {"hash = 30 onwards", kTag, KEY_EQUAL, KEY_NEXT, 30, [](int32_t v) { return v == 30; },
       false},
  };
}

// The records a sound key would give for c over truth; ties in record
// order, reversed for a descending walk.
std::vector<int32_t> Expected(const Command& c, const Truth& truth) {
  std::vector<std::pair<int32_t, int32_t>> rows;
  for (const auto& [record, value] : truth) {
    if (c.wanted(value)) rows.emplace_back(value, record);
  }
  std::sort(rows.begin(), rows.end());
  if (c.descending) std::reverse(rows.begin(), rows.end());
  std::vector<int32_t> records;
  for (const auto& row : rows) records.push_back(row.second);
  return records;
}

struct Damage {
  const char* what;
  std::function<void(Walks*, Truth*)> make;
  bool loops;  // the key is damaged: a walk through it may stop with a status
};

std::vector<Damage> Damages() {
  return {
      {"entry of a deleted record",
       [](Walks* w, Truth* t) {
         w->MarkDeleted(3);
         t->erase(3);
       },
       false},
      {"entry of a record holding another value",
       [](Walks* w, Truth* t) {
         const int32_t other = 35;
         w->Poke(4, kCode, &other);
         w->Poke(4, kTag, &other);
         t->erase(4);  // filed under nothing it holds
       },
       false},
      {"entry past the end of the record file", [](Walks* w, Truth*) { EntriesPastTheEnd(w, 20); },
       true},
      {"tree node linking to itself", [](Walks* w, Truth*) { TreeNodeLinksToItself(w, 30); },
       true},
      {"tree chain that loops", [](Walks* w, Truth*) { TreeChainLoops(w, 20); }, true},
      {"hash entry linking to itself", [](Walks* w, Truth*) { HashEntryLinksToItself(w, 20); },
       true},
      {"hash chain that loops", [](Walks* w, Truth*) { HashChainLoops(w, 20); }, true},
  };
}

// Creates the database in dir with a record for each of kCodes.
void Fill(Walks* w, const TempDir& dir, Truth* truth) {
  ASSERT_EQ(w->db.Create(dir.File("WALKS")), DB_OK);
  for (size_t i = 0; i < kCodes.size(); ++i) {
    ASSERT_EQ(w->Add(static_cast<int32_t>(i + 1), kCodes[i]), DB_OK);
    (*truth)[static_cast<int32_t>(i + 1)] = kCodes[i];
  }
}

class KeyWalks : public ::testing::Test {
 protected:
  void SetUp() override { Fill(&w_, dir_, &truth_); }

  TempDir dir_;
  Walks w_;
  Truth truth_;
};

TEST_F(KeyWalks, EveryCommandGivesRightRecordsOrAStatusOnDamagedKeys) {
  for (const Damage& d : Damages()) {
    Walks w;
    TempDir dir;
    Truth truth;
    Fill(&w, dir, &truth);
    d.make(&w, &truth);
    for (const Command& c : Commands()) {
      SCOPED_TRACE(std::string(d.what) + ", " + c.what);
      const Seen seen = Walk(&w, c.field, c.first, c.next, c.start);
      const std::vector<int32_t> expected = Expected(c, truth);
      if (d.loops && seen.end != DB_END_OF_FILE) {
        // Cut short by the damage: what came before is a start of the answer.
        EXPECT_TRUE(seen.end == DB_KEY_LINK_ERROR || seen.end == DB_KEY_NODE_ERROR) << seen.end;
        ASSERT_LE(seen.records.size(), expected.size());
        EXPECT_TRUE(std::equal(seen.records.begin(), seen.records.end(), expected.begin()));
      } else {
        EXPECT_EQ(seen.end, DB_END_OF_FILE);
        EXPECT_EQ(seen.records, expected);
      }
    }
  }
}

TEST_F(KeyWalks, SoundKeysGiveEveryRecordInOrder) {
  for (const Command& c : Commands()) {
    SCOPED_TRACE(c.what);
    const Seen seen = Walk(&w_, c.field, c.first, c.next, c.start);
    EXPECT_EQ(seen.end, DB_END_OF_FILE);
    EXPECT_EQ(seen.records, Expected(c, truth_));
  }
}

TEST_F(KeyWalks, BrowsingToAndFroAlongAChainIsNeverCutShort) {
  w_.code = 20;
  ASSERT_EQ(w_.db.GetRecord(kCode, KEY_EQUAL, 0), DB_OK);
  for (int i = 0; i < kMoveBound; ++i) {
    ASSERT_EQ(w_.db.GetRecord(kCode, KEY_NEXT_DUPLICATE, 0), DB_OK) << i;
    ASSERT_EQ(w_.db.CurrentRecord, 3);
    ASSERT_EQ(w_.db.GetRecord(kCode, KEY_PREVIOUS_DUPLICATE, 0), DB_OK) << i;
    ASSERT_EQ(w_.db.CurrentRecord, 2);
  }
  w_.tag = 20;
  ASSERT_EQ(w_.db.GetRecord(kTag, KEY_EQUAL, 0), DB_OK);
  for (int i = 0; i < kMoveBound; ++i) {
    ASSERT_EQ(w_.db.GetRecord(kTag, KEY_NEXT, 0), DB_OK) << i;
    ASSERT_EQ(w_.db.GetRecord(kTag, KEY_PREVIOUS, 0), DB_OK) << i;
  }
}

// An add killed after its keys were filed and before its record was marked
// live: the record image stands marked deleted, its entries in every key.
TEST_F(KeyWalks, AKilledAddNeitherAnswersNorBlocksItsUniqueValues) {
  w_.db.ClearRecord();
  ASSERT_EQ(w_.db.AppendRecord(), DB_OK);
  const int32_t killed = w_.db.CurrentRecord;
  w_.id = w_.code = w_.tag = w_.serial = 70;
  w_.db.FieldsToBuffer();
  w_.db.RecordBuffer[w_.F(kSerial + 1)->RecordOffset] = RECORD_DELETED;
  ASSERT_EQ(w_.db.WriteRecord(static_cast<uint32_t>(killed)), DB_OK);
  ASSERT_EQ(TreeInsertRecord(&w_.db), DB_OK);
  ASSERT_EQ(HashInsertRecord(&w_.db), DB_OK);

  for (int32_t field : {kId, kCode, kTag, kSerial}) {
    w_.db.ClearRecord();
    w_.id = w_.code = w_.tag = w_.serial = 70;
    EXPECT_EQ(w_.db.GetRecord(field, KEY_EQUAL, 0), DB_END_OF_FILE) << field;
  }
  w_.db.ClearRecord();
  EXPECT_EQ(w_.db.GetRecord(kId, KEY_LAST, 0), DB_OK);
  EXPECT_EQ(w_.db.CurrentRecord, 6);

  ASSERT_EQ(w_.Add(70, 70), DB_OK) << "the unique values are free";
  const int32_t added = w_.db.CurrentRecord;
  EXPECT_NE(added, killed);
  for (int32_t field : {kId, kSerial}) {
    w_.db.ClearRecord();
    w_.id = w_.serial = 70;
    ASSERT_EQ(w_.db.GetRecord(field, KEY_EQUAL, 0), DB_OK) << field;
    EXPECT_EQ(w_.db.CurrentRecord, added);
    EXPECT_EQ(w_.db.GetRecord(field, KEY_NEXT, 0), DB_END_OF_FILE) << field;
  }
  EXPECT_EQ(w_.Add(70, 71), DB_DUPLICATE_KEY) << "the live record holds them now";
}

// An update of record 4 from 30 to 60 killed at each point of its writes.
TEST_F(KeyWalks, AKilledUpdateLeavesTheRecordUnderExactlyItsStoredValues) {
  enum Stage { kNewFiled, kFieldsWritten };
  for (Stage stage : {kNewFiled, kFieldsWritten}) {
    SCOPED_TRACE(stage == kNewFiled ? "new entries filed" : "fields written");
    Walks w;
    TempDir dir;
    Truth truth;
    Fill(&w, dir, &truth);
    w.id = 4;
    ASSERT_EQ(w.db.GetRecord(kId, KEY_EQUAL, 0), DB_OK);
    w.id = 40 + 4;  // ID 44 is free; SERIAL follows it
    w.code = w.tag = 60;
    w.serial = 44;
    w.db.FieldsToBuffer();
    ASSERT_EQ(TreeFileChanged(&w.db), DB_OK);
    ASSERT_EQ(HashFileChanged(&w.db), DB_OK);
    if (stage == kFieldsWritten) {
      for (int32_t field : {kId, kCode, kTag, kSerial}) {
        ASSERT_EQ(w.db.WriteField(4, w.F(field)), DB_OK);
      }
    }
    const int32_t stored = stage == kNewFiled ? 30 : 60;
    const int32_t storedId = stage == kNewFiled ? 4 : 44;
    for (int32_t value : {30, 60}) {
      for (int32_t field : {kCode, kTag}) {
        w.db.ClearRecord();
        w.code = w.tag = value;
        const int32_t status = w.db.GetRecord(field, KEY_EQUAL, 0);
        if (value == stored) {
          ASSERT_EQ(status, DB_OK) << value << " field " << field;
          EXPECT_EQ(w.db.CurrentRecord, 4);
          const int32_t next = field == kCode ? KEY_NEXT_DUPLICATE : KEY_NEXT;
        EXPECT_EQ(w.db.GetRecord(field, next, 0), DB_END_OF_FILE);
        } else {
          EXPECT_EQ(status, DB_END_OF_FILE) << value << " field " << field;
        }
      }
    }
    // The other ID is free for a new record; the stored one is not.
    const int32_t freeId = storedId == 4 ? 44 : 4;
    EXPECT_EQ(w.Add(freeId, 80), DB_OK);
    EXPECT_EQ(w.Add(storedId, 81), DB_DUPLICATE_KEY);

    // Updating the record again settles its keys: found once, under its value.
    w.id = storedId;
    ASSERT_EQ(w.db.GetRecord(kId, KEY_EQUAL, 0), DB_OK);
    ASSERT_EQ(w.db.CurrentRecord, 4);
    w.code = w.tag = 60;
    ASSERT_EQ(w.db.UpdateRecord(), DB_OK);
    for (int32_t field : {kCode, kTag}) {
      const Seen seen = Walk(&w, field, KEY_EQUAL, field == kCode ? KEY_NEXT_DUPLICATE : KEY_NEXT,
                             60);
      EXPECT_EQ(seen.records, std::vector<int32_t>{4}) << field;
    }
  }
}

}  // namespace
}  // namespace zt
