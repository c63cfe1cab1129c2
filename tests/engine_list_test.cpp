// List keys over real files: linking at either end and in order, moves and
// place seeks along a list, reordering after an update, the free list, key
// searches within one parent's list, the parent checks, the refusals, and
// damaged links that must end with a status instead of a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/Database.h"
#include "base/Dbstatus.h"
#include "core/Dbtypes.h"
#include "keys/Dblist.h"
#include "keys/Listjournal.h"
#include "platform/Platform.h"
#include "FaultEnv.h"
#include "list_fixture.h"
#include "rebuild/Verify.h"
#include "test_util.h"

namespace zt {
namespace {

using test::kChildTag;
using test::kChildValue;
using test::kParentList;
using test::ListFixture;
using test::ReadAll;
using V = std::vector<int32_t>;
using E = std::vector<uint32_t>;

// Walks the parent's current list through GetRecord in list order.
V Walk(ListFixture& f, int32_t first, int32_t next) {
  V seen;
  for (int32_t r = f.child().GetRecord(KEY_INDEX_LIST_ORDER, first, 0); r == DB_OK;
       r = f.child().GetRecord(KEY_INDEX_LIST_ORDER, next, 0)) {
    seen.push_back(f.c().value);
    if (seen.size() > 100) break;
  }
  return seen;
}

TEST(ListAdd, FirstEntrySetsTheAnchorAndTheLink) {
  ListFixture f;
  const int32_t p = f.AddParent(1);
  ASSERT_EQ(f.AddEntry(p, 10), DB_OK);
  EXPECT_EQ(f.child().CurrentRecord, 1);
  EXPECT_EQ(f.Chain(p), E({1}));
  // The parent's values and before image carry the new anchor, so that an
  // update of the parent record does not write the old one back.
  const ListAnchor anchor = DecodeAnchor(f.p().anchor);
  EXPECT_EQ(anchor.firstEntry, 1u);
  EXPECT_EQ(anchor.entryCount, 1u);
  ListLink link;
  ASSERT_EQ(ReadEntryLink(&f.child(), 1, &link), DB_OK);
  EXPECT_EQ(link.parentSerial, 1u);  // the parent record's serial
  EXPECT_NE(link.stamp, 0u);
  f.p().id = 99;
  ASSERT_EQ(f.parent().UpdateRecord(), DB_OK);
  EXPECT_EQ(f.Chain(p), E({1}));
  EXPECT_EQ(f.child().LiveRecordCount(), 1);
}

struct EndsCase {
  uint32_t options;
  int32_t orderField;
  V added;
  V expected;
};

TEST(ListAdd, EndsAndOrder) {
  const EndsCase cases[] = {
      {LIST_ADD_AT_END, 0, {1, 2, 3}, {1, 2, 3}},
      {LIST_ADD_AT_FRONT, 0, {1, 2, 3}, {3, 2, 1}},
      {LIST_ADD_AT_END, kChildValue, {5, 9, 7}, {9, 7, 5}},
      {LIST_ADD_AT_FRONT, kChildValue, {5, 9, 7}, {9, 7, 5}},
      {LIST_ADD_AT_END, kChildValue, {1, 2, 3, 4}, {4, 3, 2, 1}},
      {LIST_ADD_AT_FRONT, kChildValue, {4, 3, 2, 1}, {4, 3, 2, 1}},
      {LIST_ADD_AT_END, kChildValue, {3, 1, 4, 1, 5, 9, 2, 6}, {9, 6, 5, 4, 3, 2, 1, 1}},
      {LIST_ADD_AT_FRONT, kChildValue, {3, 1, 4, 1, 5, 9, 2, 6}, {9, 6, 5, 4, 3, 2, 1, 1}},
  };
  for (const EndsCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "options " << c.options << " order " << c.orderField);
    ListFixture f(c.options, c.orderField);
    const int32_t p = f.AddParent(1);
    for (int32_t v : c.added) ASSERT_EQ(f.AddEntry(p, v), DB_OK);
    EXPECT_EQ(f.Values(p), c.expected);
    ASSERT_EQ(f.SelectParent(p), DB_OK);
    EXPECT_EQ(Walk(f, KEY_FIRST, KEY_NEXT), c.expected);
    V backward(c.expected.rbegin(), c.expected.rend());
    EXPECT_EQ(Walk(f, KEY_LAST, KEY_PREVIOUS), backward);
  }
}

TEST(ListAdd, EqualValuesKeepTheOrderTheyCameIn) {
  for (uint32_t options : {LIST_ADD_AT_END, LIST_ADD_AT_FRONT}) {
    ListFixture f(options, kChildValue);
    const int32_t p = f.AddParent(1);
    for (int32_t v : {5, 9, 7, 7}) ASSERT_EQ(f.AddEntry(p, v), DB_OK);
    // Entries 3 and 4 hold the two 7s: the later one goes after the first.
    EXPECT_EQ(f.Chain(p), E({2, 3, 4, 1})) << options;
  }
}

TEST(ListAdd, ListsOfTwoParentsStayApart) {
  ListFixture f;
  const int32_t a = f.AddParent(1);
  const int32_t b = f.AddParent(2);
  ASSERT_EQ(f.AddEntry(a, 1), DB_OK);
  ASSERT_EQ(f.AddEntry(b, 2), DB_OK);
  ASSERT_EQ(f.AddEntry(a, 3), DB_OK);
  EXPECT_EQ(f.Values(a), V({1, 3}));
  EXPECT_EQ(f.Values(b), V({2}));
}

// Deleting an entry takes it out of its parent's list wherever it stands,
// drops its key entry and frees its slot for the next entry to reuse.
TEST(ListDelete, UnlinksFreesAndDropsTheKey) {
  struct Case {
    const char* what;
    std::vector<int32_t> values;  // VALUEs (and TAGs) added, entries 1..n
    uint32_t victim;
    std::vector<int32_t> left;
  } cases[] = {
      {"only", {1}, 1, {}},
      {"first", {1, 2, 3}, 1, {2, 3}},
      {"middle", {1, 2, 3}, 2, {1, 3}},
      {"last", {1, 2, 3}, 3, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ListFixture f(LIST_ADD_AT_END | LIST_REUSE_FREED);
    const int32_t p = f.AddParent(1);
    for (int32_t v : c.values) ASSERT_EQ(f.AddEntry(p, v, v), DB_OK);
    ASSERT_EQ(f.SelectParent(p), DB_OK);
    f.child().SetCurrentRecord(static_cast<int32_t>(c.victim));
    ASSERT_EQ(f.child().DeleteRecord(), DB_OK);
    EXPECT_TRUE(f.child().IsDeletedValue());
    EXPECT_EQ(f.Values(p), c.left);  // Chain checks both directions and the count
    ListHeader header;
    ASSERT_EQ(ReadListHeader(&f.child(), &header), DB_OK);
    EXPECT_EQ(header.freeFirst, c.victim);
    EXPECT_EQ(header.freeCount, 1u);
    EXPECT_EQ(f.child().LiveRecordCount(), static_cast<int32_t>(c.left.size()));
    f.child().ClearRecord();
    f.c().tag = static_cast<int32_t>(c.victim);
    EXPECT_EQ(f.child().GetRecord(kChildTag, KEY_EQUAL, 0), DB_END_OF_FILE);
    // The freed slot is the next entry's.
    ASSERT_EQ(f.AddEntry(p, 9), DB_OK);
    EXPECT_EQ(f.child().CurrentRecord, static_cast<int32_t>(c.victim));
  }
}

TEST(ListDelete, Refusals) {
  test::ListFixture f;
  const int32_t a = f.AddParent(1);
  const int32_t b = f.AddParent(2);
  ASSERT_EQ(f.AddEntry(a, 1), DB_OK);
  ASSERT_EQ(f.AddEntry(b, 2), DB_OK);
  // The parent's current record must own the entry.
  ASSERT_EQ(f.SelectParent(b), DB_OK);
  f.child().SetCurrentRecord(1);
  EXPECT_EQ(f.child().DeleteRecord(), DB_LIST_MISMATCH);
  ASSERT_EQ(f.SelectParent(a), DB_OK);
  f.child().SetCurrentRecord(1);
  ASSERT_EQ(f.child().DeleteRecord(), DB_OK);
  f.child().SetCurrentRecord(1);
  EXPECT_EQ(f.child().DeleteRecord(), DB_RECORD_DELETED);
  f.child().SetCurrentRecord(3);
  EXPECT_EQ(f.child().DeleteRecord(), DB_NO_SUCH_RECORD);
  EXPECT_EQ(f.Values(a), std::vector<int32_t>{});
  EXPECT_EQ(f.Values(b), std::vector<int32_t>{2});
  // Without its parent a list database cannot tell whose list to mend.
  test::ChildDb alone;
  ASSERT_EQ(alone.db.Open(f.childPath()), DB_OK);
  alone.db.SetCurrentRecord(2);
  EXPECT_EQ(alone.db.DeleteRecord(), DB_NO_PARENT);
  EXPECT_EQ(f.Values(b), std::vector<int32_t>{2});
}

TEST(ListAdd, RefusalsTakeNoSlot) {
  struct Case {
    const char* what;
    bool bind;
    uint32_t options;
    int32_t parentRecord;
    int32_t expected;
  } cases[] = {
      {"unbound", false, LIST_ADD_AT_END, 1, DB_NO_PARENT},
      {"no parent record", true, LIST_ADD_AT_END, 0, DB_BAD_PARENT_RECORD},
      {"parent past its file", true, LIST_ADD_AT_END, 7, DB_BAD_PARENT_RECORD},
      {"neither end", true, 0, 1, DB_NO_RESULT},
      {"both ends", true, LIST_ADD_AT_END | LIST_ADD_AT_FRONT, 1, DB_NO_RESULT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ListFixture f;
    f.AddParent(1);
    if (c.bind) {
      f.Bind(c.options);
    } else {
      f.child().Parent = nullptr;
      f.parent().Fields[kParentList]->ListChild = nullptr;
    }
    const size_t before = ReadAll(f.childPath() + ".ztl").size();
    f.parent().SetCurrentRecord(c.parentRecord);
    f.child().ClearRecord();
    EXPECT_EQ(f.child().AddRecord(), c.expected);
    EXPECT_EQ(f.child().LastStatus, c.expected);
    EXPECT_EQ(ReadAll(f.childPath() + ".ztl").size(), before);
  }
}

TEST(ListAdd, ParentRecordThatIsTheLastOfItsFileIsValid) {
  ListFixture f;
  f.AddParent(1);
  const int32_t last = f.AddParent(2);
  ASSERT_EQ(f.AddEntry(last, 5), DB_OK);
  EXPECT_EQ(f.Values(last), V({5}));
}

// ---- Moves and seeks -----------------------------------------------------------

TEST(ListMove, PastEitherEndKeepsThePlace) {
  ListFixture f;
  const int32_t p = f.AddParent(1);
  for (int32_t v : {1, 2, 3}) ASSERT_EQ(f.AddEntry(p, v), DB_OK);
  ASSERT_EQ(f.SelectParent(p), DB_OK);
  TztDatabase& c = f.child();
  ASSERT_EQ(c.GetRecord(KEY_INDEX_LIST_ORDER, KEY_LAST, 0), DB_OK);
  EXPECT_EQ(c.GetRecord(KEY_INDEX_LIST_ORDER, KEY_NEXT, 0), DB_END_OF_FILE);
  EXPECT_EQ(c.CurrentRecord, 3);
  EXPECT_EQ(c.ListOrdinal, 3);
  EXPECT_EQ(f.c().value, 3);
  ASSERT_EQ(c.GetRecord(KEY_INDEX_LIST_ORDER, KEY_FIRST, 0), DB_OK);
  EXPECT_EQ(c.GetRecord(KEY_INDEX_LIST_ORDER, KEY_PREVIOUS_DUPLICATE, 0), DB_END_OF_FILE);
  EXPECT_EQ(c.CurrentRecord, 1);
  EXPECT_EQ(c.ListOrdinal, 1);
  // A place beyond the count, and no place at all.
  c.SetCurrentRecord(4);
  EXPECT_EQ(c.GetRecord(KEY_INDEX_LIST_ORDER, KEY_EQUAL, 0), DB_END_OF_FILE);
  EXPECT_EQ(c.CurrentRecord, 4);
  EXPECT_EQ(c.ListEntry, 1);
  EXPECT_EQ(c.ListOrdinal, 1);
  c.SetCurrentRecord(0);
  EXPECT_EQ(c.GetRecord(KEY_INDEX_LIST_ORDER, KEY_EQUAL, 0), DB_END_OF_FILE);
  c.SetCurrentRecord(1);
  EXPECT_EQ(c.GetRecord(KEY_INDEX_LIST_ORDER, KEY_GREATER, 0), DB_END_OF_FILE);
}

TEST(ListMove, EmptyListAndUnboundChild) {
  ListFixture f;
  const int32_t p = f.AddParent(1);
  ASSERT_EQ(f.SelectParent(p), DB_OK);
  EXPECT_EQ(f.child().GetRecord(KEY_INDEX_LIST_ORDER, KEY_FIRST, 0), DB_END_OF_FILE);
  f.child().Parent = nullptr;
  f.parent().Fields[kParentList]->ListChild = nullptr;
  EXPECT_EQ(f.child().GetRecord(KEY_INDEX_LIST_ORDER, KEY_FIRST, 0), DB_NO_PARENT);
  EXPECT_EQ(f.child().LastStatus, DB_NO_PARENT);
}

// Seeks a place in a list of ten entries (entry n holds value n, at place n)
// from a cached place. The links the chosen walk must not cross are damaged
// first, so a walk from the wrong end fails or lands elsewhere.
TEST(ListSeek, WalksFromTheNearestOfCacheFrontAndEnd) {
  struct Case {
    int32_t cached;
    int32_t wanted;
    std::vector<uint32_t> damaged;  // entries off the chosen walk
  } cases[] = {
      {9, 3, {4, 5, 6, 7, 8, 9}},  // forward from the front, 2 steps
      {5, 3, {1, 2}},              // back from the cache, 2 steps
      {2, 9, {2, 3, 4, 5, 6, 7}},  // back from the end, 1 step
      {3, 5, {1, 7, 8, 9, 10}},    // forward from the cache
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cached << " -> " << c.wanted);
    ListFixture f;
    const int32_t p = f.AddParent(1);
    for (int32_t v = 1; v <= 10; ++v) ASSERT_EQ(f.AddEntry(p, v), DB_OK);
    ASSERT_EQ(f.SelectParent(p), DB_OK);
    TztDatabase& db = f.child();
    db.SetCurrentRecord(c.cached);
    ASSERT_EQ(db.GetRecord(KEY_INDEX_LIST_ORDER, KEY_EQUAL, 0), DB_OK);
    ASSERT_EQ(db.ListOrdinal, c.cached);
    for (uint32_t e : c.damaged) {
      ListLink link;
      ASSERT_EQ(ReadEntryLink(&db, e, &link), DB_OK);
      link.nextEntry = link.prevEntry = 999;
      ASSERT_EQ(WriteEntryLink(&db, e, link), DB_OK);
    }
    db.SetCurrentRecord(c.wanted);
    ASSERT_EQ(db.GetRecord(KEY_INDEX_LIST_ORDER, KEY_EQUAL, 0), DB_OK);
    EXPECT_EQ(f.c().value, c.wanted);
    EXPECT_EQ(db.ListOrdinal, c.wanted);
    EXPECT_EQ(db.ListEntry, c.wanted);
  }
}

TEST(ListSeek, PlacesFollowMovesAndInsertsAtTheFront) {
  ListFixture f(LIST_ADD_AT_FRONT);
  const int32_t p = f.AddParent(1);
  for (int32_t v : {1, 2, 3}) ASSERT_EQ(f.AddEntry(p, v), DB_OK);  // list 3 2 1
  ASSERT_EQ(f.SelectParent(p), DB_OK);
  TztDatabase& c = f.child();
  ASSERT_EQ(c.GetRecord(KEY_INDEX_LIST_ORDER, KEY_FIRST, 0), DB_OK);
  ASSERT_EQ(c.GetRecord(KEY_INDEX_LIST_ORDER, KEY_NEXT, 0), DB_OK);
  EXPECT_EQ(c.ListOrdinal, 2);  // value 2
  // Another entry at the front moves the cached place back by one.
  c.ClearRecord();
  c.ListEntry = 2;
  c.ListOrdinal = 2;
  f.c().value = 4;
  ASSERT_EQ(c.AddRecord(), DB_OK);
  EXPECT_EQ(c.ListOrdinal, 3);
  c.SetCurrentRecord(3);
  ASSERT_EQ(c.GetRecord(KEY_INDEX_LIST_ORDER, KEY_EQUAL, 0), DB_OK);
  EXPECT_EQ(f.c().value, 2);
  // A record read by key leaves no trusted place: moving on from it does
  // not make up a place number.
  c.SetCurrentRecord(3);
  ASSERT_EQ(c.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, 0), DB_OK);
  ASSERT_EQ(c.GetRecord(KEY_INDEX_LIST_ORDER, KEY_NEXT, 0), DB_OK);
  EXPECT_EQ(f.c().value, 2);
  EXPECT_EQ(c.ListOrdinal, 0);
  c.SetCurrentRecord(1);
  ASSERT_EQ(c.GetRecord(KEY_INDEX_LIST_ORDER, KEY_EQUAL, 0), DB_OK);
  EXPECT_EQ(f.c().value, 4);
}

// ---- Reorder after an update -------------------------------------------------

TEST(ListReorder, MovesOnlyAMisplacedEntry) {
  struct Case {
    uint32_t entry;  // of 9 7 5 3 (entries 1..4)
    int32_t newValue;
    V expected;
  } cases[] = {
      {2, 7, {9, 7, 5, 3}},   // same bytes
      {2, 8, {9, 8, 5, 3}},   // still between its neighbours
      {2, 5, {9, 5, 5, 3}},   // equal to the next one still fits
      {2, 1, {9, 5, 3, 1}},   // to the end
      {3, 10, {10, 9, 7, 3}}, // to the front
      {1, 4, {7, 5, 4, 3}},   // the first into the middle
      {4, 6, {9, 7, 6, 5}},   // the last into the middle
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.entry << " := " << c.newValue);
    ListFixture f(LIST_ADD_AT_END, kChildValue);
    const int32_t p = f.AddParent(1);
    for (int32_t v : {9, 7, 5, 3}) ASSERT_EQ(f.AddEntry(p, v), DB_OK);
    ASSERT_EQ(f.SelectParent(p), DB_OK);
    const E before = f.Chain(p);
    f.child().SetCurrentRecord(static_cast<int32_t>(c.entry));
    ASSERT_EQ(f.child().GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, 0), DB_OK);
    f.c().value = c.newValue;
    ASSERT_EQ(f.child().UpdateRecord(), DB_OK);
    EXPECT_EQ(f.Values(p), c.expected);
    EXPECT_EQ(f.Chain(p).size(), before.size());
    EXPECT_EQ(f.c().value, c.newValue);
  }
}

TEST(ListReorder, UnchangedBytesNeverMoveAnOutOfOrderEntry) {
  ListFixture f(LIST_ADD_AT_END, kChildValue);
  const int32_t p = f.AddParent(1);
  for (int32_t v : {9, 7, 5}) ASSERT_EQ(f.AddEntry(p, v), DB_OK);
  // Entry 3 (5) is rewritten to 8 behind the list's back: out of order.
  f.child().SetCurrentRecord(3);
  ASSERT_EQ(f.child().GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, 0), DB_OK);
  f.c().value = 8;
  f.child().FieldsToBuffer();
  ASSERT_EQ(f.child().WriteField(3, f.child().Fields[kChildValue].get()), DB_OK);
  ASSERT_EQ(f.child().GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, 0), DB_OK);
  f.c().tag = 4;  // another field changes, the order field does not
  ASSERT_EQ(f.child().UpdateRecord(), DB_OK);
  EXPECT_EQ(f.Values(p), V({9, 7, 8}));
}

// ---- Free list ---------------------------------------------------------------

// Frees entry n of the child with ListFreeRecord.
void Free(ListFixture& f, int32_t n) {
  f.child().SetCurrentRecord(n);
  ASSERT_EQ(f.child().GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, GET_DELETED), DB_OK);
  ASSERT_EQ(ListFreeRecord(&f.child()), DB_OK);
}

// Freed entries are never in a list: 2 and 4 belong to another parent,
// whose list is left behind.
TEST(ListFree, ChainsFreedEntriesAndReusesThemOnlyWhenAsked) {
  ListFixture f;
  const int32_t p = f.AddParent(1);
  const int32_t other = f.AddParent(2);
  for (int32_t v : {1, 2, 3, 4}) ASSERT_EQ(f.AddEntry(v % 2 ? p : other, v), DB_OK);
  Free(f, 2);
  Free(f, 4);
  ListHeader header;
  ASSERT_EQ(ReadListHeader(&f.child(), &header), DB_OK);
  EXPECT_EQ(header.freeFirst, 4u);
  EXPECT_EQ(header.freeLast, 2u);
  EXPECT_EQ(header.freeCount, 2u);
  ListLink link;
  ASSERT_EQ(ReadEntryLink(&f.child(), 4, &link), DB_OK);
  EXPECT_EQ(link.nextEntry, 2u);
  ASSERT_EQ(ReadEntryLink(&f.child(), 2, &link), DB_OK);
  EXPECT_EQ(link.prevEntry, 4u);
  EXPECT_EQ(f.child().LiveRecordCount(), 2);
  EXPECT_EQ(f.child().GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, 0), DB_RECORD_DELETED);

  // Without the reuse option a new entry always gets a fresh slot.
  ASSERT_EQ(f.AddEntry(p, 5), DB_OK);
  EXPECT_EQ(f.child().CurrentRecord, 5);
  // With it, the first freed entry, its deleted mark cleared.
  f.Bind(LIST_ADD_AT_END | LIST_REUSE_FREED);
  ASSERT_EQ(f.AddEntry(p, 6), DB_OK);
  EXPECT_EQ(f.child().CurrentRecord, 4);
  ASSERT_EQ(ReadListHeader(&f.child(), &header), DB_OK);
  EXPECT_EQ(header.freeFirst, 2u);
  EXPECT_EQ(header.freeCount, 1u);
  f.child().SetCurrentRecord(4);
  EXPECT_EQ(f.child().GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, 0), DB_OK);
  EXPECT_EQ(f.c().value, 6);
  EXPECT_EQ(f.child().LiveRecordCount(), 4);
  EXPECT_EQ(f.Values(p), V({1, 3, 5, 6}));
}

TEST(ListFree, StaleOrBrokenFreeChainsAreDropped) {
  struct Case {
    const char* what;
    ListHeader header;
    int32_t expectedSlot;
  } cases[] = {
      // Entry 1 is live: taken off the chain and passed over.
      {"live entry on the chain", {1, 1, 1}, 3},
      {"entry past the end", {77, 77, 1}, 3},
      {"entry 0 with a count", {0, 0, 5}, 3},
      {"count larger than the file", {2, 2, 4000000000u}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ListFixture f(LIST_ADD_AT_END | LIST_REUSE_FREED);
    const int32_t p = f.AddParent(1);
    ASSERT_EQ(f.AddEntry(p, 1), DB_OK);
    ASSERT_EQ(f.AddEntry(p, 2), DB_OK);
    if (c.expectedSlot == 2) Free(f, 2);
    ASSERT_EQ(WriteListHeader(&f.child(), c.header), DB_OK);
    EXPECT_GE(f.child().LiveRecordCount(), 0);
    ASSERT_EQ(f.AddEntry(p, 3), DB_OK);
    EXPECT_EQ(f.child().CurrentRecord, c.expectedSlot);
  }
}

// ---- Key search within one parent's list ----------------------------------

TEST(ListKeyRead, FindsTheFirstEntryOfTheCurrentParentInKeyOrder) {
  ListFixture f;
  const int32_t a = f.AddParent(1);
  const int32_t b = f.AddParent(2);
  ASSERT_EQ(f.AddEntry(a, 1, 50), DB_OK);  // 1
  ASSERT_EQ(f.AddEntry(a, 2, 50), DB_OK);  // 2
  ASSERT_EQ(f.AddEntry(b, 3, 50), DB_OK);  // 3
  ASSERT_EQ(f.AddEntry(b, 4, 40), DB_OK);  // 4
  ASSERT_EQ(f.AddEntry(b, 5, 50), DB_OK);  // 5
  ASSERT_EQ(f.AddEntry(a, 6, 60), DB_OK);  // 6
  TztDatabase& c = f.child();
  ASSERT_EQ(f.SelectParent(b), DB_OK);
  f.c().tag = 50;
  ASSERT_EQ(c.GetRecord(kChildTag, KEY_EQUAL | LIST_SEARCH_OF_PARENT, 0), DB_OK);
  EXPECT_EQ(f.c().value, 3);
  ASSERT_EQ(f.SelectParent(b), DB_OK);
  ASSERT_EQ(c.GetRecord(kChildTag, KEY_FIRST | LIST_SEARCH_OF_PARENT, 0), DB_OK);
  EXPECT_EQ(f.c().value, 4);
  ASSERT_EQ(f.SelectParent(b), DB_OK);
  ASSERT_EQ(c.GetRecord(kChildTag, KEY_LAST | LIST_SEARCH_OF_PARENT, 0), DB_OK);
  EXPECT_EQ(f.c().value, 5);
  // Parent a has no entry of tag 40; the search runs out and the position
  // is put back.
  ASSERT_EQ(f.SelectParent(a), DB_OK);
  f.c().tag = 40;
  EXPECT_EQ(c.GetRecord(kChildTag, KEY_EQUAL | LIST_SEARCH_OF_PARENT, 0), DB_END_OF_FILE);
  EXPECT_EQ(f.c().tag, 40);
  EXPECT_EQ(c.CurrentRecord, 0);
}

// In a hash key, values that share a bucket are passed over: only entries of
// the searched value count.
TEST(ListKeyRead, HashKeyFindsOnlyTheSearchedValue) {
  ListFixture f(LIST_ADD_AT_END, 0, TYPE_REC_INFO_EX, KIND_HASH);
  const int32_t a = f.AddParent(1);
  const int32_t b = f.AddParent(2);
  ASSERT_EQ(f.AddEntry(a, 1, 50), DB_OK);
  ASSERT_EQ(f.AddEntry(b, 2, 60), DB_OK);
  ASSERT_EQ(f.AddEntry(b, 3, 50), DB_OK);
  ASSERT_EQ(f.SelectParent(b), DB_OK);
  f.c().tag = 50;
  ASSERT_EQ(f.child().GetRecord(kChildTag, KEY_EQUAL | LIST_SEARCH_OF_PARENT, 0), DB_OK);
  EXPECT_EQ(f.c().value, 3);
  ASSERT_EQ(f.SelectParent(a), DB_OK);
  f.c().tag = 60;
  EXPECT_EQ(f.child().GetRecord(kChildTag, KEY_EQUAL | LIST_SEARCH_OF_PARENT, 0), DB_END_OF_FILE);
}

TEST(ListKeyRead, Refusals) {
  ListFixture f;
  const int32_t a = f.AddParent(1);
  ASSERT_EQ(f.AddEntry(a, 1, 50), DB_OK);
  TztDatabase& c = f.child();
  EXPECT_EQ(c.GetRecord(kChildTag, KEY_EQUAL | 0x1000, 0), DB_NOT_KEY_FIELD);
  EXPECT_EQ(c.GetRecord(kChildValue, KEY_EQUAL | LIST_SEARCH_OF_PARENT, 0), DB_NOT_KEY_FIELD);
  c.Fields[kChildTag]->Kind = KIND_TREE | KEY_UNIQUE;
  EXPECT_EQ(c.GetRecord(kChildTag, KEY_EQUAL | LIST_SEARCH_OF_PARENT, 0), DB_NOT_KEY_FIELD);
  c.Fields[kChildTag]->Kind = KIND_TREE;
  c.Parent = nullptr;
  f.parent().Fields[kParentList]->ListChild = nullptr;
  EXPECT_EQ(c.GetRecord(kChildTag, KEY_EQUAL | LIST_SEARCH_OF_PARENT, 0), DB_NO_PARENT);
}

// ---- Parent checks -------------------------------------------------------------

TEST(ListParent, EntriesOfAnotherParentAreRefusedFollowedOrAllowed) {
  struct Case {
    uint32_t extra;
    int32_t expected;
    int32_t parentAfter;
  } cases[] = {
      {0, DB_LIST_MISMATCH, 2},
      {LIST_ANY_PARENT, DB_OK, 2},
      {LIST_FOLLOW_PARENT, DB_OK, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    ListFixture f;
    const int32_t a = f.AddParent(1);
    const int32_t b = f.AddParent(2);
    ASSERT_EQ(f.AddEntry(a, 1), DB_OK);
    f.Bind(LIST_ADD_AT_END | c.extra);
    ASSERT_EQ(f.SelectParent(b), DB_OK);
    f.child().SetCurrentRecord(1);
    EXPECT_EQ(f.child().GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, 0), c.expected);
    EXPECT_EQ(f.parent().CurrentRecord, c.parentAfter);
    if (c.extra == LIST_FOLLOW_PARENT) {
      EXPECT_EQ(f.p().id, 1);
    }
  }
}

TEST(ListParent, ReadingAParentClearsTheChildUnlessKept) {
  for (uint32_t extra : {0u, LIST_KEEP_CHILD}) {
    ListFixture f;
    const int32_t a = f.AddParent(1);
    ASSERT_EQ(f.AddEntry(a, 7), DB_OK);
    f.Bind(LIST_ADD_AT_END | extra);
    ASSERT_EQ(f.SelectParent(a), DB_OK);
    ASSERT_EQ(f.child().GetRecord(KEY_INDEX_LIST_ORDER, KEY_FIRST, 0), DB_OK);
    ASSERT_EQ(f.SelectParent(a), DB_OK);
    EXPECT_EQ(f.child().CurrentRecord, extra ? 1 : 0);
  }
}

TEST(ListParent, ClosingTheParentClosesAndUnbindsTheChild) {
  ListFixture f;
  ASSERT_EQ(f.parent().Close(), DB_OK);
  EXPECT_EQ(f.child().Parent, nullptr);
  EXPECT_FALSE(f.child().IsOpen);
  EXPECT_EQ(f.parent().Fields[kParentList]->ListChild, nullptr);
}

// ---- Bindings that do not fit ---------------------------------------------------

// An order field outside the child's fields is refused and the binding in
// place stays.
TEST(ListBind, OrderFieldOutsideTheChildIsRefused) {
  ListFixture f;
  f.AddParent(1);
  for (int32_t order : {4, -1, INT32_MAX, INT32_MIN}) {
    SCOPED_TRACE(order);
    EXPECT_EQ(f.child().BindList(&f.parent(), LIST_ADD_AT_END, order, kParentList),
              DB_NOT_A_FIELD);
    EXPECT_EQ(f.child().ListOrderField, 0);
  }
  EXPECT_EQ(f.AddEntry(1, 5), DB_OK);
  EXPECT_EQ(f.Chain(1), E({1}));
}

// A parent field that holds no anchor, or a child whose link field holds
// more than one link, is refused; and should such a binding be made by hand, the
// record operations give a status instead of writing past the anchor.
TEST(ListBind, FieldsOfAnotherTypeAreRefused) {
  ListFixture f;
  f.AddParent(1);
  int32_t id = 0;
  int32_t anchor = 0;  // four bytes where an anchor takes twelve
  uint8_t status[REC_INFO_EX_SIZE] = {};
  TztDatabase parent;
  ASSERT_EQ(parent.AddField(KIND_NONE, &id, TYPE_LONG, 1, "ID", ""), DB_OK);
  ASSERT_EQ(parent.AddField(KIND_LIST, &anchor, TYPE_LONG, 1, "KIDS", f.childPath()), DB_OK);
  ASSERT_EQ(parent.AddField(KIND_NONE, status, TYPE_REC_INFO_EX, 1, "", ""), DB_OK);
  ASSERT_EQ(parent.Create(f.dir().File("OTHER")), DB_OK);
  ASSERT_EQ(parent.AddRecord(), DB_OK);
  EXPECT_EQ(f.child().BindList(&parent, LIST_ADD_AT_END, 0, kParentList), DB_FORMAT_MISMATCH);
  EXPECT_EQ(f.child().Parent, &f.parent());

  f.child().Parent = &parent;
  parent.Fields[kParentList]->ListChild = &f.child();
  const std::vector<uint8_t> before = ReadAll(f.childPath() + ".ztl");
  f.child().ClearRecord();
  EXPECT_EQ(f.child().AddRecord(), DB_FORMAT_MISMATCH);
  EXPECT_EQ(f.child().GetRecord(KEY_INDEX_LIST_ORDER, KEY_FIRST, 0), DB_FORMAT_MISMATCH);
  EXPECT_EQ(ReadAll(f.childPath() + ".ztl"), before);
  f.child().Parent = &f.parent();
  parent.Fields[kParentList]->ListChild = nullptr;

  // A first field of two links is no link either.
  uint8_t links[2 * LINK_SIZE] = {};
  int32_t value = 0;
  uint8_t childStatus = 0;
  TztDatabase child;
  ASSERT_EQ(child.AddField(KIND_NONE, links, TYPE_LINK, 2, "LINK", ""), DB_OK);
  ASSERT_EQ(child.AddField(KIND_NONE, &value, TYPE_LONG, 1, "VALUE", ""), DB_OK);
  ASSERT_EQ(child.AddField(KIND_NONE, &childStatus, TYPE_REC_INFO, 1, "", ""), DB_OK);
  ASSERT_EQ(child.Create(f.dir().File("TWOLINKS")), DB_OK);
  EXPECT_EQ(child.BindList(&f.parent(), LIST_ADD_AT_END, 0, kParentList), DB_FORMAT_MISMATCH);
  EXPECT_EQ(child.Parent, nullptr);
}

// ---- Damaged links -------------------------------------------------------------

TEST(ListDamage, BrokenChainsGiveAStatus) {
  struct Case {
    const char* what;
    uint32_t entry;       // whose link is damaged
    uint32_t next, prev;  // its new words
    uint32_t options;
    int32_t value;        // of the entry then added
  } cases[] = {
      // 9 7 5 3 (entries 1..4); the ordered walk goes from the end backward.
      {"cycle", 3, 4, 4, LIST_ADD_AT_END, 8},
      {"entry past the end", 3, 4, 200, LIST_ADD_AT_END, 8},
      {"entry 0 in the middle", 4, 0, 0, LIST_ADD_AT_FRONT, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ListFixture f(c.options, kChildValue);
    const int32_t p = f.AddParent(1);
    for (int32_t v : {9, 7, 5, 3}) ASSERT_EQ(f.AddEntry(p, v), DB_OK);
    ListLink link;
    ASSERT_EQ(ReadEntryLink(&f.child(), c.entry, &link), DB_OK);
    link.nextEntry = c.next;
    link.prevEntry = c.prev;
    ASSERT_EQ(WriteEntryLink(&f.child(), c.entry, link), DB_OK);
    EXPECT_NE(f.AddEntry(p, c.value), DB_OK);
  }
}

TEST(ListDamage, SeekAlongAShortChainStops) {
  ListFixture f;
  const int32_t p = f.AddParent(1);
  for (int32_t v : {1, 2, 3}) ASSERT_EQ(f.AddEntry(p, v), DB_OK);
  ListLink link;
  ASSERT_EQ(ReadEntryLink(&f.child(), 1, &link), DB_OK);
  link.nextEntry = 0;  // the list ends after one entry, its count says three
  ASSERT_EQ(WriteEntryLink(&f.child(), 1, link), DB_OK);
  ASSERT_EQ(f.SelectParent(p), DB_OK);
  f.child().SetCurrentRecord(2);
  EXPECT_EQ(f.child().GetRecord(KEY_INDEX_LIST_ORDER, KEY_EQUAL, 0), DB_KEY_LINK_ERROR);
  EXPECT_EQ(f.child().CurrentRecord, 2);
}

// A list walked one move at a time, as a front end walks it, over an entry
// that links to itself and over a list bent back to its first entry: the
// walk ends with a status, without running round.
TEST(ListDamage, WalksMoveByMoveEndOnALoop) {
  struct Case {
    const char* what;
    uint32_t entry, next;  // entry's new next word
    std::vector<int32_t> seen;
  } cases[] = {
      {"entry linking to itself", 2, 2, {1, 2}},
      {"list back to its first entry", 3, 1, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ListFixture f;
    const int32_t p = f.AddParent(1);
    for (int32_t v : {1, 2, 3}) ASSERT_EQ(f.AddEntry(p, v), DB_OK);
    ListLink link;
    ASSERT_EQ(ReadEntryLink(&f.child(), c.entry, &link), DB_OK);
    link.nextEntry = c.next;
    ASSERT_EQ(WriteEntryLink(&f.child(), c.entry, link), DB_OK);
    ASSERT_EQ(f.SelectParent(p), DB_OK);
    std::vector<int32_t> seen;
    int32_t status = f.child().GetRecord(KEY_INDEX_LIST_ORDER, KEY_FIRST, 0);
    for (int moves = 0; status == DB_OK && moves < 20; ++moves) {
      seen.push_back(f.child().CurrentRecord);
      status = f.child().GetRecord(KEY_INDEX_LIST_ORDER, KEY_NEXT, 0);
    }
    EXPECT_EQ(status, DB_KEY_LINK_ERROR);
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(ListLinks, ReadAndWriteCheckTheirDatabaseAndBounds) {
  ListFixture f;
  uint8_t bytes[LINK_BYTES] = {};
  EXPECT_EQ(ReadListLink(&f.parent(), 1, bytes), DB_NOT_A_FIELD);
  EXPECT_EQ(ReadListLink(&f.child(), 1, bytes), DB_LSEEK_ERROR);  // no entry yet
  EXPECT_EQ(ReadListLink(&f.child(), 0, bytes), DB_OK);
  EXPECT_EQ(WriteListLink(&f.child(), 5, bytes), DB_LSEEK_ERROR);
}

// ---- Writes that fail ------------------------------------------------------------

// The entries of the list file not marked deleted.
E LiveEntries(ListFixture& f) {
  const std::vector<uint8_t> file = ReadAll(f.childPath() + ".ztl");
  const size_t r = static_cast<size_t>(f.child().RecordSize);
  E live;
  for (size_t e = 1; (e + 1) * r <= file.size(); ++e) {
    if (!(file[(e + 1) * r - 1] & RECORD_DELETED)) live.push_back(static_cast<uint32_t>(e));
  }
  return live;
}

// An add, a move or a delete of an entry that meets a failing file
// operation (one refused write, as on a full disk, or every operation from
// then on) leaves the list as it was, or as the write that succeeded left
// it; no live entry outside the list, no journal after the next open.
TEST(ListFailure, AFailedListWriteLeavesNothingOfIt) {
  using platform::FaultEnv;
  enum Op { kAdd, kMove, kDelete };
  for (FaultEnv::Mode mode : {FaultEnv::Mode::kOnce, FaultEnv::Mode::kFromThenOn}) {
    for (Op op : {kAdd, kMove, kDelete}) {
      bool hit = true;
      for (uint64_t n = 1; hit; ++n) {
        ListFixture f(LIST_ADD_AT_END | LIST_REUSE_FREED, kChildValue);
        const int32_t p = f.AddParent(1);
        for (int32_t v : {50, 40, 30, 20}) {
          ASSERT_EQ(f.AddEntry(p, v, v), DB_OK);
        }
        ASSERT_EQ(f.SelectParent(p), DB_OK);
        f.child().SetCurrentRecord(op == kAdd ? 3 : 1);
        ASSERT_EQ(f.child().GetRecord(KEY_INDEX_LIST_ORDER, KEY_EQUAL, 0), DB_OK);
        if (op == kAdd) {
          ASSERT_EQ(f.child().DeleteRecord(), DB_OK);  // 30: a freed entry to reuse
        }
        const V before = f.Values(p);
        ASSERT_EQ(f.SelectParent(p), DB_OK);
        f.child().ClearRecord();
        f.c().value = op == kAdd ? 35 : 45;
        f.c().tag = 35;
        FaultEnv fault(platform::Env::Default());
        platform::SetCurrentEnv(&fault);
        fault.FailAt(n, mode);
        int32_t status = DB_OK;
        if (op == kAdd) {
          status = f.child().AddRecord();
        } else {
          f.child().SetCurrentRecord(3);  // the entry of 30
          status = f.child().GetRecord(KEY_INDEX_LIST_ORDER, KEY_EQUAL, 0);
          f.c().value = 45;
          if (status == DB_OK) status = op == kMove ? f.child().UpdateRecord() : f.child().DeleteRecord();
        }
        hit = fault.Hit();
        fault.Disarm();
        platform::SetCurrentEnv(nullptr);
        f.CloseAll();
        f.Reopen(LIST_ADD_AT_END | LIST_REUSE_FREED, kChildValue);
        const std::string where = "op " + std::to_string(op) + ", mode " +
                                  std::to_string(static_cast<int>(mode)) + ", fault at " +
                                  std::to_string(n) + ", status " + std::to_string(status);
        V after = before;
        if (status == DB_OK && op == kAdd) after = {50, 40, 35, 20};
        if (status == DB_OK && op == kMove) after = {50, 45, 40, 20};
        if (status == DB_OK && op == kDelete) after = {50, 40, 20};
        if (op == kMove && status != DB_OK) {
          // An update is not undone as a whole: its field may stand, moved.
          const V values = f.Values(p);
          EXPECT_TRUE(values == before || values == V({50, 45, 40, 20})) << where;
        } else {
          EXPECT_EQ(f.Values(p), after) << where;
        }
        E chain = f.Chain(p);
        std::sort(chain.begin(), chain.end());
        EXPECT_EQ(LiveEntries(f), chain) << where;
        EXPECT_FALSE(test::Exists(f.childPath() + LIST_JOURNAL_EXTENSION)) << where;
        ASSERT_LT(n, 2000u);
      }
    }
  }
}

// ---- Writers in several processes ------------------------------------------------

constexpr uint32_t kShuffleOptions = LIST_ADD_AT_END | LIST_REUSE_FREED;

// A writer that another one keeps waiting past the lock's wait is asked
// again; anything else is a failure.
int32_t Persist(const std::function<int32_t()>& write) {
  int32_t result = DB_RECORD_LOCKED;
  for (int i = 0; i < 1000 && result == DB_RECORD_LOCKED; ++i) result = write();
  return result;
}

// Adds entries to the list of parent record 1, moves some of its own to
// another place in the order and deletes others: PARENT path, CHILD path,
// k (tags k x 1000000 + i), rounds, and a file that gets the tags it leaves.
ZT_CHILD_BODY(ShuffleOneList) {
  TztDatabase parent;
  TztDatabase child;
  if (parent.OpenCatalogue(args.at(0)) != DB_OK || parent.Open(args.at(0)) != DB_OK) return 1;
  if (child.OpenCatalogue(args.at(1)) != DB_OK || child.Open(args.at(1)) != DB_OK) return 1;
  if (child.BindList(&parent, kShuffleOptions, kChildValue, kParentList) != DB_OK) return 1;
  const int k = std::stoi(args.at(2));
  std::mt19937 random(static_cast<uint32_t>(k));
  std::vector<int32_t> mine;
  auto set = [&](int32_t field, int32_t v) { std::memcpy(child.Fields[field]->Value, &v, 4); };
  auto findMine = [&](size_t at) {
    set(kChildTag, mine[at]);
    return child.GetRecord(kChildTag, KEY_EQUAL, 0);
  };
  for (int i = 0; i < std::stoi(args.at(3)); ++i) {
    parent.SetCurrentRecord(1);
    if (parent.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, 0) != DB_OK) return 2;
    child.ClearRecord();
    set(kChildValue, static_cast<int32_t>(random() % 50));
    set(kChildTag, k * 1000000 + i);
    if (Persist([&] { return child.AddRecord(); }) != DB_OK) return 3;
    mine.push_back(k * 1000000 + i);
    if (i % 3 == 2) {
      if (findMine(random() % mine.size()) != DB_OK) return 4;
      set(kChildValue, static_cast<int32_t>(random() % 50));
      if (Persist([&] { return child.UpdateRecord(); }) != DB_OK) return 5;
    }
    if (i % 4 == 3) {
      const size_t at = random() % mine.size();
      if (findMine(at) != DB_OK) return 6;
      if (Persist([&] { return child.DeleteRecord(); }) != DB_OK) return 7;
      mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  std::ofstream out(args.at(4));
  for (int32_t tag : mine) out << tag << "\n";
  return out ? 0 : 8;
}

// Every add, move and delete acknowledged by any of the writers is in the
// list, in order, and the database verifies clean.
TEST(ListWriters, SeveralProcessesOnOneListLoseNothing) {
  constexpr int kWriters = 3;
  // scripts/listsoak.sh runs this for longer.
  const char* soak = std::getenv("ZT_LIST_SOAK_ROUNDS");
  const std::string rounds = soak != nullptr ? soak : "40";
  std::set<int32_t> left;
  {
    ListFixture f(kShuffleOptions, kChildValue);
    f.AddParent(1);
    f.CloseAll();
    std::vector<std::vector<std::string>> args;
    for (int k = 1; k <= kWriters; ++k) {
      args.push_back({f.parentPath(), f.childPath(), std::to_string(k), rounds,
                      f.dir().File("left" + std::to_string(k))});
    }
    ASSERT_TRUE(test::RunConcurrently("ShuffleOneList", args));
    for (int k = 1; k <= kWriters; ++k) {
      std::ifstream in(f.dir().File("left" + std::to_string(k)));
      for (int32_t tag; in >> tag;) left.insert(tag);
    }
    f.Reopen(kShuffleOptions, kChildValue);
    std::set<int32_t> listed;
    for (uint32_t e : f.Chain(1)) {
      ASSERT_EQ(f.child().ReadRecord(e, 0), DB_OK);
      listed.insert(f.c().tag);
    }
    EXPECT_EQ(listed, left);
    const V values = f.Values(1);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end(), std::greater<int32_t>()));

    VerifyReport report;
    EXPECT_EQ(VerifyDatabase(&f.parent(), {}, &report), DB_OK);
    EXPECT_EQ(report.faultCount, 0u) << (report.faults.empty() ? "" : report.faults[0].what);
  }
}

}  // namespace
}  // namespace zt
