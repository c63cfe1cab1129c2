/*
 * Pins down, byte by byte, how stored values are compared, tested for null and copied as keys.
 * Small builders lay out each value in its stored form, low byte first, so the expected results do
 * not depend on the host's own layout. The tables of cases feed these bytes to CompareValues,
 * IsNullValue, KeyCopySize and KeyCopy. For the first two the bytes first pass through Exact,
 * which gives them a heap block of their own, so that a result can be right and the test still
 * fail under the address sanitizer for reading too far.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/Dbdate.h"
#include "core/Dbmain.h"

namespace zt {
namespace {

using Bytes = std::vector<uint8_t>;

// Puts the low byte first: Le(256, 2) gives {0, 1}. The bound of 8 keeps the shift below 64,
// beyond which it would be undefined; a longer value, such as the 12 and 20 byte ones below, keeps
// zeros after its eighth byte.
Bytes Le(uint64_t value, int32_t size) {
  Bytes b(static_cast<size_t>(size));
  for (int32_t i = 0; i < size && i < 8; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  return b;
}
Bytes Le16(int32_t v) { return Le(static_cast<uint16_t>(v), 2); }
// Takes 64 bits so that both signed values such as INT32_MIN and unsigned serials such as
// 0x80000000 fit the parameter; the cast then keeps the low 32 bits, so -1 becomes four bytes of
// 0xff.
Bytes Le32(int64_t v) { return Le(static_cast<uint32_t>(v), 4); }
Bytes Le64(int64_t v) { return Le(static_cast<uint64_t>(v), 8); }

// The first argument is taken by value and extended, so the caller's own vector stays as it was.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Double(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return Le(bits, 8);
}

// Text in a slot of size bytes; bytes past the text stay as given by fill.
Bytes Text(const std::string& text, size_t size, uint8_t fill = 0) {
  Bytes b(size, fill);
  std::memcpy(b.data(), text.data(), std::min(text.size(), size));
  // Only a text shorter than its slot gets a terminator: Text("ab", 8, 'x') is a, b, 0 and five x,
  // while Text("abcd", 4) has no NUL at all. Both forms matter to the cases below.
  if (text.size() < size) b[text.size()] = 0;
  return b;
}

// 16-bit text in a slot of units units, NUL-padded.
Bytes Wide(const std::u16string& text, size_t units) {
  Bytes b(units * 2, 0);
  // A text of exactly as many units as the slot leaves no terminator, which the full-slot cases
  // rely on.
  for (size_t i = 0; i < text.size() && i < units; ++i) {
    b[2 * i] = static_cast<uint8_t>(text[i]);
    b[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  return b;
}

// Months count from 0 in these cases, so 31, 11, 1999 is the day before 1, 0, 2000. Members
// without a parameter stay zero from the initial fill.
Bytes Date(int16_t day, int16_t month, int16_t year, int16_t hours = 0, int16_t minutes = 0,
           int16_t extra = 0) {
  Bytes d(DATE_SIZE, 0);
  SetDateMember(d.data(), DATE_DAY_OFFSET, day);
  SetDateMember(d.data(), DATE_MONTH_OFFSET, month);
  SetDateMember(d.data(), DATE_YEAR_OFFSET, year);
  SetDateMember(d.data(), DATE_HOUR_OFFSET, hours);
  SetDateMember(d.data(), DATE_MINUTE_OFFSET, minutes);
  SetDateMember(d.data(), DATE_EXTRA_OFFSET, extra);
  return d;
}

// Four bytes with the year low byte first: year 256 starts with 0, 1 and year 1 with 1, 0. A plain
// bytewise comparison would therefore order those two years the wrong way round.
Bytes Packed(uint16_t year, uint8_t month, uint8_t day) {
  return {static_cast<uint8_t>(year), static_cast<uint8_t>(year >> 8), month, day};
}

// Six bytes, with the serial at offsets 1 to 4 and so not aligned for a 32-bit read.
Bytes RecInfoEx(uint8_t status, uint32_t serial, uint8_t last) {
  return Cat(Cat({status}, Le32(serial)), {last});
}

// Reduces a result to -1, 0 or 1, since the cases fix the sign of a comparison and not its size.
int32_t SignOf(int32_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

// Copies into an exactly sized heap block, so that a read past the value is
// caught by the address sanitizer.
std::unique_ptr<uint8_t[]> Exact(const Bytes& b) {
  // An empty value still gets one byte of storage, and the copy is skipped for it because data()
  // of an empty vector may be null, which memcpy does not allow even for a length of 0.
  auto p = std::make_unique<uint8_t[]>(b.size() + (b.empty() ? 1 : 0));
  if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
  return p;
}

// Both values must have the same length, because CompareValues takes a single size for the two.
struct CompareCase {
  const char* what;
  int32_t type;
  Bytes a, b;
  int32_t sign;  // of CompareValues(a, b)
};

// Several cases pick values whose order differs between plausible rules. As reversed decimal text,
// 21 reads "12" and 12 reads "21", so 21 comes first; 12 and -12 read "21" and "21-", so the minus
// makes the longer text and comes last. For folded text, '_' lies between 'Z' and 'z', so "a_"
// after "AZ" holds only when folding to upper case. The pair '{' and '[' differs just in the bit
// that separates letter cases, so it must not be folded away.
TEST(CompareValues, EveryTypeOrdersByItsRule) {
  const CompareCase cases[] = {
      {"0 bytes unsigned", TYPE_CHARACTER, {'a', 0x80}, {'a', 0x7f}, 1},
      {"0 whole slot", TYPE_CHARACTER, {'a', 0, 'x'}, {'a', 0, 'y'}, -1},
      {"1 bytewise: 1 after 256", TYPE_SHORT_RAW, Le16(1), Le16(256), 1},
      {"1 second element", TYPE_SHORT_RAW, Cat(Le16(5), Le16(1)), Cat(Le16(5), Le16(2)), -1},
      {"2 bytewise: 1 after 256", TYPE_LONG_RAW, Le32(1), Le32(256), 1},
      {"2 bytewise: -1 after 1", TYPE_LONG_RAW, Le32(-1), Le32(1), 1},
      {"3 status", TYPE_REC_INFO, {0}, {1}, -1},
      {"4 prefix first", TYPE_STRING, Text("ab", 8), Text("abc", 8), -1},
      {"4 case sensitive", TYPE_STRING, Text("ABC", 8), Text("abc", 8), -1},
      {"4 bytes unsigned", TYPE_STRING, Text("\xe9", 4), Text("z", 4), 1},
      {"4 ignores bytes behind NUL", TYPE_STRING, Text("ab", 8, 'x'), Text("ab", 8, 'y'), 0},
      {"5 numeric", TYPE_LONG, Le32(-1), Le32(1), -1},
      {"5 extremes", TYPE_LONG, Le32(INT32_MIN), Le32(INT32_MAX), -1},
      {"5 first element only", TYPE_LONG, Cat(Le32(7), Le32(1)), Cat(Le32(7), Le32(2)), 0},
      {"6 numeric", TYPE_SHORT, Le16(-1), Le16(1), -1},
      {"6 extremes", TYPE_SHORT, Le16(-32768), Le16(32767), -1},
      {"7 text: 9 after 10", TYPE_LONG_TEXT, Le32(9), Le32(10), 1},
      {"7 minus before digits", TYPE_LONG_TEXT, Le32(-5), Le32(3), -1},
      {"7 most negative", TYPE_LONG_TEXT, Le32(INT32_MIN), Le32(-3), -1},
      {"7 equal", TYPE_LONG_TEXT, Le32(100), Le32(100), 0},
      {"8 text: 9 after 10", TYPE_SHORT_TEXT, Le16(9), Le16(10), 1},
      {"8 minus before digits", TYPE_SHORT_TEXT, Le16(-5), Le16(3), -1},
      {"8 most negative", TYPE_SHORT_TEXT, Le16(-32768), Le16(-4), -1},
      {"9 reversed: 21 before 12", TYPE_LONG_RTEXT, Le32(21), Le32(12), -1},
      {"9 minus comes last", TYPE_LONG_RTEXT, Le32(12), Le32(-12), -1},
      {"9 last digit first", TYPE_LONG_RTEXT, Le32(19), Le32(91), 1},
      {"10 reversed: 21 before 12", TYPE_SHORT_RTEXT, Le16(21), Le16(12), -1},
      {"10 minus comes last", TYPE_SHORT_RTEXT, Le16(-7), Le16(7), 1},
      {"11 by day", TYPE_DATE, Date(31, 11, 1999), Date(1, 0, 2000), -1},
      {"11 ignores time", TYPE_DATE, Date(5, 3, 2020, 10), Date(5, 3, 2020, 9), 0},
      {"11 no day first", TYPE_DATE, Date(0, 11, 2020), Date(1, 0, 0), -1},
      {"12 serial, not status", TYPE_REC_INFO_EX, RecInfoEx(1, 1, 0), RecInfoEx(0, 256, 0), -1},
      {"12 serial unsigned", TYPE_REC_INFO_EX, RecInfoEx(0, 0x80000000u, 0), RecInfoEx(0, 1, 0),
       1},
      {"12 last byte ignored", TYPE_REC_INFO_EX, RecInfoEx(0, 9, 1), RecInfoEx(0, 9, 2), 0},
      {"13 always equal", TYPE_LIST, Le(1, 12), Le(2, 12), 0},
      {"14 by day", TYPE_TIME, Packed(2000, 0, 1), Packed(1999, 11, 31), 1},
      {"14 year little-endian", TYPE_TIME, Packed(256, 0, 1), Packed(1, 0, 1), 1},
      {"14 no day before a day", TYPE_TIME, Packed(2000, 5, 0), Packed(1, 0, 1), -1},
      {"14 partial: equal", TYPE_TIME, Packed(2000, 5, 0), Packed(2000, 5, 0), 0},
      {"14 partial: by year", TYPE_TIME, Packed(1999, 11, 0), Packed(2000, 0, 0), -1},
      {"14 partial: then month", TYPE_TIME, Packed(2000, 5, 0), Packed(2000, 6, 0), -1},
      {"14 partial: month, year 0", TYPE_TIME, Packed(0, 7, 0), Packed(0, 2, 0), 1},
      {"15 always equal", TYPE_LINK, Le(1, 20), Le(2, 20), 0},
      {"16 descending", TYPE_LONG_DESC, Le32(5), Le32(3), -1},
      {"16 extremes", TYPE_LONG_DESC, Le32(INT32_MIN), Le32(INT32_MAX), 1},
      {"17 bytes unsigned", TYPE_BYTE, {0x80}, {0x7f}, 1},
      {"18 same day by time", TYPE_DATE_TIME, Date(5, 3, 2020, 10), Date(5, 3, 2020, 9, 59), 1},
      {"18 day before time", TYPE_DATE_TIME, Date(2, 0, 2000), Date(1, 0, 2000, 23, 59), 1},
      {"18 ignores extra members", TYPE_DATE_TIME, Date(2, 0, 2000, 1, 1, 7),
       Date(2, 0, 2000, 1, 1, 8), 0},
      {"19 case ignored", TYPE_ISTRING, Text("abc", 8), Text("ABC", 8), 0},
      {"19 fold to upper: a_ after AZ", TYPE_ISTRING, Text("a_", 8), Text("AZ", 8), 1},
      {"19 prefix first", TYPE_ISTRING, Text("ab", 8), Text("ABC", 8), -1},
      {"19 folds letters only", TYPE_ISTRING, Text("a{", 4), Text("A[", 4), 1},
      {"19 folds ASCII only", TYPE_ISTRING, Text("\xe9", 4), Text("\xc9", 4), 1},
      {"20 bytewise", TYPE_INT64_RAW, Le64(1), Le64(256), 1},
      {"21 numeric", TYPE_INT64, Le64(-1), Le64(1), -1},
      {"21 extremes", TYPE_INT64, Le64(INT64_MIN), Le64(INT64_MAX), -1},
      {"21 high word decides", TYPE_INT64, Le64(int64_t{1} << 32), Le64(0xffffffff), 1},
      {"22 bytewise: 2.0 before 1.5", TYPE_DOUBLE, Double(2.0), Double(1.5), -1},
      {"22 equal", TYPE_DOUBLE, Double(1.5), Double(1.5), 0},
      {"23 prefix first", TYPE_WSTRING, Wide(u"ab", 4), Wide(u"abc", 4), -1},
      {"23 case sensitive", TYPE_WSTRING, Wide(u"abc", 4), Wide(u"ABC", 4), 1},
      {"23 units, not bytes", TYPE_WSTRING, Wide(u"\u0100", 2), Wide(u"\u00ff", 2), 1},
      {"24 case ignored", TYPE_IWSTRING, Wide(u"abc", 4), Wide(u"ABC", 4), 0},
      {"24 fold to upper", TYPE_IWSTRING, Wide(u"a_", 4), Wide(u"AZ", 4), 1},
      {"24 folds letters only", TYPE_IWSTRING, Wide(u"a{", 4), Wide(u"A[", 4), 1},
      {"24 folds ASCII only", TYPE_IWSTRING, Wide(u"\u00e9", 2), Wide(u"\u00c9", 2), 1},
      {"unknown 25", 25, {1, 2}, {3, 4}, 0},
      {"unknown -1", -1, {1, 2}, {3, 4}, 0},
  };
  for (const CompareCase& c : cases) {
    // Stops the test before a shorter b could be read past its block with the size of a.
    ASSERT_EQ(c.a.size(), c.b.size()) << c.what;
    const int32_t size = static_cast<int32_t>(c.a.size());
    auto a = Exact(c.a);
    auto b = Exact(c.b);
    EXPECT_EQ(SignOf(CompareValues(a.get(), b.get(), c.type, size)), c.sign) << c.what;
    // The swapped call must give the opposite sign, or 0 again for equal values; an ordering that
    // fails this cannot be used for sorting or for searching a tree.
    EXPECT_EQ(SignOf(CompareValues(b.get(), a.get(), c.type, size)), -c.sign) << c.what;
  }
}

// Since Exact leaves nothing behind the last byte, a search for a missing terminator would leave
// the block. In the odd-sized case five bytes hold two whole units and a stray byte; the stray
// bytes differ, yet the values must compare equal.
TEST(CompareValues, FullSlotTextsStopAtTheirSize) {
  // No terminator anywhere: the comparison must end at the slot's last byte.
  const CompareCase cases[] = {
      {"4 equal", TYPE_STRING, Text("abcd", 4), Text("abcd", 4), 0},
      {"4 last byte", TYPE_STRING, Text("abcd", 4), Text("abce", 4), -1},
      {"19 equal", TYPE_ISTRING, Text("abcd", 4), Text("ABCD", 4), 0},
      {"23 equal", TYPE_WSTRING, Wide(u"abc", 3), Wide(u"abc", 3), 0},
      {"23 last unit", TYPE_WSTRING, Wide(u"abc", 3), Wide(u"abd", 3), -1},
      {"24 equal", TYPE_IWSTRING, Wide(u"abc", 3), Wide(u"ABC", 3), 0},
      {"23 odd size", TYPE_WSTRING, Cat(Wide(u"ab", 2), {'x'}), Cat(Wide(u"ab", 2), {'y'}), 0},
  };
  for (const CompareCase& c : cases) {
    const int32_t size = static_cast<int32_t>(c.a.size());
    auto a = Exact(c.a);
    auto b = Exact(c.b);
    EXPECT_EQ(SignOf(CompareValues(a.get(), b.get(), c.type, size)), c.sign) << c.what;
  }
}

TEST(CompareValues, ValueShorterThanItsTypeReadsNothing) {
  // A damaged catalogue (count 0) gives sizes below one element.
  const struct {
    // Sizes too small for the type's value, including zero and a negative one. Four bytes of
    // TYPE_REC_INFO_EX, for instance, end inside the serial, which needs offsets 1 to 4.
    int32_t type, size;
  } cases[] = {{TYPE_LONG, 0},  {TYPE_LONG, 3},      {TYPE_SHORT, 1},     {TYPE_LONG_TEXT, 2},
               {TYPE_SHORT_RTEXT, 1}, {TYPE_DATE, 12}, {TYPE_DATE_TIME, 17}, {TYPE_TIME, 3},
               {TYPE_REC_INFO_EX, 4}, {TYPE_INT64, 7}, {TYPE_STRING, 0},    {TYPE_WSTRING, 1},
               {TYPE_CHARACTER, 0}, {TYPE_LONG, -4}};
  for (const auto& c : cases) {
    // The bytes of a and b differ wherever there are any, so a result of 0 shows that they did not
    // influence the comparison. A negative size is clamped for the allocation only; CompareValues
    // still receives it unchanged.
    Bytes a(static_cast<size_t>(std::max(c.size, 0)), 1);
    Bytes b(a.size(), 2);
    auto pa = Exact(a);
    auto pb = Exact(b);
    EXPECT_EQ(CompareValues(pa.get(), pb.get(), c.type, c.size), 0) << c.type << "/" << c.size;
  }
}

// Texts are null by their first unit alone, so junk behind an empty text does not count, and a
// wide unit needs both of its bytes zero. For the other types here one nonzero byte anywhere is
// enough, even in a second element. Minus zero is therefore not null: its sign bit is set,
// although it equals 0.0 as a number. A text too short to hold one unit counts as null.
TEST(IsNullValue, TestsTheTypesBytes) {
  const struct {
    const char* what;
    int32_t type;
    Bytes value;
    int32_t null;
  } cases[] = {
      {"4 empty, junk behind", TYPE_STRING, Text("", 6, 'x'), 1},
      {"4 text", TYPE_STRING, Text("a", 6), 0},
      {"19 empty, junk behind", TYPE_ISTRING, Text("", 6, 'x'), 1},
      {"23 empty, junk behind", TYPE_WSTRING, {0, 0, 'x', 0}, 1},
      {"23 high byte of first unit", TYPE_WSTRING, {0, 1, 0, 0}, 0},
      {"24 empty", TYPE_IWSTRING, {0, 0}, 1},
      {"5 zero", TYPE_LONG, Le32(0), 1},
      {"5 high byte", TYPE_LONG, Le32(1 << 24), 0},
      {"5 second element", TYPE_LONG, Cat(Le32(0), Le32(1)), 0},
      {"0 last byte", TYPE_CHARACTER, {0, 0, 0, 1}, 0},
      {"11 every word 0", TYPE_DATE, Bytes(DATE_SIZE, 0), 1},
      {"11 extra member only", TYPE_DATE, Date(0, 0, 0, 0, 0, 1), 0},
      {"14 zero", TYPE_TIME, Packed(0, 0, 0), 1},
      {"14 year only", TYPE_TIME, Packed(2000, 0, 0), 0},
      {"22 minus zero", TYPE_DOUBLE, Double(-0.0), 0},
      {"unknown, zero", 30, {0, 0}, 1},
      {"unknown, not zero", 30, {0, 7}, 0},
      {"4 no bytes", TYPE_STRING, {}, 1},
      {"23 one byte", TYPE_WSTRING, {0}, 1},
  };
  for (const auto& c : cases) {
    auto value = Exact(c.value);
    // The result is compared with exactly 1 or 0, so another nonzero value for null would fail.
    EXPECT_EQ(IsNullValue(value.get(), c.type, static_cast<int32_t>(c.value.size())), c.null)
        << c.what;
  }
}

// The count scales the size for element and text types, such as three wide units giving 6 bytes,
// but is ignored by fixed-size ones: TYPE_DATE with 3 gives 18 and TYPE_REC_INFO_EX with 0 still
// gives 6. Unknown types, and TYPE_LONG with a count of zero or below, give 0 and must copy
// nothing.
TEST(KeyCopy, CopiesTheStoredBytesOfItsSize) {
  const struct {
    int32_t type, count;
    int64_t size;
  } cases[] = {
      {TYPE_CHARACTER, 5, 5}, {TYPE_SHORT_RAW, 3, 6}, {TYPE_LONG_RAW, 2, 8},
      {TYPE_REC_INFO, 7, 1},  {TYPE_STRING, 10, 10},  {TYPE_LONG, 2, 8},
      {TYPE_SHORT_TEXT, 1, 2}, {TYPE_DATE, 3, 18},    {TYPE_REC_INFO_EX, 0, 6},
      {TYPE_LIST, 1, 12},     {TYPE_TIME, 9, 4},      {TYPE_LINK, 2, 20},
      {TYPE_LONG_DESC, 1, 4}, {TYPE_BYTE, 3, 3},      {TYPE_DATE_TIME, 1, 18},
      {TYPE_ISTRING, 4, 4},   {TYPE_INT64_RAW, 2, 16}, {TYPE_INT64, 1, 8},
      {TYPE_DOUBLE, 1, 8},    {TYPE_WSTRING, 3, 6},   {TYPE_IWSTRING, 3, 6},
      {25, 5, 0},             {-1, 5, 0},             {TYPE_LONG, 0, 0},
      {TYPE_LONG, -1, 0},
  };
  Bytes source(64);
  // Gives 64 distinct bytes from 0xa0 to 0xdf, none of them zero, so a shifted copy shows up and a
  // zero in the destination means the byte was not written.
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(0xa0 + i);
  for (const auto& c : cases) {
    EXPECT_EQ(KeyCopySize(c.type, c.count), c.size) << c.type << "/" << c.count;
    Bytes destination(source.size(), 0);
    EXPECT_EQ(KeyCopy(destination.data(), source.data(), c.type, c.count), destination.data());
    for (size_t i = 0; i < destination.size(); ++i) {
      // Checks the whole destination, so a copy that runs beyond the key's size fails just as a
      // short one does.
      const uint8_t expected = static_cast<int64_t>(i) < c.size ? source[i] : 0;
      ASSERT_EQ(destination[i], expected) << c.type << "/" << c.count << " byte " << i;
    }
  }
}

TEST(KeyCopy, TextKeepsItsSlotAsStored) {
  // No terminator is added or stripped: the key is the slot's bytes.
  const Bytes full = Text("abcd", 4);
  const Bytes junk = Text("ab", 6, 'z');
  // The 0xff fill serves as a guard: each check below takes in one byte past the key, which an
  // added terminator would have turned to 0.
  Bytes destination(8, 0xff);
  KeyCopy(destination.data(), full.data(), TYPE_STRING, 4);
  EXPECT_EQ(Bytes(destination.begin(), destination.begin() + 5), Cat(full, {0xff}));
  // The destination is not reset in between; the first copy wrote four bytes, so the guard at
  // index 6 is still in place. The junk after the NUL must arrive too.
  KeyCopy(destination.data(), junk.data(), TYPE_ISTRING, 6);
  EXPECT_EQ(Bytes(destination.begin(), destination.begin() + 7), Cat(junk, {0xff}));
}

}  // namespace
}  // namespace zt
