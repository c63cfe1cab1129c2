// Hash keys: file layout, the hash function, searches, record operations,
// bucket-count settling, damaged files and the slot lock between processes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "core/Database.h"
#include "core/Dbdate.h"
#include "base/Dbstatus.h"
#include "keys/Dbhash.h"
#include "held_elsewhere.h"
#include "test_util.h"

namespace zt {
namespace {

using test::TempDir;

// Low byte first, like Put32 and Put64, so the test values and patches have the same byte order on
// every host: 0x03e8 is stored as e8 03.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The top byte is widened to uint32_t before the shift, because a value of 128 or more shifted by
// 24 would not fit a signed int. The caller must make sure that at + 3 lies inside the vector.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A database of one hash key (or two) and a status byte, whose hash files
// live in a temporary folder.
class HashKey : public ::testing::Test {
 protected:
  // Field 0 is the hash key bound to key_, field 1 the status byte. A count of 0 leaves the choice
  // to the open, which settles on 100 buckets. A failed ASSERT in here leaves only this helper,
  // not the test that called it.
  void Build(uint32_t kind, int32_t type, int32_t count, int32_t buckets = 0) {
    ASSERT_EQ(db_.AddField(kind, key_, type, count, "KEY", ""), DB_OK);
    ASSERT_EQ(db_.AddField(0, &status_, TYPE_REC_INFO, 1, "", ""), DB_OK);
    ASSERT_EQ(db_.SetBucketCount(0, buckets), DB_OK);
    db_.Name = dir_.path() + "/DB";
  }
  // Valid only after Build or an AddField, since the key under test is taken to be field 0.
  TztDatabaseField* key() { return db_.Fields[0].get(); }
  std::string file() const { return dir_.path() + "/DB.h01"; }
  int32_t Open(int32_t mode = 0) { return OpenHashFiles(&db_, mode); }
  // Sets the count after the close and before the open, because the open is where the catalogue
  // count meets the one stored in the file header.
  void Reopen(int32_t catalogueBuckets) {
    CloseHashFiles(&db_);
    key()->BucketCount = catalogueBuckets;
    ASSERT_EQ(Open(), DB_OK);
  }

  // Clears all 64 bytes first, so nothing of a longer earlier text stays behind the NUL. Tests
  // that compare whole files rely on these zeros, because the entry stores the full key width. The
  // text must fit in key_.
  void SetText(const char* text) {
    std::memset(key_, 0, sizeof key_);
    std::memcpy(key_, text, std::strlen(text));
  }
  void SetLong(int32_t v) { Put32(key_, static_cast<uint32_t>(v)); }
  // The record number is passed straight to HashInsert; db_.CurrentRecord plays no part in what
  // the caller asks for.
  int32_t Insert(const char* text, uint32_t record) {
    SetText(text);
    return HashInsert(&db_, key(), record);
  }
  // The text matters as much as the record: it picks the bucket in which the record number is
  // looked for.
  int32_t Remove(const char* text, uint32_t record) {
    SetText(text);
    return HashRemove(&db_, key(), record);
  }
  // The record found, or the status when the read fails.
  int32_t Read(int32_t command) {
    // Each read also checks that LastStatus repeats the returned status. Folding record and status
    // into one int works because Walk takes values above 0 as records and anything else as a stop.
    const int32_t result = HashRead(&db_, key(), command);
    EXPECT_EQ(db_.LastStatus, result);
    return result == DB_OK ? db_.CurrentRecord : result;
  }
  // The records a first command and then a moving command reach, ending
  // with the status that stopped them.
  std::vector<int32_t> Walk(const char* text, int32_t first, int32_t then) {
    // The text is set once; the moving commands then go on from the cursor that the first command
    // left in the key.
    SetText(text);
    // The list is capped at 20 entries, so a chain that never ends would show up as a wrong result
    // instead of a hang.
    std::vector<int32_t> seen{Read(first)};
    while (seen.back() > 0 && seen.size() < 20) seen.push_back(Read(then));
    return seen;
  }

  // Members are destroyed in reverse order, so db_ goes while dir_ still exists.
  TempDir dir_;
  TztDatabase db_;
  alignas(8) uint8_t key_[64] = {};
  uint8_t status_ = 0;
};

// ---- Layout ---------------------------------------------------------------

TEST_F(HashKey, LayoutAfterInsertsAndRemove) {
  // Four buckets make a table of 2 + 4 x 8 = 34 bytes, so the first entry starts at 34. An entry
  // is the 4 key bytes followed by prev, next and record, 16 bytes in all, which puts the next
  // ones at 50 and 66.
  Build(KIND_HASH, TYPE_STRING, 4, 4);
  ASSERT_EQ(Open(), DB_OK);
  // a = 97 and e = 101 share bucket 1 (mod 4); b = 98 is bucket 2.
  ASSERT_EQ(Insert("a", 1), DB_OK);
  // The second entry of a bucket goes to the end of its chain: entry 34 gets next = 50, entry 50
  // gets prev = 34, and the slot's tail moves to 50 while its head stays.
  ASSERT_EQ(Insert("e", 2), DB_OK);
  ASSERT_EQ(Insert("b", 3), DB_OK);
  const std::vector<uint8_t> expected = {
      0x04, 0x00,                                 // 4 buckets
      0, 0, 0, 0, 0, 0, 0, 0,                     // slot 0: empty
      34, 0, 0, 0, 50, 0, 0, 0,                   // slot 1: 34 .. 50
      66, 0, 0, 0, 66, 0, 0, 0,                   // slot 2: 66
      0, 0, 0, 0, 0, 0, 0, 0,                     // slot 3: empty
      'a', 0, 0, 0, 0, 0, 0, 0, 50, 0, 0, 0, 1, 0, 0, 0,  // 34: prev 0, next 50
      'e', 0, 0, 0, 34, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0,  // 50: prev 34, next 0
      'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0,   // 66: alone
  };
  EXPECT_EQ(test::ReadAll(file()), expected);

  ASSERT_EQ(Remove("a", 1), DB_OK);
  std::vector<uint8_t> emptied = expected;
  // Removal does not unlink: key bytes, links and slot stay as they were, and a record word of 0
  // marks the entry as emptied. Record 1 fits in the low byte, so clearing one byte is enough
  // here.
  emptied[34 + 4 + 8] = 0;  // the record word only
  EXPECT_EQ(test::ReadAll(file()), emptied);
}

TEST_F(HashKey, WideHeaderPlacesSlotsBehindFourBytes) {
  Build(KIND_HASH | KEY_WIDE_HEADER, TYPE_LONG, 1, 10);
  ASSERT_EQ(Open(), DB_OK);
  SetLong(13);
  ASSERT_EQ(HashCompute(&db_, key()), DB_OK);
  // 13 mod 10 is bucket 3, and its slot lies at 4 + 24 = 28. After HashCompute, Position is a byte
  // offset in the file, not a bucket number.
  EXPECT_EQ(key()->Position, 4 + 8 * 3);
  ASSERT_EQ(HashInsert(&db_, key(), 7), DB_OK);
  const std::vector<uint8_t> bytes = test::ReadAll(file());
  // Header, ten slots of 8 bytes and one entry of 4 + 12 bytes. The table ends at 84, so that is
  // where the first entry lands and what both head and tail hold.
  ASSERT_EQ(bytes.size(), 4u + 80u + 16u);
  EXPECT_EQ(Get32(bytes, 0), 10u);
  EXPECT_EQ(Get32(bytes, 28), 84u);  // head
  EXPECT_EQ(Get32(bytes, 32), 84u);  // tail
  EXPECT_EQ(Get32(bytes, 84), 13u);  // the key
  EXPECT_EQ(Get32(bytes, 84 + 12), 7u);
}

// The size of a fresh file is the header plus 8 bytes for each settled bucket: 2 + 8 x 100 = 802,
// or 2 + 8 x 7 = 58. A catalogue count of 0 settles to 100 and a negative one to its magnitude.
struct FreshCase {
  uint32_t kind;
  int32_t catalogue;
  int32_t settled;
  size_t size;
};

TEST_F(HashKey, FreshFileSizes) {
  const FreshCase cases[] = {
      {KIND_HASH, 0, 100, 802},
      {KIND_HASH | KEY_WIDE_HEADER, 0, 100, 804},
      {KIND_HASH, 1, 1, 10},
      {KIND_HASH, -7, 7, 58},
  };
  for (const FreshCase& c : cases) {
    TztDatabase db;
    uint8_t value[4], status;
    ASSERT_EQ(db.AddField(c.kind, value, TYPE_LONG, 1, "", ""), DB_OK);
    ASSERT_EQ(db.AddField(0, &status, TYPE_REC_INFO, 1, "", ""), DB_OK);
    db.Fields[0]->BucketCount = c.catalogue;
    // The kind is part of the name because two cases share the count 0; with one name the second
    // would open the first one's file.
    db.Name = dir_.path() + "/F" + std::to_string(c.catalogue) + std::to_string(c.kind);
    ASSERT_EQ(OpenHashFiles(&db, 0), DB_OK);
    const std::vector<uint8_t> bytes = test::ReadAll(db.Name + ".h01");
    EXPECT_EQ(bytes.size(), c.size) << c.catalogue;
    // Two bytes are enough for the wide header too, since the settled counts here are below 65536
    // and the low bytes come first.
    EXPECT_EQ(bytes[0] | (bytes[1] << 8), c.settled);
    EXPECT_EQ(db.Fields[0]->BucketCount, c.settled);
    EXPECT_EQ(db.Fields[0]->HeaderSize, (c.kind & KEY_WIDE_HEADER) ? 4 : 2);
    // One entry: the 4-byte long plus three 4-byte words for prev, next and record.
    EXPECT_EQ(db.Fields[0]->BufferSize, 4 + 12);
  }
}

// ---- The hash function ------------------------------------------------------

struct ComputeCase {
  const char* what;
  int32_t type;
  int32_t count;
  std::vector<uint8_t> value;
  uint32_t buckets;
  int32_t result;
  uint32_t bucket;
};

std::vector<uint8_t> Bytes16(int16_t v) {
  std::vector<uint8_t> b(2);
  Put16(b.data(), static_cast<uint16_t>(v));
  return b;
}
std::vector<uint8_t> Bytes32(int32_t v) {
  std::vector<uint8_t> b(4);
  Put32(b.data(), static_cast<uint32_t>(v));
  return b;
}
std::vector<uint8_t> Bytes64(int64_t v) {
  std::vector<uint8_t> b(8);
  Put64(b.data(), static_cast<uint64_t>(v));
  return b;
}
// Copies the bit pattern instead of converting the number, so NaN and 1e300 reach the hash
// unchanged.
std::vector<uint8_t> Double(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof d);
  return Bytes64(static_cast<int64_t>(bits));
}
// Fills just the members given; the vector starts zeroed, so the others are 0.
std::vector<uint8_t> Date(int16_t day, int16_t month, int16_t year, int16_t hours = 0) {
  std::vector<uint8_t> b(DATE_SIZE);
  SetDateMember(b.data(), DATE_DAY_OFFSET, day);
  SetDateMember(b.data(), DATE_MONTH_OFFSET, month);
  SetDateMember(b.data(), DATE_YEAR_OFFSET, year);
  SetDateMember(b.data(), DATE_HOUR_OFFSET, hours);
  return b;
}
// Packed form in four bytes: the year low byte first, then month and day.
std::vector<uint8_t> Packed(uint16_t year, uint8_t month, uint8_t day) {
  return {static_cast<uint8_t>(year), static_cast<uint8_t>(year >> 8), month, day};
}

TEST(HashCompute, EveryType) {
  // A bucket count this large leaves smaller hashes unreduced, so the expected bucket is the hash
  // itself.
  constexpr uint32_t kBig = 0x7fffffff;  // shows h itself
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Text and bytes hash to their sum, numbers to their magnitude. The wide rows add at most count
  // bytes, not count characters, and stop at a zero byte. INT32_MIN gives 0, not the 1 that 2^31
  // mod kBig would give. Dates hash as a day number: year 0 takes 366 days, so day 1 of year 1 is
  // 367. An int64 is first reduced mod 2^32 - 1, so 4294967296 gives 1, while a double keeps its
  // low word, so 4294967301 gives 5.
  const ComputeCase cases[] = {
      {"bytes", TYPE_CHARACTER, 3, {1, 2, 3}, kBig, DB_OK, 6},
      {"bytes mod M", TYPE_CHARACTER, 3, {'a', 'b', 'c'}, 7, DB_OK, 294 % 7},
      {"byte", TYPE_BYTE, 1, {200}, kBig, DB_OK, 200},
      {"text stops at NUL", TYPE_STRING, 6, {'a', 'b', 'c', 0, 'z', 'z'}, kBig, DB_OK, 294},
      {"text at most count", TYPE_STRING, 3, {'a', 'b', 'c'}, kBig, DB_OK, 294},
      {"empty text", TYPE_STRING, 4, {0, 9, 9, 9}, kBig, DB_OK, 0},
      {"case kept", TYPE_ISTRING, 3, {'A', 'B', 'C'}, kBig, DB_OK, 198},
      {"wide: first half of the bytes", TYPE_WSTRING, 3, {'a', 0, 'b', 0, 0, 0}, kBig, DB_OK, 97},
      {"wide, no case", TYPE_IWSTRING, 2, {'A', 1, 'B', 0}, kBig, DB_OK, 65 + 1},
      {"decimal text", TYPE_LONG_TEXT, 1, Bytes32(-12), kBig, DB_OK, '-' + '1' + '2'},
      {"reversed text, same sum", TYPE_LONG_RTEXT, 1, Bytes32(123), kBig, DB_OK, 150},
      {"short text", TYPE_SHORT_TEXT, 1, Bytes16(-1), kBig, DB_OK, '-' + '1'},
      {"short reversed", TYPE_SHORT_RTEXT, 1, Bytes16(7), kBig, DB_OK, '7'},
      {"short raw", TYPE_SHORT_RAW, 1, Bytes16(-5), kBig, DB_OK, 5},
      {"short", TYPE_SHORT, 1, Bytes16(-32768), kBig, DB_OK, 32768},
      {"long", TYPE_LONG, 1, Bytes32(-7), kBig, DB_OK, 7},
      {"long mod M", TYPE_LONG, 1, Bytes32(100), 7, DB_OK, 2},
      {"most negative long", TYPE_LONG_RAW, 1, Bytes32(INT32_MIN), kBig, DB_OK, 0},
      {"descending long", TYPE_LONG_DESC, 1, Bytes32(42), kBig, DB_OK, 42},
      {"date", TYPE_DATE, 1, Date(1, 0, 1), kBig, DB_OK, 367},
      {"date before the count", TYPE_DATE, 1, Date(1, 0, -4), kBig, DB_OK, 1460},
      {"packed date", TYPE_TIME, 1, Packed(4, 0, 1), kBig, DB_OK, 1462},
      {"packed year read signed", TYPE_TIME, 1, Packed(0xffff, 0, 1), kBig, DB_OK, 363},
      {"date time", TYPE_DATE_TIME, 1, Date(1, 0, 0, 1), kBig, DB_OK, 86400 + 3600},
      // Day 24856 x 86400 passes 2^31 and wraps.
      {"date time wraps", TYPE_DATE_TIME, 1, Date(19, 0, 68), kBig, DB_OK, 2147408896},
      {"serial", TYPE_REC_INFO_EX, 1, {1, 0xe8, 0x03, 0, 0, 9}, kBig, DB_OK, 1000},
      {"negative serial", TYPE_REC_INFO_EX, 1, {0, 0xfb, 0xff, 0xff, 0xff, 0}, kBig, DB_OK, 0},
      {"int64 remainder", TYPE_INT64_RAW, 1, Bytes64(4294967296LL), kBig, DB_OK, 1},
      {"negative int64", TYPE_INT64, 1, Bytes64(-4294967297LL), kBig, DB_OK, 2},
      {"int64 low word most negative", TYPE_INT64, 1, Bytes64(4294967295LL + 0x80000000LL), kBig,
       DB_OK, 0},
      {"double", TYPE_DOUBLE, 1, Double(3.9), kBig, DB_OK, 3},
      {"negative double", TYPE_DOUBLE, 1, Double(-7.5), kBig, DB_OK, 7},
      {"double low word", TYPE_DOUBLE, 1, Double(4294967301.0), kBig, DB_OK, 5},
      {"NaN", TYPE_DOUBLE, 1, Double(nan), kBig, DB_OK, 0},
      {"double out of range", TYPE_DOUBLE, 1, Double(1e300), kBig, DB_OK, 0},
      {"status byte", TYPE_REC_INFO, 1, {0}, kBig, DB_NOT_KEY_FIELD, 0},
      {"list anchor", TYPE_LIST, 1, std::vector<uint8_t>(12), kBig, DB_NOT_KEY_FIELD, 0},
      {"list link", TYPE_LINK, 1, std::vector<uint8_t>(20), kBig, DB_NOT_KEY_FIELD, 0},
      {"unknown type", 25, 1, {0}, kBig, DB_NOT_KEY_FIELD, 0},
      {"value too short for its type", TYPE_DATE, 1, {0, 0, 0, 0}, kBig, DB_NOT_KEY_FIELD, 0},
      {"no buckets", TYPE_LONG, 1, Bytes32(1), 0, DB_KEY_NODE_ERROR, 0},
  };
  for (const ComputeCase& c : cases) {
    // No row expects this value, so a DB_OK that never stored a bucket would fail the comparison
    // below.
    uint32_t bucket = 0xdead;
    EXPECT_EQ(HashBucketOf(c.value.data(), c.type, c.count, static_cast<int32_t>(c.value.size()),
                           c.buckets, &bucket),
              c.result)
        << c.what;
    if (c.result == DB_OK) {
      EXPECT_EQ(bucket, c.bucket) << c.what;
    }
  }
}

TEST_F(HashKey, ComputeOfATypeWithoutHashLeavesTheCursor) {
  Build(KIND_HASH, TYPE_LIST, 1);
  ASSERT_EQ(Open(), DB_OK);
  // Position doubles as the cursor of the key, so a compute that fails must not move it. Opening
  // the file does not test the type; the refusal comes with the first operation.
  key()->Position = 1234;
  EXPECT_EQ(HashCompute(&db_, key()), DB_NOT_KEY_FIELD);
  EXPECT_EQ(key()->Position, 1234);
  EXPECT_EQ(HashInsert(&db_, key(), 1), DB_NOT_KEY_FIELD);
  EXPECT_EQ(HashRemove(&db_, key(), 1), DB_NOT_KEY_FIELD);
  EXPECT_EQ(Read(KEY_EQUAL), DB_NOT_KEY_FIELD);
}

// ---- Searches -----------------------------------------------------------------

class Collisions : public HashKey {
 protected:
  void SetUp() override {
    // No bucket count is given, so the file gets 100 buckets. The text sums are 294 for abc and
    // cba, bucket 94, and 363 for xyz, bucket 63. Bucket 94 then chains records 1, 2 and 3 in
    // order of insertion.
    Build(KIND_HASH, TYPE_STRING, 8);
    ASSERT_EQ(Open(), DB_OK);
    // abc and cba have one byte sum, so one bucket; xyz lies elsewhere.
    ASSERT_EQ(Insert("abc", 1), DB_OK);
    ASSERT_EQ(Insert("cba", 2), DB_OK);
    ASSERT_EQ(Insert("abc", 3), DB_OK);
    ASSERT_EQ(Insert("xyz", 4), DB_OK);
  }
  using V = std::vector<int32_t>;
};

TEST_F(Collisions, SameValueCommandsSeeOnlyThatValue) {
  EXPECT_EQ(Walk("abc", KEY_EQUAL, KEY_NEXT), (V{1, 3, DB_END_OF_FILE}));
  EXPECT_EQ(Walk("abc", KEY_FIRST, KEY_NEXT), (V{1, 3, DB_END_OF_FILE}));
  EXPECT_EQ(Walk("abc", KEY_LAST, KEY_PREVIOUS), (V{3, 1, DB_BEGIN_OF_FILE}));
  EXPECT_EQ(Walk("cba", KEY_EQUAL, KEY_NEXT), (V{2, DB_END_OF_FILE}));
  EXPECT_EQ(Walk("xyz", KEY_EQUAL, KEY_NEXT), (V{4, DB_END_OF_FILE}));
  // bca also sums to 294, so the search passes all three entries of bucket 94 and has to reject
  // each by comparing the value.
  EXPECT_EQ(Walk("bca", KEY_EQUAL, KEY_NEXT), (V{DB_END_OF_FILE})) << "its bucket, not its value";
}

TEST_F(Collisions, DuplicateCommandsSeeTheWholeBucket) {
  // These commands use the value only to choose the bucket and do not compare it, which is why
  // bca, never inserted, reaches the same three records as abc.
  EXPECT_EQ(Walk("abc", KEY_FIRST_DUPLICATE, KEY_NEXT_DUPLICATE), (V{1, 2, 3, DB_END_OF_FILE}));
  EXPECT_EQ(Walk("bca", KEY_FIRST_DUPLICATE, KEY_NEXT_DUPLICATE), (V{1, 2, 3, DB_END_OF_FILE}));
  EXPECT_EQ(Walk("abc", KEY_LAST_DUPLICATE, KEY_PREVIOUS_DUPLICATE),
            (V{3, 2, 1, DB_BEGIN_OF_FILE}));
  // Run off the end, the cursor rests on the slot.
  EXPECT_EQ(Read(KEY_PREVIOUS_DUPLICATE), DB_KEY_LINK_ERROR);
}

TEST_F(Collisions, EmptyBucketAndUnknownCommand) {
  // q is 113, bucket 13, where nothing is filed. An empty bucket reports the end of the file even
  // for the commands that start at the tail.
  SetText("q");
  for (int32_t command : {KEY_EQUAL, KEY_LAST, KEY_FIRST_DUPLICATE, KEY_LAST_DUPLICATE}) {
    EXPECT_EQ(Read(command), DB_END_OF_FILE) << command;
  }
  db_.CurrentRecord = 77;
  // A hash keeps no order between values, so commands that ask for a greater or smaller one are
  // refused just like numbers that are no command.
  for (int32_t command : {0, KEY_GREATER, KEY_LESS_EQUAL, KEY_FIRST_KEY, 18}) {
    EXPECT_EQ(Read(command), DB_UNKNOWN_COMMAND) << command;
  }
  EXPECT_EQ(db_.CurrentRecord, 77) << "a failed read keeps the current record";
}

TEST_F(Collisions, EmptiedEntriesAreSkipped) {
  ASSERT_EQ(Remove("abc", 1), DB_OK);
  // Record 1 is still linked at the head of the chain with its key bytes intact; the search must
  // step over it because its record word is 0.
  EXPECT_EQ(Walk("abc", KEY_EQUAL, KEY_NEXT), (V{3, DB_END_OF_FILE}));
  EXPECT_EQ(Walk("abc", KEY_FIRST_DUPLICATE, KEY_NEXT_DUPLICATE), (V{2, 3, DB_END_OF_FILE}));
  ASSERT_EQ(Remove("abc", 3), DB_OK);
  // Searching backwards through a bucket that has entries but no match ends at the beginning of
  // the file, unlike KEY_LAST in an empty bucket, which reports the end.
  EXPECT_EQ(Walk("abc", KEY_LAST, KEY_PREVIOUS), (V{DB_BEGIN_OF_FILE}));
  EXPECT_EQ(Walk("abc", KEY_EQUAL, KEY_NEXT), (V{DB_END_OF_FILE}));
}

// HashRemove looks for the record number in the bucket of the current key value and does not
// compare the stored key. A caller must therefore set the old value first, or the wrong bucket is
// searched.
TEST_F(Collisions, RemoveEmptiesTheFirstEntryOfTheRecordWhateverItsKey) {
  const size_t size = test::ReadAll(file()).size();
  // Record 2 is filed under cba, but abc shares its bucket.
  EXPECT_EQ(Remove("abc", 2), DB_OK);
  EXPECT_EQ(Walk("cba", KEY_EQUAL, KEY_NEXT), (V{DB_END_OF_FILE}));
  EXPECT_EQ(Remove("abc", 99), DB_OK) << "no such record: nothing to do";
  EXPECT_EQ(test::ReadAll(file()).size(), size) << "removal never grows the file";
}

TEST_F(HashKey, RemoveInAnEmptyBucketIsALinkError) {
  Build(KIND_HASH, TYPE_STRING, 8);
  ASSERT_EQ(Open(), DB_OK);
  ASSERT_EQ(Insert("abc", 1), DB_OK);
  const std::vector<uint8_t> before = test::ReadAll(file());
  // The slot of bucket 13 has no head to start from, which is an error, whereas a record missing
  // from a bucket that has entries gives DB_OK.
  EXPECT_EQ(Remove("q", 1), DB_KEY_LINK_ERROR);
  EXPECT_EQ(test::ReadAll(file()), before);
}

struct CaseFoldCase {
  int32_t buckets;
  int32_t found;
};

TEST_F(HashKey, CaseInsensitiveTextFoundOnlyInItsOwnBucket) {
  // abc sums to 294, ABC to 198: apart by 96, so one bucket mod 32 and two
  // mod 100, although the two compare equal.
  const CaseFoldCase cases[] = {{100, DB_END_OF_FILE}, {32, 1}};
  for (const CaseFoldCase& c : cases) {
    TztDatabase db;
    uint8_t value[8] = {}, status;
    ASSERT_EQ(db.AddField(KIND_HASH, value, TYPE_ISTRING, 8, "", ""), DB_OK);
    ASSERT_EQ(db.AddField(0, &status, TYPE_REC_INFO, 1, "", ""), DB_OK);
    db.Fields[0]->BucketCount = c.buckets;
    db.Name = dir_.path() + "/C" + std::to_string(c.buckets);
    ASSERT_EQ(OpenHashFiles(&db, 0), DB_OK);
    std::memcpy(value, "abc", 3);
    ASSERT_EQ(HashInsert(&db, db.Fields[0].get(), 1), DB_OK);
    std::memcpy(value, "ABC", 3);
    const int32_t result = HashRead(&db, db.Fields[0].get(), KEY_EQUAL);
    EXPECT_EQ(result == DB_OK ? db.CurrentRecord : result, c.found) << c.buckets;
  }
}

TEST_F(HashKey, OneBucketHoldsEveryRecord) {
  Build(KIND_HASH, TYPE_LONG, 1, 1);
  ASSERT_EQ(Open(), DB_OK);
  for (int32_t v = 1; v <= 5; ++v) {
    // Everything mod 1 is 0, so all five values chain in one slot, and a search by value is a walk
    // along the whole chain.
    SetLong(v * 1000);
    ASSERT_EQ(HashInsert(&db_, key(), static_cast<uint32_t>(v)), DB_OK);
  }
  EXPECT_EQ(test::ReadAll(file()).size(), 2u + 8u + 5u * 16u);
  EXPECT_EQ(Walk("", KEY_FIRST_DUPLICATE, KEY_NEXT_DUPLICATE),
            (std::vector<int32_t>{1, 2, 3, 4, 5, DB_END_OF_FILE}));
  SetLong(4000);
  EXPECT_EQ(Read(KEY_EQUAL), 4);
}

TEST_F(HashKey, SkipNullLeavesEmptyValuesOut) {
  Build(KIND_HASH | KEY_SKIP_NULL, TYPE_STRING, 8);
  ASSERT_EQ(Open(), DB_OK);
  // Leaving a value out counts as success: the caller sees DB_OK, and the file stays at its bare
  // 802 bytes.
  EXPECT_EQ(Insert("", 1), DB_OK);
  EXPECT_EQ(test::ReadAll(file()).size(), 802u);
  EXPECT_EQ(Walk("", KEY_EQUAL, KEY_NEXT), (std::vector<int32_t>{DB_END_OF_FILE}));
}

TEST_F(HashKey, OperationsOnAClosedKeyReportNotOpen) {
  // Build sets up the fields but opens nothing, so the key has no file yet.
  Build(KIND_HASH, TYPE_STRING, 8);
  SetText("abc");
  EXPECT_EQ(HashInsert(&db_, key(), 1), DB_NOT_OPEN);
  EXPECT_EQ(HashRemove(&db_, key(), 1), DB_NOT_OPEN);
  EXPECT_EQ(Read(KEY_EQUAL), DB_NOT_OPEN);
  EXPECT_EQ(Read(KEY_NEXT_DUPLICATE), DB_NOT_OPEN);
}

// ---- Record operations ------------------------------------------------------------

TEST_F(HashKey, CheckRecordRefusesNullAndDuplicateValues) {
  Build(KIND_HASH | KEY_UNIQUE | KEY_NOT_NULL, TYPE_STRING, 8);
  ASSERT_EQ(Open(), DB_OK);
  SetText("");
  EXPECT_EQ(HashCheckRecord(&db_), DB_NULL_KEY);
  ASSERT_EQ(Insert("abc", 1), DB_OK);
  SetText("cba");  // shares the bucket, not the value
  // The check compares against the entries of other records, so CurrentRecord must name the record
  // being written. Here 2 is a record that is not filed yet.
  db_.CurrentRecord = 2;
  EXPECT_EQ(HashCheckRecord(&db_), DB_OK);
  SetText("abc");
  EXPECT_EQ(HashCheckRecord(&db_), DB_DUPLICATE_KEY);
  db_.CurrentRecord = 1;
  EXPECT_EQ(HashCheckRecord(&db_), DB_OK) << "the record's own entry";
  // The emptied entry still holds the bytes of abc, so the duplicate check has to look at the
  // record word as well as the key.
  ASSERT_EQ(Remove("abc", 1), DB_OK);
  db_.CurrentRecord = 2;
  EXPECT_EQ(HashCheckRecord(&db_), DB_OK) << "emptied entries do not count";
}

TEST_F(HashKey, InsertAndUpdateRecordKeepEveryHashKeyInStep) {
  uint8_t second[4] = {};
  ASSERT_EQ(db_.AddField(KIND_HASH | KEY_SKIP_NULL, key_, TYPE_STRING, 8, "A", ""), DB_OK);
  ASSERT_EQ(db_.AddField(KIND_HASH, second, TYPE_LONG, 1, "B", ""), DB_OK);
  ASSERT_EQ(db_.AddField(0, &status_, TYPE_REC_INFO, 1, "", ""), DB_OK);
  db_.Name = dir_.path() + "/DB";
  db_.WriteThrough = true;
  ASSERT_EQ(OpenHashFiles(&db_, 0), DB_OK);
  TztDatabaseField* b = db_.Fields[1].get();

  SetText("old");
  Put32(second, 5);
  // HashInsertRecord takes the record number from here and files it under each hash key of the
  // database.
  db_.CurrentRecord = 9;
  ASSERT_EQ(HashInsertRecord(&db_), DB_OK);
  EXPECT_EQ(Walk("old", KEY_EQUAL, KEY_NEXT), (std::vector<int32_t>{9, DB_END_OF_FILE}));
  EXPECT_EQ(HashRead(&db_, b, KEY_EQUAL), DB_OK);

  // The record as stored: "old", 5. Only the text changes, to null.
  db_.SavedRecord.reset(new uint8_t[db_.RecordSize]());
  std::memcpy(db_.SavedRecord.get(), "old", 3);
  Put32(db_.SavedRecord.get() + b->RecordOffset, 5);
  const size_t bSize = test::ReadAll(dir_.path() + "/DB.h02").size();
  SetText("");
  ASSERT_EQ(HashUpdateRecord(&db_), DB_OK);
  EXPECT_EQ(test::ReadAll(dir_.path() + "/DB.h02").size(), bSize) << "unchanged key untouched";
  EXPECT_EQ(Walk("old", KEY_EQUAL, KEY_NEXT), (std::vector<int32_t>{DB_END_OF_FILE}));
  // One entry of 8 + 12 = 20 bytes behind the table: the emptied one of "old". The update took the
  // old value out but added nothing for the null text.
  EXPECT_EQ(test::ReadAll(file()).size(), 802u + 20u) << "a null value is not filed";

  // From null to new: the old (unfiled) value needs no removal.
  std::memset(db_.SavedRecord.get(), 0, 8);
  SetText("new");
  ASSERT_EQ(HashUpdateRecord(&db_), DB_OK);
  EXPECT_EQ(Walk("new", KEY_EQUAL, KEY_NEXT), (std::vector<int32_t>{9, DB_END_OF_FILE}));
}

TEST_F(HashKey, UpdateRecordWithoutASavedRecordIsRefused) {
  Build(KIND_HASH, TYPE_STRING, 8);
  ASSERT_EQ(Open(), DB_OK);
  // The file is open, but with no stored image there is nothing to compare with, and the same
  // status is used for that.
  EXPECT_EQ(HashUpdateRecord(&db_), DB_NOT_OPEN);
}

// ---- Open, create, close --------------------------------------------------------

TEST_F(HashKey, ChangedBucketCountRewritesTheHeaderOnly) {
  Build(KIND_HASH, TYPE_STRING, 8, 10);
  ASSERT_EQ(Open(), DB_OK);
  ASSERT_EQ(Insert("abc", 1), DB_OK);
  ASSERT_EQ(Insert("xyz", 2), DB_OK);
  const std::vector<uint8_t> before = test::ReadAll(file());

  // A catalogue count that differs from the stored one wins and is written to the header. The
  // table and the entries are not laid out again.
  Reopen(20);
  std::vector<uint8_t> after = test::ReadAll(file());
  EXPECT_EQ(after[0], 20);
  EXPECT_EQ(key()->BucketCount, 20);
  // With the count byte put back, the comparison covers the rest of the file: slots, chains and
  // length are as they were with 10 buckets.
  after[0] = before[0];
  EXPECT_EQ(after, before);

  Reopen(0);
  EXPECT_EQ(key()->BucketCount, 20) << "no catalogue count: the stored one";
  Reopen(20);
  EXPECT_EQ(test::ReadAll(file())[0], 20);
}

TEST_F(HashKey, ReadOnlyOpenWritesNothing) {
  Build(KIND_HASH, TYPE_STRING, 8, 10);
  // Without the read-only mode the open would create the missing file. After this failure the key
  // must hold no file.
  EXPECT_EQ(Open(OPEN_READ_ONLY), DB_FILE_NOT_FOUND) << "no file is created";
  EXPECT_EQ(key()->KeyFile, nullptr);
  ASSERT_EQ(Open(), DB_OK);
  ASSERT_EQ(Insert("abc", 1), DB_OK);
  const std::vector<uint8_t> before = test::ReadAll(file());
  CloseHashFiles(&db_);
  // Differs from the stored 10, which in a writable open would rewrite the header; read-only must
  // leave the bytes alone.
  key()->BucketCount = 30;
  ASSERT_EQ(Open(OPEN_READ_ONLY), DB_OK);
  EXPECT_EQ(test::ReadAll(file()), before);
}

TEST_F(HashKey, CreateLeavesEmptyFilesThatOpenLaysOut) {
  Build(KIND_HASH | KEY_WIDE_HEADER, TYPE_STRING, 8);
  ASSERT_EQ(Open(), DB_OK);
  ASSERT_EQ(Insert("abc", 1), DB_OK);
  CloseHashFiles(&db_);
  EXPECT_EQ(key()->KeyFile, nullptr);
  // The first open settled this field to 100. Cleared, it makes the last open settle the count
  // again from nothing.
  key()->BucketCount = 0;
  ASSERT_EQ(CreateHashFiles(&db_), DB_OK);
  // Creating writes no header and no table; the next open finds an empty file and lays it out, 4 +
  // 8 x 100 = 804 bytes.
  EXPECT_EQ(test::ReadAll(file()).size(), 0u);
  CloseHashFiles(&db_);
  ASSERT_EQ(Open(), DB_OK);
  EXPECT_EQ(test::ReadAll(file()).size(), 804u);
}

// ---- Damaged files -----------------------------------------------------------------

// Writes bytes into the hash file behind the open key's back.
void Patch(const std::string& path, size_t at, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> all = test::ReadAll(path);
  // A patch that reaches past the end lengthens the file, with zeros in any gap.
  if (all.size() < at + bytes.size()) all.resize(at + bytes.size());
  std::copy(bytes.begin(), bytes.end(), all.begin() + static_cast<long>(at));
  test::WriteAll(path, all);
}

std::vector<uint8_t> Word(uint32_t v) {
  std::vector<uint8_t> b(4);
  Put32(b.data(), v);
  return b;
}

TEST_F(HashKey, ZeroOrNegativeHeaderIsSettledAsAFreshFile) {
  struct Case { uint32_t kind; std::vector<uint8_t> header; } cases[] = {
      {KIND_HASH, {0, 0}},
      {KIND_HASH | KEY_WIDE_HEADER, {0, 0, 0, 0}},
      {KIND_HASH | KEY_WIDE_HEADER, Word(static_cast<uint32_t>(-100))},
  };
  for (const Case& c : cases) {
    TempDir dir;
    TztDatabase db;
    uint8_t value[8] = {}, status;
    ASSERT_EQ(db.AddField(c.kind, value, TYPE_STRING, 8, "", ""), DB_OK);
    ASSERT_EQ(db.AddField(0, &status, TYPE_REC_INFO, 1, "", ""), DB_OK);
    db.Name = dir.path() + "/DB";
    TztDatabaseField* f = db.Fields[0].get();
    ASSERT_EQ(OpenHashFiles(&db, 0), DB_OK);
    std::memcpy(value, "abc", 3);
    ASSERT_EQ(HashInsert(&db, f, 1), DB_OK);
    CloseHashFiles(&db);
    Patch(dir.path() + "/DB.h01", 0, c.header);
    // The catalogue count has to be 0 here, or it would replace the damaged header count and the
    // case would not be tested.
    f->BucketCount = 0;
    ASSERT_EQ(OpenHashFiles(&db, 0), DB_OK);
    // The settled count must equal the one used for the insert: with 100 buckets abc is again
    // looked up in bucket 94, where its entry is chained.
    EXPECT_EQ(f->BucketCount, 100);
    EXPECT_EQ(HashRead(&db, f, KEY_EQUAL), DB_OK) << "the 100 buckets it was built with";
    EXPECT_EQ(db.CurrentRecord, 1);
    EXPECT_EQ(HashInsert(&db, f, 2), DB_OK);
  }
}

struct DamageCase {
  const char* what;
  size_t at;                  // where the damage goes
  std::vector<uint8_t> bytes;
  int32_t command;            // run with the value "bca" (abc's bucket)
  int32_t read;               // what HashRead reports
  int32_t remove;             // what HashRemove of an absent record reports
};

// Collisions's file: 100 buckets, abc (1) at 802, cba (2) at 822, abc (3)
// at 842 in bucket 94 (slot 754), xyz (4) at 862.
constexpr size_t kSlot = 2 + 8 * 94;
// Entries follow the 802-byte table in insertion order, each 8 key bytes plus 12, so 20 apart.
constexpr size_t kEntry1 = 802, kEntry2 = 822, kEntry3 = 842;
// Offsets within an entry, behind the 8 key bytes.
constexpr size_t kPrev = 8, kNext = 12;

TEST_F(Collisions, DamagedChainsGiveAStatusAndNoHang) {
  // A link must point behind the table and inside the file: 10 is a link error, 5000 a seek error.
  // The self cycle still reads record 1, since the first entry is delivered before its next link
  // is followed. Removal walks the next links alone, so a bad prev or tail does not disturb it.
  // With the tail set to 822, the forward search ends at 842, which is not the tail, and reports
  // the mismatch.
  const DamageCase cases[] = {
      {"head past the end", kSlot, Word(0x7ffffff0), KEY_EQUAL, DB_LSEEK_ERROR, DB_LSEEK_ERROR},
      {"head inside the table", kSlot, Word(10), KEY_EQUAL, DB_KEY_LINK_ERROR, DB_KEY_LINK_ERROR},
      {"next past the end", kEntry1 + kNext, Word(5000), KEY_EQUAL, DB_LSEEK_ERROR,
       DB_LSEEK_ERROR},
      {"next cycle", kEntry3 + kNext, Word(kEntry1), KEY_EQUAL, DB_KEY_LINK_ERROR,
       DB_KEY_LINK_ERROR},
      {"self cycle", kEntry1 + kNext, Word(kEntry1), KEY_FIRST_DUPLICATE, 1, DB_KEY_LINK_ERROR},
      {"prev cycle", kEntry1 + kPrev, Word(kEntry3), KEY_LAST, DB_KEY_LINK_ERROR, DB_OK},
      {"tail elsewhere", kSlot + 4, Word(kEntry2), KEY_EQUAL, DB_KEY_LINK_ERROR, DB_OK},
  };
  const std::vector<uint8_t> pristine = test::ReadAll(file());
  for (const DamageCase& c : cases) {
    // Each case starts from the undamaged bytes, so damage does not add up from row to row.
    test::WriteAll(file(), pristine);
    Patch(file(), c.at, c.bytes);
    // bca matches no stored value, so KEY_EQUAL and KEY_LAST cannot stop early and must run into
    // the damage. Record 99 does the same for the removal.
    SetText("bca");
    const int32_t read = HashRead(&db_, key(), c.command);
    EXPECT_EQ(read == DB_OK ? db_.CurrentRecord : read, c.read) << c.what;
    EXPECT_EQ(HashRemove(&db_, key(), 99), c.remove) << c.what;
  }
}

TEST_F(HashKey, HeaderLongerThanTheFileKeepsReadsInside) {
  struct Case { uint32_t kind; std::vector<uint8_t> header; } cases[] = {
      {KIND_HASH, {0xff, 0xff}},
      {KIND_HASH | KEY_WIDE_HEADER, Word(0x7fffffff)},
  };
  for (const Case& c : cases) {
    TempDir dir;
    TztDatabase db;
    uint8_t value[4] = {}, status;
    ASSERT_EQ(db.AddField(c.kind, value, TYPE_LONG, 1, "", ""), DB_OK);
    ASSERT_EQ(db.AddField(0, &status, TYPE_REC_INFO, 1, "", ""), DB_OK);
    db.Name = dir.path() + "/DB";
    TztDatabaseField* f = db.Fields[0].get();
    ASSERT_EQ(OpenHashFiles(&db, 0), DB_OK);
    CloseHashFiles(&db);
    Patch(dir.path() + "/DB.h01", 0, c.header);
    // With no catalogue count the oversized one in the header is taken over, and the bucket number
    // is computed from it.
    f->BucketCount = 0;
    ASSERT_EQ(OpenHashFiles(&db, 0), DB_OK);
    const std::vector<uint8_t> before = test::ReadAll(dir.path() + "/DB.h01");
    // 60000 is below both header counts, so it is its own bucket, and its slot would lie at about
    // 480000 in a file of some 800 bytes.
    Put32(value, 60000);  // a slot far beyond the 800 bytes of table
    EXPECT_EQ(HashRead(&db, f, KEY_EQUAL), DB_KEY_NODE_ERROR);
    EXPECT_EQ(HashInsert(&db, f, 1), DB_KEY_NODE_ERROR);
    EXPECT_EQ(HashRemove(&db, f, 1), DB_KEY_NODE_ERROR);
    // The refused insert must not have written either: storing at that slot would have stretched
    // the file.
    EXPECT_EQ(test::ReadAll(dir.path() + "/DB.h01"), before);
  }
}

TEST_F(HashKey, FileShorterThanItsHeader) {
  Build(KIND_HASH | KEY_WIDE_HEADER, TYPE_STRING, 8);
  // Two bytes where the wide header needs four. Only an empty file counts as fresh, so this one is
  // refused and not laid out.
  test::WriteAll(file(), {1, 0});
  EXPECT_EQ(Open(), DB_READ_ERROR);
}

// ---- Locks between processes ------------------------------------------------------------

TEST_F(HashKey, InsertWaitsForASlotLockHeldByAnotherProcess) {
  Build(KIND_HASH, TYPE_STRING, 8);
  ASSERT_EQ(Open(), DB_OK);
  SetText("abc");
  ASSERT_EQ(HashCompute(&db_, key()), DB_OK);
  // The lock that guards a chain is on the byte at its slot's offset, here 754, so HashCompute has
  // to run first to find it.
  const int32_t slot = key()->Position;
  auto holder = test::HoldByteLock(file(), slot);
  ASSERT_EQ(holder->status(), 0);

  // Atomic because the main thread reads it while the writer may be storing it. The plain result
  // is read only after join, which orders the two accesses.
  std::atomic<bool> done{false};
  int32_t result = DB_NO_RESULT;
  std::thread writer([&] {
    result = HashInsert(&db_, key(), 5);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // EXPECT and not ASSERT: returning here would destroy a thread that is not joined, which ends
  // the whole process.
  EXPECT_FALSE(done) << "the insert must wait for the slot lock";
  // Must come before the join, as the writer cannot finish while the other process holds the lock.
  holder->Release();
  writer.join();
  EXPECT_EQ(result, DB_OK);
  EXPECT_EQ(Read(KEY_EQUAL), 5);
}

}  // namespace
}  // namespace zt
