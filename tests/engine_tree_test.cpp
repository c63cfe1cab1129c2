// Tree keys over real files: the file layout, insertion and removal, every
// key command, the walk across both subtrees of the root, the record-level
// checks and updates, damaged files and the locks between processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "core/Database.h"
#include "core/Db.h"
#include "base/Dbstatus.h"
#include "core/Dbtypes.h"
#include "keys/Dbtree.h"
#include "held_elsewhere.h"
#include "test_util.h"

namespace zt {
namespace {

using test::TempDir;

// Little-endian words, the unit of a tree file whose key is 4 bytes.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  // The low byte goes first whatever the machine's own byte order: 72 becomes 48 00 00 00 in hex,
  // and 0xFFFFFFFD, the key -3, becomes FD FF FF FF.
  std::vector<uint8_t> out;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) {
      out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
  }
  return out;
}

// One database with a tree key ID (and optionally a second one, CODE) and a
// status field. Records are not stored: the test plays the record layer,
// setting the key field's Value as a record read through the key would.
class TreeKey : public ::testing::Test {
 protected:
  // Opens the tree files alone, without Create or Open of the database. A failed ASSERT in here
  // ends only this helper, and the test that called it runs on.
  void Build(uint32_t kind, int32_t type = TYPE_LONG, bool second = false) {
    ASSERT_EQ(db_.AddField(kind, id_, type, 1, "ID", ""), DB_OK);
    if (second) {
      ASSERT_EQ(db_.AddField(KIND_TREE, code_, TYPE_LONG, 1, "CODE", ""), DB_OK);
    }
    ASSERT_EQ(db_.AddField(KIND_NONE, &status_, TYPE_REC_INFO, 1, "", ""), DB_OK);
    // The key file names are made from Name, so it has to be set before the files are opened: ID
    // gets DB.t01 and CODE, the second tree key, DB.t02.
    db_.Name = dir_.path() + "/DB";
    ASSERT_EQ(OpenTreeFiles(&db_, 0), DB_OK);
  }
  void TearDown() override { CloseTreeFiles(&db_); }

  TztDatabaseField* Id() { return db_.Fields[0].get(); }
  std::string IdFile() { return dir_.File("DB.t01"); }
  std::vector<uint8_t> IdBytes() { return test::ReadAll(IdFile()); }

  // id_ is the buffer registered for the field, so writing it sets the Value that the tree
  // functions search for or file. KeySize bytes are written, low byte first.
  void SetKey(int64_t v) {
    for (int32_t i = 0; i < Id()->KeySize; ++i) id_[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  int64_t Key() {  // sign-extended from KeySize bytes
    uint64_t v = 0;
    int32_t n = Id()->KeySize;
    for (int32_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(id_[i]) << (8 * i);
    // Fills the bytes above the key with its sign bit: the 2-byte key FD FF reads as 0xFFFD, bit
    // 15 is set, and the result is -3. An 8-byte key is left out, as a shift by 64 is undefined.
    if (n < 8 && (v >> (8 * n - 1) & 1)) v |= ~uint64_t{0} << (8 * n);
    return static_cast<int64_t>(v);
  }

  int32_t Insert(int64_t v, uint32_t record) {
    SetKey(v);
    // Remembered for Read, which looks the value up by record number. The entry stays after
    // Remove, which does no harm because a removed record is no longer returned.
    keys_[record] = v;
    return TreeInsert(&db_, Id(), record);
  }
  int32_t Remove(int64_t v, uint32_t record) {
    SetKey(v);
    return TreeRemove(&db_, Id(), record);
  }
  // A key read: on success the record's value lands in Value.
  int32_t Read(int32_t command) {
    int32_t status = TreeRead(&db_, Id(), command);
    // TreeRead reports a record number only. Setting the value here also replaces a key that the
    // tree left in Value while passing over an emptied node.
    if (status == DB_OK) SetKey(keys_[static_cast<uint32_t>(db_.CurrentRecord)]);
    return status;
  }
  int32_t Find(int64_t v, int32_t command) {
    SetKey(v);
    return Read(command);
  }
  // Records in the order of a walk from first by next, and its last status.
  std::vector<uint32_t> Walk(int32_t first, int32_t next, int32_t* end = nullptr) {
    std::vector<uint32_t> out;
    int32_t status = Read(first);
    // The limit ends a walk that a broken chain would keep going in circles; the trees built here
    // are far smaller.
    while (status == DB_OK && out.size() < 1000) {
      out.push_back(static_cast<uint32_t>(db_.CurrentRecord));
      status = Read(next);
    }
    if (end) *end = status;
    return out;
  }

  // Declared before db_ and so destroyed after it: the directory outlives the database that has
  // files in it.
  TempDir dir_;
  TztDatabase db_;
  uint8_t id_[8] = {};
  uint8_t code_[4] = {};
  uint8_t status_ = 0;
  std::map<uint32_t, int64_t> keys_;
};

// ---- Layout ----------------------------------------------------------------

TEST_F(TreeKey, FileLayoutAfterInserts) {
  Build(KIND_TREE);
  // Fresh: the root (key 0; left, right, parent 0; head = tail = E = 24) and
  // its emptied link.
  EXPECT_EQ(IdBytes(), Words({0, 0, 0, 0, 24, 24, 0, 0, 0}));
  EXPECT_EQ(Insert(5, 1), DB_OK);
  EXPECT_EQ(Insert(-3, 2), DB_OK);
  EXPECT_EQ(Insert(5, 3), DB_OK);  // a duplicate: a link, no node
  EXPECT_EQ(Insert(9, 4), DB_OK);
  // A node is its key, then left, right, parent, head and tail, 24 bytes here; a link is previous,
  // next and record, 12 bytes. New parts go to the end of the file: node 5 and its link take bytes
  // 36 to 71, node -3 and its link 72 to 107. The duplicate adds only the link at 108, so node 5
  // keeps head 60 and gets tail 108.
  EXPECT_EQ(IdBytes(), Words({
                           0, 72, 36, 0, 24, 24,          //   0 root
                           0, 0, 0,                       //  24 root's link
                           5, 0, 120, 0, 60, 108,         //  36 node 5, parent 0
                           0, 108, 1,                     //  60
                           0xFFFFFFFD, 0, 0, 0, 96, 96,   //  72 node -3, parent 0
                           0, 0, 2,                       //  96
                           60, 0, 3,                      // 108
                           9, 0, 0, 36, 144, 144,         // 120 node 9
                           0, 0, 4,                       // 144
                       }));
}

TEST_F(TreeKey, ZeroKeyIsFiledInTheRootChainBehindItsEmptiedLink) {
  Build(KIND_TREE);
  ASSERT_EQ(Insert(0, 7), DB_OK);
  // The root already has key 0, so no node is added. Its tail moves from 24 to the new link at 36,
  // and the emptied link at 24 gets 36 as its next.
  EXPECT_EQ(IdBytes(), Words({0, 0, 0, 0, 24, 36, 0, 36, 0, 24, 0, 7}));
  EXPECT_EQ(Find(0, KEY_EQUAL), DB_OK);
  EXPECT_EQ(db_.CurrentRecord, 7);
}

TEST_F(TreeKey, OpenCreatesAndLaysOutOnlyMissingOrEmptyFiles) {
  Build(KIND_TREE, TYPE_LONG, /*second=*/true);
  const std::vector<uint8_t> fresh = Words({0, 0, 0, 0, 24, 24, 0, 0, 0});
  EXPECT_EQ(test::ReadAll(dir_.File("DB.t02")), fresh);
  ASSERT_EQ(Insert(5, 1), DB_OK);
  const std::vector<uint8_t> filed = IdBytes();
  CloseTreeFiles(&db_);
  EXPECT_EQ(Id()->KeyFile, nullptr);

  // Reopened: nothing rewritten.
  ASSERT_EQ(OpenTreeFiles(&db_, 0), DB_OK);
  EXPECT_EQ(IdBytes(), filed);
  CloseTreeFiles(&db_);

  // Created empty, then laid out by the next open.
  ASSERT_EQ(CreateTreeFiles(&db_), DB_OK);
  // CreateTreeFiles leaves the file without a root; the first layout is written by OpenTreeFiles
  // when it meets an empty file.
  EXPECT_TRUE(IdBytes().empty());
  CloseTreeFiles(&db_);
  ASSERT_EQ(OpenTreeFiles(&db_, 0), DB_OK);
  EXPECT_EQ(IdBytes(), fresh);
  CloseTreeFiles(&db_);

  // Read-only: a missing file is not created.
  ASSERT_EQ(db_.KeyFileName(Id()), IdFile());
  ASSERT_EQ(Tztdb().Delete(IdFile()), DB_OK);
  EXPECT_EQ(OpenTreeFiles(&db_, OPEN_READ_ONLY), DB_FILE_NOT_FOUND);
  EXPECT_FALSE(test::Exists(IdFile()));
}

TEST_F(TreeKey, AnExistingFileThatCannotBeOpenedIsNotTruncated) {
  Build(KIND_TREE);
  ASSERT_EQ(Insert(5, 1), DB_OK);
  const std::vector<uint8_t> filed = IdBytes();
  CloseTreeFiles(&db_);
  Tztdb other;
  ASSERT_EQ(other.Open(IdFile()), DB_OK);
  // The other handle still has the file open, so exclusive access is denied. That failure must not
  // be taken for a missing file, which the open would create afresh and so lose the filed key.
  EXPECT_EQ(OpenTreeFiles(&db_, OPEN_EXCLUSIVE), DB_ACCESS_DENIED);
  EXPECT_EQ(IdBytes(), filed);
}

// ---- Duplicates and removal ------------------------------------------------

TEST_F(TreeKey, DuplicatesKeepInsertionOrderAndRemovalEmptiesInPlace) {
  Build(KIND_TREE);
  for (uint32_t r : {1u, 2u, 3u}) ASSERT_EQ(Insert(7, r), DB_OK);
  ASSERT_EQ(Insert(8, 4), DB_OK);
  // Walk starts with KEY_EQUAL, which searches for whatever Value holds, so the key is set first.
  SetKey(7);
  EXPECT_EQ(Walk(KEY_EQUAL, KEY_NEXT_DUPLICATE), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(Read(KEY_NEXT_DUPLICATE), DB_END_OF_FILE);

  const size_t size = IdBytes().size();
  ASSERT_EQ(Remove(7, 2), DB_OK);
  std::vector<uint8_t> bytes = IdBytes();
  // Only the record number goes to zero. The middle link keeps previous 60 and next 84, so the
  // chain still leads through it from record 1 to record 3, and the file neither shrinks nor moves
  // anything.
  EXPECT_EQ(bytes.size(), size);
  // Node 7 at 36, its links at 60, 72, 84: the middle one is emptied in place.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 72, bytes.begin() + 84), Words({60, 84, 0}));

  SetKey(7);
  EXPECT_EQ(Walk(KEY_EQUAL, KEY_NEXT_DUPLICATE), (std::vector<uint32_t>{1, 3}));
  // No link for the record: nothing changes. No node for the value: -19.
  EXPECT_EQ(Remove(7, 9), DB_OK);
  EXPECT_EQ(Remove(6, 1), DB_NOT_KEY_FIELD);
  EXPECT_EQ(IdBytes(), bytes);

  ASSERT_EQ(Remove(7, 1), DB_OK);
  ASSERT_EQ(Remove(7, 3), DB_OK);
  // A number that no record has, so a failed read that touched CurrentRecord would be noticed.
  db_.CurrentRecord = 99;
  EXPECT_EQ(Find(7, KEY_EQUAL), DB_END_OF_FILE);
  EXPECT_EQ(db_.CurrentRecord, 99);  // a failed read leaves it
  EXPECT_EQ(Find(6, KEY_GREATER), DB_OK);  // the emptied key is passed over
  EXPECT_EQ(db_.CurrentRecord, 4);
}

TEST_F(TreeKey, EqualOnAnAbsentValueLeavesTheCursorWhereItWouldGo) {
  Build(KIND_TREE);
  ASSERT_EQ(Insert(5, 1), DB_OK);
  ASSERT_EQ(Insert(9, 2), DB_OK);
  EXPECT_EQ(Find(7, KEY_EQUAL), DB_END_OF_FILE);
  EXPECT_EQ(Id()->CursorState, AT_NODE);
  // Node 5 and its link fill bytes 36 to 71, which puts node 9 at 72. The search for 7 goes right
  // from 5 and stops at 9, which has no left child.
  EXPECT_EQ(Id()->Position, 72);  // node 9, whose left 7 would become
}

// ---- Every command ---------------------------------------------------------

struct CommandCase {
  const char* what;
  int64_t start;       // KEY_EQUAL on this value first (kNone: no start)
  int32_t startMove;   // then this command (0: none)
  int32_t command;
  int64_t value;       // Value before the command (kKeep: as the start left it)
  int32_t status;
  // Used only when status is DB_OK; otherwise CurrentRecord has to keep the 99 set before the
  // command.
  uint32_t record;
};

// kNone and kKeep are the same number but belong to different columns, start and value. INT64_MIN
// can therefore not be used as a key in these tables.
constexpr int64_t kNone = INT64_MIN;
constexpr int64_t kKeep = INT64_MIN;

// Keys -10:r6, 10:r1, 20:r2,r3, 30:r4, 40:r5; the root's own chain holds only
// its emptied link, and -10 is the root's left subtree.
const CommandCase kCommands[] = {
    {"equal", kNone, 0, KEY_EQUAL, 20, DB_OK, 2},
    {"equal absent", kNone, 0, KEY_EQUAL, 25, DB_END_OF_FILE, 0},
    {"greater", kNone, 0, KEY_GREATER, 20, DB_OK, 4},
    {"greater between", kNone, 0, KEY_GREATER, 25, DB_OK, 4},
    {"greater than the greatest", kNone, 0, KEY_GREATER, 40, DB_END_OF_FILE, 0},
    {"greater across the root", kNone, 0, KEY_GREATER, -10, DB_OK, 1},
    {"greater below all", kNone, 0, KEY_GREATER, -20, DB_OK, 6},
    {"less", kNone, 0, KEY_LESS, 20, DB_OK, 1},
    {"less between", kNone, 0, KEY_LESS, 25, DB_OK, 2},
    {"less across the root", kNone, 0, KEY_LESS, 10, DB_OK, 6},
    {"less than the least", kNone, 0, KEY_LESS, -10, DB_END_OF_FILE, 0},
    {"greater-equal equal", kNone, 0, KEY_GREATER_EQUAL, 40, DB_OK, 5},
    {"greater-equal between", kNone, 0, KEY_GREATER_EQUAL, 25, DB_OK, 4},
    {"greater-equal on the root", kNone, 0, KEY_GREATER_EQUAL, 0, DB_OK, 1},
    {"greater-equal above all", kNone, 0, KEY_GREATER_EQUAL, 41, DB_END_OF_FILE, 0},
    {"less-equal equal", kNone, 0, KEY_LESS_EQUAL, 20, DB_OK, 2},
    {"less-equal between", kNone, 0, KEY_LESS_EQUAL, 25, DB_OK, 2},
    {"less-equal on the root", kNone, 0, KEY_LESS_EQUAL, 5, DB_OK, 6},
    {"less-equal below all", kNone, 0, KEY_LESS_EQUAL, -11, DB_END_OF_FILE, 0},
    {"next in the chain", 20, 0, KEY_NEXT, kKeep, DB_OK, 3},
    {"next key", 20, KEY_NEXT, KEY_NEXT, kKeep, DB_OK, 4},
    {"next across the root", -10, 0, KEY_NEXT, kKeep, DB_OK, 1},
    {"next after the last", 40, 0, KEY_NEXT, kKeep, DB_END_OF_FILE, 0},
    {"previous into a chain's end", 30, 0, KEY_PREVIOUS, kKeep, DB_OK, 3},
    {"previous across the root", 10, 0, KEY_PREVIOUS, kKeep, DB_OK, 6},
    {"previous before the first", -10, 0, KEY_PREVIOUS, kKeep, DB_END_OF_FILE, 0},
    {"last", kNone, 0, KEY_LAST, 0, DB_OK, 5},
    {"first", kNone, 0, KEY_FIRST, 0, DB_OK, 6},
    {"next duplicate", 20, 0, KEY_NEXT_DUPLICATE, kKeep, DB_OK, 3},
    {"next duplicate at the end", 30, 0, KEY_NEXT_DUPLICATE, kKeep, DB_END_OF_FILE, 0},
    {"previous duplicate", 20, KEY_NEXT, KEY_PREVIOUS_DUPLICATE, kKeep, DB_OK, 2},
    {"previous duplicate at the start", 20, 0, KEY_PREVIOUS_DUPLICATE, kKeep,
     DB_BEGIN_OF_FILE, 0},
    {"first duplicate", 20, KEY_NEXT, KEY_FIRST_DUPLICATE, kKeep, DB_OK, 2},
    {"last duplicate", 20, 0, KEY_LAST_DUPLICATE, kKeep, DB_OK, 3},
    {"next key from a chain", 20, 0, KEY_NEXT_KEY, kKeep, DB_OK, 4},
    {"next key across the root", -10, 0, KEY_NEXT_KEY, kKeep, DB_OK, 1},
    {"next key after the last", 40, 0, KEY_NEXT_KEY, kKeep, DB_END_OF_FILE, 0},
    {"previous key is a first link", 30, 0, KEY_PREVIOUS_KEY, kKeep, DB_OK, 2},
    {"previous key across the root", 10, 0, KEY_PREVIOUS_KEY, kKeep, DB_OK, 6},
    {"previous key before the first", -10, 0, KEY_PREVIOUS_KEY, kKeep,
     DB_END_OF_FILE, 0},
    {"first key", kNone, 0, KEY_FIRST_KEY, 0, DB_OK, 6},
    {"last key", kNone, 0, KEY_LAST_KEY, 0, DB_OK, 5},
    {"command 0", kNone, 0, 0, 0, DB_UNKNOWN_COMMAND, 0},
    {"command 18", kNone, 0, 18, 0, DB_UNKNOWN_COMMAND, 0},
};

TEST_F(TreeKey, EveryCommandOnASmallTree) {
  Build(KIND_TREE);
  // The order of the inserts shapes the tree: 20 becomes the root's right child, 10 and 40 go
  // below it, 30 goes left of 40, and -10 goes to the root's left.
  ASSERT_EQ(Insert(20, 2), DB_OK);
  ASSERT_EQ(Insert(10, 1), DB_OK);
  ASSERT_EQ(Insert(40, 5), DB_OK);
  ASSERT_EQ(Insert(30, 4), DB_OK);
  ASSERT_EQ(Insert(20, 3), DB_OK);
  ASSERT_EQ(Insert(-10, 6), DB_OK);
  // The cases share one database and its cursor. A command that depends on a position therefore
  // names its start, while the others set Value or begin at an end of the tree.
  for (const CommandCase& c : kCommands) {
    if (c.start != kNone) {
      ASSERT_EQ(Find(c.start, KEY_EQUAL), DB_OK) << c.what;
      if (c.startMove) {
        ASSERT_EQ(Read(c.startMove), DB_OK) << c.what;
      }
    }
    if (c.value != kKeep) SetKey(c.value);
    db_.CurrentRecord = 99;
    EXPECT_EQ(Read(c.command), c.status) << c.what;
    EXPECT_EQ(db_.LastStatus, c.status) << c.what;
    EXPECT_EQ(static_cast<uint32_t>(db_.CurrentRecord), c.status == DB_OK ? c.record : 99)
        << c.what;
  }
}

TEST_F(TreeKey, FreshTreeHasNoRecords) {
  Build(KIND_TREE);
  for (int32_t command : {KEY_FIRST, KEY_LAST, KEY_FIRST_KEY, KEY_LAST_KEY, KEY_EQUAL,
                          KEY_GREATER_EQUAL, KEY_LESS_EQUAL}) {
    // 0 is the key of the root itself, so even an exact hit is tried here. It leads to the root's
    // emptied link, which is no record.
    SetKey(0);
    EXPECT_EQ(Read(command), DB_END_OF_FILE) << command;
  }
}

// ---- Walks across both subtrees of the root ---------------------------------

struct WalkCase {
  const char* what;
  int32_t type;
  bool descending;  // type 16: the greater number orders first
};

const WalkCase kWalks[] = {
    {"long", TYPE_LONG, false},
    {"short", TYPE_SHORT, false},
    {"int64", TYPE_INT64, false},
    {"descending long", TYPE_LONG_DESC, true},
};

// GoogleTest picks this function up to print the parameter by name; without it the struct would be
// shown as raw bytes.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.what; }

class TreeWalk : public TreeKey, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(TreeWalk, EveryKeyIsVisitedInOrderForwardAndBackward) {
  Build(KIND_TREE, GetParam().type);
  // Mixed signs in a shuffled order, 0 in the root's own chain.
  const int64_t values[] = {7, -3, 12, -9, 0, 4, -1, -12, 9, 1, -6};
  uint32_t record = 1;
  for (int64_t v : values) ASSERT_EQ(Insert(v, record++), DB_OK);
  ASSERT_EQ(Insert(-3, record++), DB_OK);  // a duplicate

  std::vector<std::pair<int64_t, uint32_t>> sorted;  // by key, then insertion
  // Negating the key turns the descending type into a plain ascending sort: 12 becomes -12 and
  // comes first. Equal keys fall back on the record number, which rises with each insert and so
  // stands for insertion order.
  for (const auto& [r, v] : keys_) sorted.push_back({GetParam().descending ? -v : v, r});
  std::sort(sorted.begin(), sorted.end());
  std::vector<uint32_t> forward, backward;
  for (const auto& [v, r] : sorted) forward.push_back(r);
  // Backward, duplicates come last-inserted first.
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) backward.push_back(it->second);

  int32_t end = 0;
  EXPECT_EQ(Walk(KEY_FIRST, KEY_NEXT, &end), forward);
  EXPECT_EQ(end, DB_END_OF_FILE);
  EXPECT_EQ(Walk(KEY_LAST, KEY_PREVIOUS, &end), backward);
  EXPECT_EQ(end, DB_END_OF_FILE);

  // One record per key: the first of each chain.
  std::vector<uint32_t> firsts;
  for (size_t i = 0; i < sorted.size(); ++i) {
    // Keeps the first record of each run of equal keys: -3 is filed for records 2 and 12, and only
    // 2 stays.
    if (i == 0 || sorted[i].first != sorted[i - 1].first) firsts.push_back(sorted[i].second);
  }
  EXPECT_EQ(Walk(KEY_FIRST_KEY, KEY_NEXT_KEY), firsts);
  // Going backward by key still lands on the first link of a chain, so this is the plain reverse
  // of firsts. KEY_PREVIOUS differs: it gives record 12 before record 2.
  std::vector<uint32_t> reversed(firsts.rbegin(), firsts.rend());
  EXPECT_EQ(Walk(KEY_LAST_KEY, KEY_PREVIOUS_KEY), reversed);
}

TEST_P(TreeWalk, SearchesCrossTheRoot) {
  Build(KIND_TREE, GetParam().type);
  // Mirrors the values for the descending type, so the same records lie on the same side of the
  // empty key and one set of expectations serves both directions.
  const int64_t sign = GetParam().descending ? -1 : 1;
  // Below the empty key: -5, -2 (or 5, 2 descending); above: 3, 8.
  ASSERT_EQ(Insert(-5 * sign, 1), DB_OK);
  ASSERT_EQ(Insert(3 * sign, 2), DB_OK);
  ASSERT_EQ(Insert(-2 * sign, 3), DB_OK);
  ASSERT_EQ(Insert(8 * sign, 4), DB_OK);
  // From the greatest key on the left of the root to the least on its right: the root lies between
  // them but holds no record, so it has to be passed over.
  EXPECT_EQ(Find(-2 * sign, KEY_GREATER), DB_OK);
  EXPECT_EQ(db_.CurrentRecord, 2);
  EXPECT_EQ(Find(3 * sign, KEY_LESS), DB_OK);
  EXPECT_EQ(db_.CurrentRecord, 3);
  EXPECT_EQ(Find(-2 * sign, KEY_EQUAL), DB_OK);
  EXPECT_EQ(Read(KEY_NEXT), DB_OK);
  EXPECT_EQ(db_.CurrentRecord, 2);
  EXPECT_EQ(Read(KEY_PREVIOUS), DB_OK);
  EXPECT_EQ(db_.CurrentRecord, 3);
}

INSTANTIATE_TEST_SUITE_P(Types, TreeWalk, ::testing::ValuesIn(kWalks),
                         [](const auto& info) {
                           std::string name = info.param.what;
                           for (char& ch : name) {
                             // Test names may hold only letters, digits and underscores, so
                             // "descending long" becomes descending_long. The cast is needed
                             // because isalnum is undefined for negative char values.
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// ---- Emptied links and the follow-up commands -------------------------------

struct FollowCase {
  const char* what;
  int64_t start;  // KEY_EQUAL first (kNone: no start)
  int32_t command;
  int64_t value;  // kKeep: as the start left it
  // 0 means that the command must find nothing and end with DB_END_OF_FILE.
  uint32_t record;
};

// Keys 10:r1, 20:[r2 removed, r3], 30:r4, 40:[r5 removed, r7], 50:[r8 removed].
const FollowCase kFollows[] = {
    {"equal", kNone, KEY_EQUAL, 20, 3},
    {"greater looks along the key's chain", kNone, KEY_GREATER, 10, 3},
    {"less looks along the key's chain", kNone, KEY_LESS, 30, 3},
    {"less-equal", kNone, KEY_LESS_EQUAL, 25, 3},
    {"greater-equal", kNone, KEY_GREATER_EQUAL, 15, 3},
    {"next key", 10, KEY_NEXT_KEY, kKeep, 3},
    {"previous key", 30, KEY_PREVIOUS_KEY, kKeep, 3},
    {"first duplicate", 20, KEY_FIRST_DUPLICATE, kKeep, 3},
    {"last key", kNone, KEY_LAST_KEY, 0, 7},
    {"last", kNone, KEY_LAST, 0, 7},
    {"next over an emptied key", 40, KEY_NEXT, kKeep, 0},
    {"greater over an emptied key", kNone, KEY_GREATER, 45, 0},
};

TEST_F(TreeKey, EmptiedLinksAreMovedPast) {
  Build(KIND_TREE);
  const std::pair<int64_t, uint32_t> filed[] = {{20, 2}, {10, 1}, {40, 5}, {30, 4},
                                                {20, 3}, {40, 7}, {50, 8}};
  for (const auto& [v, r] : filed) ASSERT_EQ(Insert(v, r), DB_OK);
  // Leaves three kinds of chain: 20 and 40 start with an emptied link and still hold a record
  // behind it, 50 holds nothing but an emptied link, and 10 and 30 are untouched.
  for (const auto& [v, r] : {std::pair<int64_t, uint32_t>{20, 2}, {40, 5}, {50, 8}}) {
    ASSERT_EQ(Remove(v, r), DB_OK);
  }
  for (const FollowCase& c : kFollows) {
    if (c.start != kNone) {
      // KEY_EQUAL itself moves past emptied links, so a start on 20 stands on record 3 and a start
      // on 40 on record 7.
      ASSERT_EQ(Find(c.start, KEY_EQUAL), DB_OK) << c.what;
    }
    if (c.value != kKeep) SetKey(c.value);
    int32_t status = Read(c.command);
    if (c.record == 0) {
      EXPECT_EQ(status, DB_END_OF_FILE) << c.what;
    } else {
      EXPECT_EQ(status, DB_OK) << c.what;
      EXPECT_EQ(static_cast<uint32_t>(db_.CurrentRecord), c.record) << c.what;
    }
  }
}

TEST_F(TreeKey, PassingAnEmptiedKeyLeavesItsKeyInValue) {
  Build(KIND_TREE);
  ASSERT_EQ(Insert(20, 1), DB_OK);
  ASSERT_EQ(Insert(30, 2), DB_OK);
  ASSERT_EQ(Remove(20, 1), DB_OK);
  SetKey(10);
  // Calls TreeRead directly, since the Read helper would overwrite Value with the key of the
  // record found. The search passes the emptied node 20 and ends on record 2, whose key is 30,
  // while Value still says 20.
  ASSERT_EQ(TreeRead(&db_, Id(), KEY_GREATER), DB_OK);
  EXPECT_EQ(db_.CurrentRecord, 2);
  EXPECT_EQ(Key(), 20);
}

// ---- Key options -----------------------------------------------------------

TEST_F(TreeKey, SkipNullFilesAndWritesNothingForAnEmptyValue) {
  Build(KIND_TREE | KEY_SKIP_NULL);
  const std::vector<uint8_t> fresh = IdBytes();
  // Filing an empty value under this option succeeds without doing anything; the unchanged bytes
  // below prove it for the insert and the removal together.
  EXPECT_EQ(Insert(0, 1), DB_OK);
  EXPECT_EQ(Remove(0, 1), DB_OK);
  EXPECT_EQ(IdBytes(), fresh);
  EXPECT_EQ(Insert(5, 2), DB_OK);
  EXPECT_EQ(Walk(KEY_FIRST, KEY_NEXT), (std::vector<uint32_t>{2}));
}

TEST_F(TreeKey, NotNullKeyFindsNoEmptyValue) {
  Build(KIND_TREE | KEY_NOT_NULL);
  // TreeInsert files the empty value in spite of KEY_NOT_NULL. Refusing it is the work of
  // TreeCheckRecord, which this test does not call.
  ASSERT_EQ(Insert(0, 1), DB_OK);
  EXPECT_EQ(Find(0, KEY_EQUAL), DB_END_OF_FILE);
  // Only the exact search rejects an empty value; a range search starting from the same value
  // still reaches the record.
  EXPECT_EQ(Find(0, KEY_GREATER_EQUAL), DB_OK);
  EXPECT_EQ(db_.CurrentRecord, 1);
}

TEST_F(TreeKey, CheckRecordRefusesNullAndDuplicateValues) {
  Build(KIND_TREE | KEY_UNIQUE | KEY_NOT_NULL);
  ASSERT_EQ(Insert(5, 1), DB_OK);
  struct {
    const char* what;
    int64_t value;
    int32_t record;
    int32_t status;
  } cases[] = {
      {"null", 0, 2, DB_NULL_KEY},
      {"another record's value", 5, 2, DB_DUPLICATE_KEY},
      {"its own value", 5, 1, DB_OK},
      {"a new value", 6, 2, DB_OK},
  };
  for (const auto& c : cases) {
    SetKey(c.value);
    // CurrentRecord tells the check whose value this is: 5 is a duplicate for record 2 but allowed
    // for record 1, which already owns it.
    db_.CurrentRecord = c.record;
    EXPECT_EQ(TreeCheckRecord(&db_), c.status) << c.what;
  }
  ASSERT_EQ(Remove(5, 1), DB_OK);  // an emptied link does not count
  SetKey(5);
  db_.CurrentRecord = 2;
  EXPECT_EQ(TreeCheckRecord(&db_), DB_OK);
}

TEST_F(TreeKey, UpdateRecordRefilesOnlyChangedKeys) {
  Build(KIND_TREE, TYPE_LONG, /*second=*/true);
  // Allocated by hand because the database itself was never opened here. TreeUpdateRecord needs
  // this image to tell which keys have changed.
  db_.SavedRecord.reset(new uint8_t[static_cast<size_t>(db_.RecordSize)]());
  SetKey(5);
  code_[0] = 3;
  db_.CurrentRecord = 1;
  keys_[1] = 5;
  ASSERT_EQ(TreeInsertRecord(&db_), DB_OK);
  std::memcpy(db_.SavedRecord.get(), id_, 4);  // the before image: ID 5, CODE 3
  std::memcpy(db_.SavedRecord.get() + 4, code_, 4);
  const std::vector<uint8_t> codes = test::ReadAll(dir_.File("DB.t02"));

  SetKey(9);
  // Read takes the value from keys_, so the map has to follow a change that does not go through
  // Insert.
  keys_[1] = 9;
  ASSERT_EQ(TreeUpdateRecord(&db_), DB_OK);
  EXPECT_EQ(Find(5, KEY_EQUAL), DB_END_OF_FILE);
  EXPECT_EQ(Find(9, KEY_EQUAL), DB_OK);
  EXPECT_EQ(db_.CurrentRecord, 1);
  EXPECT_EQ(test::ReadAll(dir_.File("DB.t02")), codes);  // CODE untouched
}

// ---- Damaged files ---------------------------------------------------------

enum class Probe { kEqual9, kLast, kInsert7, kRemove9, kRemove5, kCheck5, kEqualAfterEmptying };

struct DamageCase {
  const char* what;
  size_t offset;  // of the word overwritten
  uint32_t word;
  Probe probe;
  int32_t status;
};

// The fixture tree (E = 24): root 0, node 5 at 36 with links 60 (r1) and 72
// (r2), node 9 at 84 with link 108; 120 bytes. Root's right word at 8, node
// 5's right at 44, link 60's next at 64.
const DamageCase kDamage[] = {
    {"equal, child past the end", 8, 5000, Probe::kEqual9, DB_KEY_NODE_ERROR},
    {"last, child past the end", 8, 5000, Probe::kLast, DB_READ_ERROR},
    {"insert, child past the end", 8, 5000, Probe::kInsert7, DB_KEY_NODE_ERROR},
    {"remove, child past the end", 8, 5000, Probe::kRemove9, DB_KEY_NODE_ERROR},
    {"equal, child cycle", 44, 36, Probe::kEqual9, DB_KEY_NODE_ERROR},
    {"last, child cycle", 44, 36, Probe::kLast, DB_KEY_NODE_ERROR},
    {"insert, child cycle", 44, 36, Probe::kInsert7, DB_KEY_NODE_ERROR},
    {"read over emptied links, chain cycle", 64, 60, Probe::kEqualAfterEmptying,
     DB_KEY_LINK_ERROR},
    {"remove, chain cycle", 64, 60, Probe::kRemove5, DB_KEY_LINK_ERROR},
    {"unique check, chain cycle", 64, 60, Probe::kCheck5, DB_KEY_LINK_ERROR},
    {"remove, link past the end", 64, 5000, Probe::kRemove5, DB_KEY_LINK_ERROR},
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.what; }

class TreeDamage : public TreeKey, public ::testing::WithParamInterface<DamageCase> {
 protected:
  // Runs one operation whose path leads over the damaged word, and returns its status for
  // comparison with the table.
  int32_t Run(Probe probe) {
    switch (probe) {
      case Probe::kEqual9: return Find(9, KEY_EQUAL);
      case Probe::kLast: return Read(KEY_LAST);
      case Probe::kInsert7: return Insert(7, 9);
      case Probe::kRemove9: return Remove(9, 3);
      // No link of key 5 belongs to record 8, so the search has to go along the whole chain and
      // meets the damaged next word.
      case Probe::kRemove5: return Remove(5, 8);
      case Probe::kCheck5:  // record 1 may keep its value: the whole chain is read
        SetKey(5);
        db_.CurrentRecord = 1;
        return TreeCheckRecord(&db_);
      case Probe::kEqualAfterEmptying:
        // Record 1 sits in the first link, so it is emptied before the damaged next word matters.
        // The search after it cannot stop at that link and has to follow the word.
        EXPECT_EQ(Remove(5, 1), DB_OK);
        return Find(5, KEY_EQUAL);
    }
    // No case in the table expects this status, so a probe that the switch does not handle fails
    // its test.
    return DB_NO_RESULT;
  }
};

TEST_P(TreeDamage, GivesAStatusCode) {
  const DamageCase& c = GetParam();
  Build(KIND_TREE | KEY_UNIQUE);
  ASSERT_EQ(Insert(5, 1), DB_OK);
  // TreeInsert accepts the second 5 although the key is unique, as uniqueness is tested by
  // TreeCheckRecord. The chain of two links is what the chain cases damage.
  ASSERT_EQ(Insert(5, 2), DB_OK);
  ASSERT_EQ(Insert(9, 3), DB_OK);
  // The file is changed on disk behind the database, so it is closed first and opened again
  // afterwards.
  CloseTreeFiles(&db_);
  std::vector<uint8_t> bytes = IdBytes();
  // The offsets in kDamage hold for exactly this layout; a change in it stops the test here before
  // the wrong word is overwritten.
  ASSERT_EQ(bytes.size(), 120u);
  const std::vector<uint8_t> word = Words({c.word});
  std::copy(word.begin(), word.end(), bytes.begin() + static_cast<ptrdiff_t>(c.offset));
  test::WriteAll(IdFile(), bytes);
  // Opening succeeds in spite of the damage, which comes to light only when an operation follows
  // the bad word.
  ASSERT_EQ(OpenTreeFiles(&db_, 0), DB_OK);
  EXPECT_EQ(Run(c.probe), c.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, TreeDamage, ::testing::ValuesIn(kDamage),
                         [](const auto& info) {
                           std::string name = info.param.what;
                           for (char& ch : name) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// ---- Locks between processes ------------------------------------------------

TEST_F(TreeKey, InsertWaitsForALockHeldByAnotherProcess) {
  Build(KIND_TREE);
  ASSERT_EQ(Insert(5, 1), DB_OK);  // node 5 at 36
  const std::string path = IdFile();
  // Node 5 is locked at its own position, byte 36, and the whole tree at byte 0. Both rounds
  // insert key 5, so the insert needs both locks.
  for (int32_t byte : {36, 0}) {  // the node lock, the tree lock
    SCOPED_TRACE(byte);
    auto holder = test::HoldByteLock(path, byte);
    ASSERT_EQ(holder->status(), 0);
    std::atomic<bool> done{false};
    // A plain variable is enough: it is read only after join, which makes the thread's write
    // visible. Until then the inserter alone may use the database.
    int32_t result = DB_NO_RESULT;
    uint32_t record = byte == 0 ? 3u : 2u;
    std::thread inserter([&] {
      result = Insert(5, record);
      done = true;
    });
    // An insert that ignored the lock would normally be finished by now and would fail the check
    // that follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    holder->Release();
    inserter.join();
    EXPECT_EQ(result, DB_OK);
  }
  // Value still holds 5 from the last insert, which is where KEY_EQUAL starts. Records 2 and 3
  // stand behind 1 in the order in which their inserts were let through.
  EXPECT_EQ(Walk(KEY_EQUAL, KEY_NEXT_DUPLICATE), (std::vector<uint32_t>{1, 2, 3}));
}

}  // namespace
}  // namespace zt
