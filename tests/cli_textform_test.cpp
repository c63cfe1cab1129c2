// Text forms of field values: exact output, exact read-back, and refusals.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/Dbtypes.h"
#include "Textform.h"

namespace zt::cli {
namespace {

using Bytes = std::vector<uint8_t>;

// Bytes from hex digits; spaces are ignored, so layouts can be grouped.
Bytes Hex(std::string_view hex) {
  Bytes b;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return b;
}

std::string ToHex(const Bytes& b) {
  std::string s;
  char buf[3];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02x", x);
    s += buf;
  }
  return s;
}

// Parses text into a buffer pre-filled with 0xAA; returns the bytes or the error.
struct Parsed {
  bool ok;
  Bytes bytes;
  std::string error;
};

Parsed Parse(std::string_view text, int32_t type, int32_t count) {
  Parsed p{false, Bytes(static_cast<size_t>(ValueSize(type, count)), 0xAA), ""};
  p.ok = ParseValue(text, type, count, p.bytes.data(), &p.error);
  return p;
}

// Stored bytes and their text form; each reads back to exactly these bytes.
struct Exact {
  int32_t type, count;
  const char* hex;
  std::string text;
};

const Exact kExact[] = {
    // Raw bytes.
    {TYPE_CHARACTER, 3, "00 ff 41", "00ff41"},
    {TYPE_BYTE, 2, "ab cd", "abcd"},
    // Unsigned raw words.
    {TYPE_SHORT_RAW, 1, "ffff", "65535"},
    {TYPE_SHORT_RAW, 3, "0100 0200 0000", "1,2,0"},
    {TYPE_LONG_RAW, 1, "ffffffff", "4294967295"},
    {TYPE_INT64_RAW, 1, "ffffffffffffffff", "18446744073709551615"},
    // Signed integers of each width.
    {TYPE_SHORT, 1, "0080", "-32768"},
    {TYPE_SHORT_TEXT, 3, "ffff 0100 ff7f", "-1,1,32767"},
    {TYPE_SHORT_RTEXT, 1, "feff", "-2"},
    {TYPE_LONG, 1, "00000080", "-2147483648"},
    {TYPE_LONG_TEXT, 1, "ffffff7f", "2147483647"},
    {TYPE_LONG_RTEXT, 2, "feffffff 0a000000", "-2,10"},
    {TYPE_LONG_DESC, 1, "ffffffff", "-1"},
    {TYPE_INT64, 1, "0000000000000080", "-9223372036854775808"},
    {TYPE_INT64, 2, "ffffffffffffffff 0000000000000000", "-1,0"},
    // Doubles: shortest forms, signed zero, extremes, and the special values.
    {TYPE_DOUBLE, 1, "9a9999999999b93f", "0.1"},
    {TYPE_DOUBLE, 1, "9c7500883ce4377e", "1e+300"},
    {TYPE_DOUBLE, 1, "0000000000000080", "-0"},
    {TYPE_DOUBLE, 1, "0100000000000000", "5e-324"},
    {TYPE_DOUBLE, 1, "ffffffffffffef7f", "1.7976931348623157e+308"},
    {TYPE_DOUBLE, 2, "000000000000f8bf c976be9f0c24fe40", "-1.5,123456.789"},
    {TYPE_DOUBLE, 1, "000000000000f07f", "inf"},
    {TYPE_DOUBLE, 1, "000000000000f0ff", "-inf"},
    {TYPE_DOUBLE, 1, "000000000000f87f", "nan"},
    {TYPE_DOUBLE, 1, "000000000000f8ff", "-nan"},
    {TYPE_DOUBLE, 1, "010000000000f07f", "nan(0x1)"},
    {TYPE_DOUBLE, 1, "ffffffffffffffff", "-nan(0xfffffffffffff)"},
    // Text: escapes, a full slot, bytes that are not ASCII.
    {TYPE_STRING, 8, "61 09 62 5c 0a 0d 00 00", "a\\tb\\\\\\n\\r"},
    {TYPE_STRING, 4, "61 62 63 00", "abc"},
    {TYPE_ISTRING, 3, "e9 ff 00", "\xe9\xff"},
    {TYPE_STRING, 2, "00 00", ""},
    // Wide text: UTF-8, surrogate pairs combined, lone surrogates escaped.
    {TYPE_WSTRING, 6, "e900 ac20 3dd8 00de 0900 0000", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\\t"},
    {TYPE_IWSTRING, 5, "00d8 4100 00dc 5c00 0000", "\\uD800A\\uDC00\\\\"},
    {TYPE_WSTRING, 3, "00dc 00d8 0000", "\\uDC00\\uD800"},
    {TYPE_WSTRING, 3, "3dd8 0000 0000", "\\uD83D"},
    {TYPE_WSTRING, 2, "0000 0000", ""},
    // Packed dates: month shown from 1; out-of-range members print as they are.
    {TYPE_TIME, 1, "e807 01 1d", "29/02/2024"},
    {TYPE_TIME, 1, "0000 0c 00", "00/13/0000"},
    {TYPE_TIME, 1, "ffff ff ff", "255/256/65535"},
    // Date-time records: seconds, minutes, hours, day, month, year, 3 extras.
    {TYPE_DATE_TIME, 1, "3a00 3b00 1700 1f00 0b00 cf07 0000 0000 0000", "31/12/1999 23:59:58"},
    {TYPE_DATE, 1, "0000 0000 0000 0000 0000 0000 0000 0000 0000", "00/01/0000 00:00:00"},
    {TYPE_DATE, 1, "fdff 0000 6300 ffff ffff fbff 0000 0000 0000", "-1/00/-005 99:00:-3"},
    {TYPE_DATE_TIME, 1, "0000 0000 0000 0100 ff7f 0080 0000 0000 0000", "01/32768/-32768 00:00:00"},
    // Status fields, list anchors and links.
    {TYPE_REC_INFO, 1, "81", "129"},
    {TYPE_REC_INFO_EX, 1, "01 04030201 00", "1/16909060"},
    {TYPE_LIST, 1, "01000000 02000000 03000000", "1,2,3"},
    {TYPE_LINK, 1, "01000000 02000000 03000000 ffffffff 05000000", "1,2,3,4294967295,5"},
    // A fixed-size type with a count other than 1, and an empty value.
    {TYPE_TIME, 2, "e807011d 00000000", "e807011d00000000"},
    {TYPE_LONG, 0, "", ""},
    {99, 5, "", ""},
};

TEST(Textform, FormsAndReadsBackEveryType) {
  for (const Exact& c : kExact) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " count " + std::to_string(c.count) +
                 " text " + c.text);
    const Bytes bytes = Hex(c.hex);
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), ValueSize(c.type, c.count));
    EXPECT_EQ(FormatValue(bytes.data(), c.type, c.count), c.text);
    const Parsed p = Parse(c.text, c.type, c.count);
    EXPECT_TRUE(p.ok) << p.error;
    EXPECT_EQ(ToHex(p.bytes), ToHex(bytes));
  }
}

// Input that output would not print, or parts of a value the text does not
// show: read as these bytes.
struct Read {
  int32_t type, count;
  std::string text;
  const char* hex;
};

const Read kRead[] = {
    // Fewer elements than count: the rest is 0.
    {TYPE_LONG, 3, "7", "07000000 00000000 00000000"},
    {TYPE_DOUBLE, 2, "1", "000000000000f03f 0000000000000000"},
    // Other spellings of the same numbers.
    {TYPE_SHORT, 1, "-0", "0000"},
    {TYPE_SHORT_RAW, 1, "007", "0700"},
    {TYPE_DOUBLE, 1, "1e300", "9c7500883ce4377e"},
    {TYPE_DOUBLE, 1, ".1", "9a9999999999b93f"},
    {TYPE_CHARACTER, 2, "ABcd", "abcd"},
    {TYPE_TIME, 1, "1/2/24", "1800 01 01"},
    // Wide text: a pair given as escapes, any escaped unit, short text.
    {TYPE_WSTRING, 3, "\\uD83D\\ude00", "3dd8 00de 0000"},
    {TYPE_WSTRING, 3, "\\u0041", "4100 0000 0000"},
    // What the form leaves out reads as 0: bytes after a text's terminator,
    // the last byte of a type 12 status, the extras of a date-time record.
    {TYPE_STRING, 4, "A", "41 00 00 00"},
    {TYPE_REC_INFO_EX, 1, "255/0", "ff 00000000 00"},
    {TYPE_DATE, 1, "02/01/2000 00:00:01", "0100 0000 0000 0200 0000 d007 0000 0000 0000"},
};

TEST(Textform, ReadsOtherSpellingsAndZeroFills) {
  for (const Read& c : kRead) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " text " + c.text);
    const Parsed p = Parse(c.text, c.type, c.count);
    EXPECT_TRUE(p.ok) << p.error;
    EXPECT_EQ(ToHex(p.bytes), ToHex(Hex(c.hex)));
  }
}

TEST(Textform, HiddenMembersAreDroppedOnTheWayBack) {
  const Bytes text = Hex("41 00 42 43");
  EXPECT_EQ(FormatValue(text.data(), TYPE_STRING, 4), "A");
  const Bytes status = Hex("01 02000000 ff");
  EXPECT_EQ(FormatValue(status.data(), TYPE_REC_INFO_EX, 1), "1/2");
  const Bytes date = Hex("0000 0000 0000 0100 0000 d007 0100 0200 0300");
  EXPECT_EQ(FormatValue(date.data(), TYPE_DATE_TIME, 1), "01/01/2000 00:00:00");
}

// A damaged slot without a terminator prints what it holds and no byte past
// it (the buffers are exactly the value's size, so ASan sees any overrun).
TEST(Textform, SlotsWithoutTerminatorPrintWithoutReadingPast) {
  const Bytes narrow = Hex("61 62 63");
  EXPECT_EQ(FormatValue(narrow.data(), TYPE_STRING, 3), "abc");
  const Bytes wide = Hex("4100 3dd8");
  EXPECT_EQ(FormatValue(wide.data(), TYPE_WSTRING, 2), "A\\uD83D");
}

// Refused input, and a word of the reason.
struct Refused {
  int32_t type, count;
  std::string text;
  const char* reason;
};

const Refused kRefused[] = {
    // Integers: range of each width, sign of unsigned words, element counts,
    // anything but plain decimal.
    {TYPE_SHORT_RAW, 1, "65536", "out of range 0..65535"},
    {TYPE_SHORT_RAW, 1, "-1", "out of range"},
    {TYPE_LONG_RAW, 1, "4294967296", "out of range"},
    {TYPE_INT64_RAW, 1, "18446744073709551616", "out of range"},
    {TYPE_SHORT, 1, "32768", "out of range -32768..32767"},
    {TYPE_SHORT_TEXT, 1, "-32769", "out of range"},
    {TYPE_LONG, 1, "2147483648", "out of range"},
    {TYPE_LONG_DESC, 1, "-2147483649", "out of range"},
    {TYPE_INT64, 1, "9223372036854775808", "out of range"},
    {TYPE_LONG, 2, "1,2,3", "too many values"},
    {TYPE_LONG, 1, "1,2", "too many values"},
    {TYPE_LONG, 2, "", "not a number"},
    {TYPE_LONG, 3, "1,,2", "not a number"},
    {TYPE_LONG, 2, "1,", "not a number"},
    {TYPE_LONG, 1, " 1", "not a number"},
    {TYPE_LONG, 1, "+1", "not a number"},
    {TYPE_LONG, 1, "0x10", "not a number"},
    {TYPE_LONG, 1, "1.5", "not a number"},
    {TYPE_SHORT_RAW, 1, "-x", "not a number"},
    // Doubles.
    {TYPE_DOUBLE, 1, "1e400", "out of range"},
    {TYPE_DOUBLE, 1, "abc", "not a number"},
    {TYPE_DOUBLE, 1, "infinity", "not a number"},
    {TYPE_DOUBLE, 1, "nan(0x0)", "not a number"},
    {TYPE_DOUBLE, 1, "nan(0x10000000000000)", "not a number"},
    {TYPE_DOUBLE, 1, "nan(abc)", "not a number"},
    {TYPE_DOUBLE, 1, "1 ", "not a number"},
    // Text: room for the terminator, escapes, NUL.
    {TYPE_STRING, 4, "abcd", "at most 3"},
    {TYPE_ISTRING, 4, "ab\\t\\n", "at most 3"},
    {TYPE_STRING, 1, "a", "at most 0"},
    {TYPE_STRING, 8, "a\\qb", "unknown escape \\q"},
    {TYPE_STRING, 8, "a\\", "lone backslash"},
    {TYPE_STRING, 8, "\\u0041", "unknown escape \\u"},
    {TYPE_STRING, 8, std::string("a\0b", 3), "NUL"},
    // Wide text: room in UTF-16 units, UTF-8 that is not, \u forms.
    {TYPE_WSTRING, 3, "abc", "at most 2"},
    {TYPE_WSTRING, 3, "\xf0\x9f\x98\x80x", "3 UTF-16 units"},
    {TYPE_WSTRING, 4, "\xff", "invalid UTF-8"},
    {TYPE_WSTRING, 4, "\xc0\x80", "invalid UTF-8"},
    {TYPE_WSTRING, 4, "\xed\xa0\x80", "invalid UTF-8"},
    {TYPE_WSTRING, 4, "a\xe2\x82", "invalid UTF-8 at byte 1"},
    {TYPE_WSTRING, 4, "\xf4\x90\x80\x80", "invalid UTF-8"},
    {TYPE_IWSTRING, 4, "\\u12", "four hex digits"},
    {TYPE_IWSTRING, 4, "\\uZZZZ", "four hex digits"},
    {TYPE_IWSTRING, 4, "\\u0000", "would end the text"},
    {TYPE_IWSTRING, 4, "\\x", "unknown escape"},
    {TYPE_IWSTRING, 4, std::string("\0", 1), "NUL"},
    // Hex: exactly two digits per byte.
    {TYPE_CHARACTER, 2, "abc", "expected 4 hex digits"},
    {TYPE_CHARACTER, 2, "abcdef", "expected 4 hex digits"},
    {TYPE_BYTE, 2, "zz00", "not a hex digit"},
    {TYPE_TIME, 2, "01/01/2000", "hex digits"},
    // Dates: shape, and each member in its stored range.
    {TYPE_TIME, 1, "29/02", "expected dd/mm/yyyy"},
    {TYPE_TIME, 1, "256/01/2024", "day 256 is out of range 0..255"},
    {TYPE_TIME, 1, "01/00/2024", "month 00 is out of range 1..256"},
    {TYPE_TIME, 1, "01/257/2024", "out of range"},
    {TYPE_TIME, 1, "01/01/65536", "out of range"},
    {TYPE_TIME, 1, "01/01/-1", "out of range"},
    {TYPE_TIME, 1, "01/01/2024 00:00:00", "not a number"},
    {TYPE_TIME, 1, "aa/01/2024", "not a number (expected dd/mm/yyyy)"},
    {TYPE_DATE, 1, "01/01/2024", "expected dd/mm/yyyy hh:mm:ss"},
    {TYPE_DATE, 1, "01/01/2024 10:00", "expected dd/mm/yyyy hh:mm:ss"},
    {TYPE_DATE_TIME, 1, "01/01/2024 10:00:00 ", "not a number"},
    {TYPE_DATE_TIME, 1, "01/01/32768 00:00:00", "out of range -32768..32767"},
    {TYPE_DATE_TIME, 1, "01/32769/2000 00:00:00", "out of range -32767..32768"},
    // Status fields, anchors and links: every member, each in range.
    {TYPE_REC_INFO, 1, "256", "out of range"},
    {TYPE_REC_INFO, 1, "", "not a number"},
    {TYPE_REC_INFO_EX, 1, "1", "expected status/serial"},
    {TYPE_REC_INFO_EX, 1, "1/4294967296", "serial 4294967296 is out of range"},
    {TYPE_LIST, 1, "1,2", "expected first,last,count"},
    {TYPE_LIST, 1, "1,2,3,4", "not a number"},
    {TYPE_LINK, 1, "1,2,3,4", "expected parent,next,prev,stamp,serial"},
    {TYPE_LINK, 1, "1,2,-3,4,5", "prev -3 is out of range"},
    // A value of no bytes takes only the empty text.
    {TYPE_LONG, 0, "1", "no bytes"},
    {99, 1, "00", "no bytes"},
};

TEST(Textform, RefusesBadInputAndLeavesTheValueAlone) {
  for (const Refused& c : kRefused) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " count " + std::to_string(c.count) +
                 " text " + c.text);
    const Parsed p = Parse(c.text, c.type, c.count);
    EXPECT_FALSE(p.ok);
    EXPECT_NE(p.error.find(c.reason), std::string::npos) << p.error;
    EXPECT_EQ(p.bytes, Bytes(p.bytes.size(), 0xAA));
    uint8_t ignored[32];
    EXPECT_FALSE(ParseValue(c.text, c.type, c.count, ignored, nullptr));
  }
}

// The bytes a value reads back as: those the text form leaves out are 0.
Bytes Canonical(Bytes b, int32_t type) {
  auto zero_after_terminator = [&b](size_t unit) {
    size_t end = 0;
    while (end < b.size()) {
      bool zero = true;
      for (size_t k = 0; k < unit; ++k) zero = zero && b[end + k] == 0;
      if (zero) break;
      end += unit;
    }
    std::fill(b.begin() + static_cast<std::ptrdiff_t>(std::min(end, b.size())), b.end(), 0);
  };
  switch (type) {
    case TYPE_STRING: case TYPE_ISTRING:
      b.back() = 0;  // a full slot without terminator does not fit
      zero_after_terminator(1);
      break;
    case TYPE_WSTRING: case TYPE_IWSTRING:
      b[b.size() - 2] = b.back() = 0;
      zero_after_terminator(2);
      break;
    case TYPE_REC_INFO_EX: b[5] = 0; break;
    case TYPE_DATE: case TYPE_DATE_TIME: std::fill(b.begin() + 12, b.end(), 0); break;
    default: break;
  }
  return b;
}

// Every byte pattern of every type reads back from its text form, text with
// bytes of every value (control characters, unpaired surrogates) included.
TEST(Textform, RandomValuesOfEveryTypeRoundTrip) {
  std::mt19937 random(12345);
  for (int32_t type = 0; type < TYPE_COUNT; ++type) {
    const int32_t count = IsFixedSizeType(type) ? 1 : 5;
    for (int i = 0; i < 500; ++i) {
      Bytes b(static_cast<size_t>(ValueSize(type, count)));
      for (uint8_t& x : b) {
        // Favour the values that matter: 0 (terminators), the surrogate range.
        const uint32_t r = random();
        x = r % 4 == 0 ? 0 : r % 4 == 1 ? 0xD8 + (r >> 8) % 8 : static_cast<uint8_t>(r >> 8);
      }
      b = Canonical(b, type);
      const std::string text = FormatValue(b.data(), type, count);
      SCOPED_TRACE("type " + std::to_string(type) + " bytes " + ToHex(b) + " text " + text);
      const Parsed p = Parse(text, type, count);
      ASSERT_TRUE(p.ok) << p.error;
      ASSERT_EQ(ToHex(p.bytes), ToHex(b));
    }
  }
}

}  // namespace
}  // namespace zt::cli
