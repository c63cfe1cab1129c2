// The read-ahead walk (TztDatabase::Scan) against the stepwise walk of
// GetRecord: the same records with the same values and the same final
// status, in record order and in tree-key order, both ways, over files of
// several chunks and blocks holding deleted records, key entries that no
// longer stand, and a record that another process has locked; in key order
// with windows of every size down to one entry, so that chains of equal
// keys, entries passed over and failures fall on a window's edges.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "core/Database.h"
#include "core/Dbtypes.h"
#include "database/Dbscan.h"
#include "keys/Dbtree.h"
#include "rebuild/Rebuild.h"
#include "held_elsewhere.h"
#include "test_util.h"

namespace zt {
namespace {

using test::TempDir;

// Few records, but large ones: enough for two record-file chunks, and a
// CODE key file of two blocks whose nodes and links cross the block edge.
constexpr int32_t kRecords = 500;
constexpr int32_t kCodes = 300;  // CODE repeats: chains of one or two links
constexpr int32_t kId = 0;
constexpr int32_t kCode = 1;
constexpr int32_t kCodeSize = 200;
constexpr int32_t kFillerSize = 3000;

struct Scanned {
  int32_t record;
  int32_t id;
  std::string code;
  bool operator==(const Scanned&) const = default;
};

struct Seen {
  std::vector<Scanned> rows;
  int32_t end = DB_OK;
};

class Rows {
 public:
  Rows() {
    db.AddField(KIND_TREE | KEY_UNIQUE, &id_, TYPE_LONG, 1, "ID", "");
    db.AddField(KIND_TREE, code_, TYPE_STRING, kCodeSize, "CODE", "");
    db.AddField(0, filler_, TYPE_CHARACTER, kFillerSize, "FILLER", "");
    db.AddField(0, &status_, TYPE_REC_INFO, 1, "", "");
  }

  Scanned Current() const { return {db.CurrentRecord, id_, code_}; }

  // Record r (1-based) holds a scattered id and one of kCodes codes; every
  // 13th is deleted.
  void Fill(const std::string& path) {
    ASSERT_EQ(db.Create(path), DB_OK);
    for (int32_t r = 1; r <= kRecords; ++r) {
      id_ = static_cast<int32_t>((static_cast<uint32_t>(r) * 2654435761u) % 1000003u);
      std::snprintf(code_, sizeof code_, "C%07d", (r * 7919) % kCodes);
      filler_[r % kFillerSize] = static_cast<char>(r);
      status_ = r % 13 == 0 ? RECORD_DELETED : 0;
      db.FieldsToBuffer();
      ASSERT_EQ(db.WriteRecord(static_cast<uint32_t>(r)), DB_OK);
    }
    ASSERT_EQ(db.Close(), DB_OK);
    for (int32_t key : {kId, kCode}) ASSERT_EQ(RebuildKey(&db, path, key, 0, 0), DB_OK);
    ASSERT_EQ(db.Open(path), DB_OK);
  }

  // Entries that stop standing after the rebuild: a record deleted and a
  // record whose code changed, both behind the keys' backs.
  void Unsettle() {
    ASSERT_EQ(db.ReadRecord(300, 0), DB_OK);
    db.MarkDeletedImage(db.RecordBuffer.get());
    ASSERT_EQ(db.WriteField(300, db.StatusField()), DB_OK);
    ASSERT_EQ(db.ReadRecord(301, 0), DB_OK);
    std::memcpy(db.RecordBuffer.get() + db.Fields[kCode]->RecordOffset, "ZZZ", 4);
    ASSERT_EQ(db.WriteField(301, db.Fields[kCode].get()), DB_OK);
    ASSERT_EQ(db.ReadRecord(302, 0), DB_OK);
    std::memcpy(db.RecordBuffer.get() + db.Fields[kId]->RecordOffset, "\x7f\x7f\x7f\x7f", 4);
    ASSERT_EQ(db.WriteField(302, db.Fields[kId].get()), DB_OK);
  }

  Seen Stepwise(int32_t index, bool reverse, int32_t flags) {
    Seen seen;
    db.ClearRecord();
    int32_t status = db.GetRecord(index, reverse ? KEY_LAST : KEY_FIRST, flags);
    for (; status == DB_OK;
         status = db.GetRecord(index, reverse ? KEY_PREVIOUS : KEY_NEXT, flags)) {
      seen.rows.push_back(Current());
    }
    seen.end = status;
    return seen;
  }

  // A failed Next is tried once more and must fail the same way: the walk
  // stays where it was. window: entries per key-order window, 0 by the budget.
  Seen ReadAhead(int32_t index, bool reverse, int32_t flags, uint32_t window) {
    Seen seen;
    db.ClearRecord();
    std::unique_ptr<TztRecordScan> scan = db.Scan(index, reverse, flags);
    EXPECT_TRUE(scan && scan->ReadsAhead());
    if (!scan) return seen;
    if (window != 0) scan->LimitWindow(window);
    int32_t status = scan->Next();
    for (; status == DB_OK; status = scan->Next()) seen.rows.push_back(Current());
    EXPECT_EQ(scan->Next(), status);
    seen.end = status;
    return seen;
  }

  TztDatabase db;

 private:
  int32_t id_ = 0;
  char code_[kCodeSize] = {};
  char filler_[kFillerSize] = {};
  uint8_t status_ = 0;
};

struct Order {
  const char* what;
  int32_t index;
  bool reverse;
};

constexpr Order kOrders[] = {
    {"record order", KEY_INDEX_RECORD_ORDER, false},
    {"record order backward", KEY_INDEX_RECORD_ORDER, true},
    {"unique tree key", kId, false},
    {"unique tree key backward", kId, true},
    {"tree key with duplicates", kCode, false},
    {"tree key with duplicates backward", kCode, true},
};

// Key entries per window: by the budget (one window here), and windows
// that end inside chains of equal keys and between a failure and the
// records before it.
constexpr uint32_t kWindows[] = {0, 1, 2, 7};

void ExpectSameWalks(Rows* rows, int32_t flags, size_t atLeast) {
  for (const Order& o : kOrders) {
    // Deleted records are a matter of record order only.
    if ((flags & GET_DELETED) && o.index != KEY_INDEX_RECORD_ORDER) continue;
    const Seen stepwise = rows->Stepwise(o.index, o.reverse, flags);
    EXPECT_GE(stepwise.rows.size(), atLeast);
    for (uint32_t window : kWindows) {
      SCOPED_TRACE(std::string(o.what) + ", flags " + std::to_string(flags) + ", window " +
                   std::to_string(window));
      const Seen ahead = rows->ReadAhead(o.index, o.reverse, flags, window);
      EXPECT_EQ(ahead.end, stepwise.end);
      ASSERT_EQ(ahead.rows.size(), stepwise.rows.size());
      EXPECT_TRUE(ahead.rows == stepwise.rows);
    }
  }
}

TEST(ReadAheadWalk, GivesWhatTheStepwiseWalkGives) {
  TempDir dir;
  Rows rows;
  rows.Fill(dir.File("SCAN"));
  rows.Unsettle();
  ExpectSameWalks(&rows, 0, kRecords / 2);
  ExpectSameWalks(&rows, GET_DELETED, kRecords / 2);
}

TEST(ReadAheadWalk, StopsAtARecordAnotherProcessLocksAsTheStepwiseWalkDoes) {
  TempDir dir;
  const std::string path = dir.File("SCAN");
  Rows rows;
  rows.Fill(path);
  const int32_t size = rows.db.RecordSize;
  auto holder = test::HoldByteLock(path + ".ztr", 401 * size - 1);  // record 400's lock byte
  ASSERT_EQ(holder->status(), 0);
  // Both stop at the locked record with -4, after the same records.
  for (const Order& o : kOrders) {
    const Seen stepwise = rows.Stepwise(o.index, o.reverse, 0);
    EXPECT_EQ(stepwise.end, DB_RECORD_LOCKED);
    for (uint32_t window : kWindows) {
      SCOPED_TRACE(std::string(o.what) + ", window " + std::to_string(window));
      const Seen ahead = rows.ReadAhead(o.index, o.reverse, 0, window);
      EXPECT_EQ(ahead.end, DB_RECORD_LOCKED);
      EXPECT_TRUE(ahead.rows == stepwise.rows);
    }
  }
  // Read around the lock, both walk on to the end.
  ExpectSameWalks(&rows, GET_READ_LOCKED, kRecords / 2);
}

TEST(ReadAheadWalk, EmptyAndDamagedFilesEndAsTheStepwiseWalkEnds) {
  TempDir dir;
  const std::string path = dir.File("EMPTY");
  Rows rows;
  ASSERT_EQ(rows.db.Create(path), DB_OK);
  ExpectSameWalks(&rows, 0, 0);
  // A node of the code key that links to itself, and an id entry for a
  // record past the end of the record file.
  ASSERT_EQ(rows.db.Close(), DB_OK);
  TempDir big;
  Rows damaged;
  damaged.Fill(big.File("SCAN"));
  TztDatabaseField* code = damaged.db.Fields[kCode].get();
  std::snprintf(reinterpret_cast<char*>(code->Value), kCodeSize, "C%07d", kCodes / 2);
  TreeNode node;
  ASSERT_EQ(FindKey(&damaged.db, code, &node), DB_OK);
  code->CursorState = AT_NODE;
  code->Position = code->CurrentNode;
  node.right = static_cast<uint32_t>(code->Position);
  ASSERT_EQ(WriteNode(&damaged.db, code, node), DB_OK);
  *reinterpret_cast<int32_t*>(damaged.db.Fields[kId]->Value) = 77;
  ASSERT_EQ(TreeInsert(&damaged.db, damaged.db.Fields[kId].get(), kRecords + 5), DB_OK);
  for (const Order& o : kOrders) {
    if (o.index == KEY_INDEX_RECORD_ORDER) continue;
    const Seen stepwise = damaged.Stepwise(o.index, o.reverse, 0);
    EXPECT_TRUE(stepwise.end == DB_KEY_NODE_ERROR || stepwise.end == DB_KEY_LINK_ERROR)
        << stepwise.end;
    for (uint32_t window : kWindows) {
      SCOPED_TRACE(std::string(o.what) + ", window " + std::to_string(window));
      const Seen ahead = damaged.ReadAhead(o.index, o.reverse, 0, window);
      EXPECT_EQ(ahead.end, stepwise.end);
      EXPECT_TRUE(ahead.rows == stepwise.rows);
    }
  }
}

}  // namespace
}  // namespace zt
