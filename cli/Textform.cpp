/*
 * Converts field values between their stored little-endian bytes and a one-line text form.
 * FormatValue and ParseValue both ask FormOf which form a type and count take and branch to the
 * matching pair of helpers, so the two directions stay in step. Integers, doubles and the members
 * of composite values share FormatNumber and ParseNumber, steered by a NumberSpec; narrow and wide
 * text share their escapes. The parse helpers fill a zeroed buffer owned by ParseValue, which
 * copies it to the caller only when the whole text has been read.
 */
#include "Textform.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "core/Dbdate.h"
#include "core/Dbtypes.h"

namespace zt::cli {
namespace {

// ---------------------------------------------------------------------------
// Bytes and failures
// ---------------------------------------------------------------------------

uint64_t LoadLe(const uint8_t* p, int32_t width) {
  uint64_t v = 0;
  // Starts at the highest byte, so the bytes 34 12 give 0x1234 whatever the host's byte order, and
  // p needs no alignment. The width may be at most 8.
  for (int32_t i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void StoreLe(uint8_t* p, int32_t width, uint64_t v) {
  // Bits above the width are dropped: -1 at width 2 is stored as FF FF. Callers check the range
  // beforehand.
  for (int32_t i = 0; i < width; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

int64_t SignExtend(uint64_t v, int32_t width) {
  // Moves the value's sign bit to bit 63 and shifts back arithmetically: at width 2 the shift is
  // 48, and 0xFFFE comes out as -2. A width of 0 would shift by 64, which is undefined.
  const int shift = 64 - 8 * width;
  return static_cast<int64_t>(v << shift) >> shift;
}

bool Fail(std::string* error, std::string text) {
  // error may be null when the caller wants no message. The result is false in either case, so a
  // helper can fail with a single return statement.
  if (error) *error = std::move(text);
  return false;
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

bool NotANumber(std::string* error, const char* what, std::string_view token) {
  return Fail(error, std::string(what) + " " + Quoted(token) + " is not a number");
}

bool OutOfRange(std::string* error, const char* what, std::string_view token,
                const std::string& low, const std::string& high) {
  return Fail(error, std::string(what) + " " + std::string(token) + " is out of range " +
                         low + ".." + high);
}

bool IsDigits(std::string_view s) {
  // Without this an empty string would count as digits.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---------------------------------------------------------------------------
// Numbers: one element of an integer or double value, or one member of a
// fixed-size value. `shown_plus` is added on output and taken off on input
// (months are stored from 0 and shown from 1).
// ---------------------------------------------------------------------------

enum class Element { kUnsigned, kSigned, kDouble };

// At width 8 the stored range already fills the 64-bit integers used here, so adding shown_plus to
// its upper end would overflow; this is why the offset is kept to narrower widths.
struct NumberSpec {
  int32_t width;
  Element element;
  int32_t shown_plus = 0;  // REQUIRES: 0 unless width < 8
};

constexpr uint64_t kDoubleSign = 0x8000000000000000u;
// In an IEEE 754 double, exponent bits that are all ones mark infinity when the fraction is 0 and
// a NaN otherwise.
constexpr uint64_t kDoubleExponent = 0x7ff0000000000000u;
constexpr uint64_t kDoubleFraction = 0x000fffffffffffffu;
constexpr uint64_t kDoubleQuietNan = 0x0008000000000000u;  // the plain "nan"

std::string FormatDouble(uint64_t bits) {
  const std::string sign = (bits & kDoubleSign) ? "-" : "";
  const uint64_t fraction = bits & kDoubleFraction;
  const double d = std::bit_cast<double>(bits);
  if (std::isinf(d)) return sign + "inf";
  if (std::isnan(d)) {
    // A NaN with another fraction prints it in hex, so that reading the text restores the same
    // bits: 0x7ff0000000000001 becomes nan(0x1).
    if (fraction == kDoubleQuietNan) return sign + "nan";
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(fraction));
    return sign + "nan(0x" + hex + ")";
  }
  char buf[40];
  // Without a precision, to_chars writes the shortest text that reads back as exactly this double,
  // and ignores the locale. The buffer has room for the longest such text, so the result's error
  // code is not looked at.
  auto result = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, result.ptr);
}

std::string FormatNumber(const uint8_t* p, const NumberSpec& form, int digits) {
  const uint64_t bits = LoadLe(p, form.width);
  char buf[32];
  if (form.element == Element::kDouble) return FormatDouble(bits);
  // digits is a minimum width padded with zeros: a stored month 0 with shown_plus 1 and digits 2
  // prints as "01", while a longer number prints in full.
  if (form.element == Element::kSigned) {
    const long long v = SignExtend(bits, form.width) + form.shown_plus;
    std::snprintf(buf, sizeof buf, "%0*lld", digits, v);
  } else {
    const unsigned long long v = bits + form.shown_plus;
    std::snprintf(buf, sizeof buf, "%0*llu", digits, v);
  }
  return buf;
}

// Reads the forms FormatDouble prints for NaN and infinity.
bool ParseSpecialDouble(std::string_view token, uint64_t* bits) {
  // A false result only means the token is not one of these forms; ParseDouble then tries it as an
  // ordinary number. *bits is written on success alone.
  uint64_t sign = 0;
  if (!token.empty() && token[0] == '-') {
    sign = kDoubleSign;
    token.remove_prefix(1);
  }
  uint64_t fraction = 0;
  constexpr std::string_view kOpen = "nan(0x";
  if (token == "inf") {
    fraction = 0;
  } else if (token == "nan") {
    fraction = kDoubleQuietNan;
  } else if (token.starts_with(kOpen) && token.ends_with(")")) {
    // Cuts out what lies between "nan(0x" and ")". A token that passes both tests has at least 7
    // characters, so the length cannot wrap; "nan(0x)" leaves an empty string, refused below.
    std::string_view hex = token.substr(kOpen.size(), token.size() - kOpen.size() - 1);
    if (hex.empty() || hex.size() > 13) return false;  // 52 bits: 13 digits
    for (char c : hex) {
      if (HexDigit(c) < 0) return false;
      fraction = (fraction << 4) | HexDigit(c);
    }
    // A fraction of 0 would be infinity, not a NaN.
    if (fraction == 0 || fraction > kDoubleFraction) return false;
  } else {
    return false;
  }
  *bits = sign | kDoubleExponent | fraction;
  return true;
}

bool ParseDouble(std::string_view token, const char* what, uint64_t* bits,
                 std::string* error) {
  // The special forms go first because the finite check below turns down whatever NaN or infinity
  // from_chars might accept.
  if (ParseSpecialDouble(token, bits)) return true;
  double d = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
  if (ec == std::errc::result_out_of_range)
    return Fail(error, std::string(what) + " " + Quoted(token) + " is out of range");
  // from_chars also knows "infinity" and "nan(...)"; only our own forms are taken.
  if (ec != std::errc() || end != token.data() + token.size() || !std::isfinite(d))
    return NotANumber(error, what, token);
  *bits = std::bit_cast<uint64_t>(d);
  return true;
}

// Reads a whole decimal token into *v, refusing values outside low..high.
template <typename T>
bool ParseInRange(std::string_view token, T low, T high, const char* what, T* v,
                  std::string* error) {
  // from_chars takes neither leading blanks nor a plus sign and stops at the first character that
  // does not fit. For an unsigned byte, "300" reads whole but exceeds 255 and is reported as out
  // of range, while "12x" stops at the x and is reported as not a number.
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), *v);
  const bool whole = end == token.data() + token.size();
  const bool outside = ec == std::errc() && whole && (*v < low || *v > high);
  if (ec == std::errc::result_out_of_range || outside)
    return OutOfRange(error, what, token, std::to_string(low), std::to_string(high));
  if (ec != std::errc() || !whole) return NotANumber(error, what, token);
  return true;
}

int64_t SignedMin(int32_t width) {
  // Width 8 is a case apart, since negating 1 << 63 would overflow. Width 2 gives -32768.
  return width == 8 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (8 * width - 1));
}

int64_t SignedMax(int32_t width) {
  return width == 8 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (8 * width - 1)) - 1;
}

uint64_t UnsignedMax(int32_t width) {
  // Shifting a 64-bit value by 64 is undefined, hence the separate case for width 8. Width 1 gives
  // 255.
  return width == 8 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << (8 * width)) - 1;
}

// The ranges are those of the shown numbers: stored range + shown_plus.
bool ParseSigned(std::string_view token, const NumberSpec& form, const char* what,
                 uint64_t* bits, std::string* error) {
  int64_t v = 0;
  if (!ParseInRange<int64_t>(token, SignedMin(form.width) + form.shown_plus,
                             SignedMax(form.width) + form.shown_plus, what, &v, error))
    return false;
  *bits = static_cast<uint64_t>(v - form.shown_plus);
  return true;
}

bool ParseUnsigned(std::string_view token, const NumberSpec& form, const char* what,
                   uint64_t* bits, std::string* error) {
  // For a one-byte month shown from 1 the limits are 1 and 256: the token 12 is stored as 11, and
  // 0 is refused, which keeps the subtraction below from wrapping.
  const uint64_t low = form.shown_plus, high = UnsignedMax(form.width) + form.shown_plus;
  // from_chars reads no minus sign into an unsigned type, so "-5" would be called not a number.
  // This test gives it the range message instead.
  if (token.size() > 1 && token[0] == '-' && IsDigits(token.substr(1)))
    return OutOfRange(error, what, token, std::to_string(low), std::to_string(high));
  uint64_t v = 0;
  if (!ParseInRange(token, low, high, what, &v, error)) return false;
  *bits = v - form.shown_plus;
  return true;
}

bool ParseNumber(std::string_view token, const NumberSpec& form, const char* what,
                 uint8_t* out, std::string* error) {
  uint64_t bits = 0;
  bool ok = form.element == Element::kDouble   ? ParseDouble(token, what, &bits, error)
            : form.element == Element::kSigned ? ParseSigned(token, form, what, &bits, error)
                                               : ParseUnsigned(token, form, what, &bits, error);
  // out is written only after the token has passed its checks, and exactly form.width bytes of it.
  if (ok) StoreLe(out, form.width, bits);
  return ok;
}

// ---------------------------------------------------------------------------
// Element lists: the integer and double types, count elements joined by ","
// ---------------------------------------------------------------------------

std::string FormatElements(const uint8_t* value, const NumberSpec& form, int32_t count) {
  std::string text;
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    // The index is widened before the multiplication, so the offset does not overflow 32 bits in a
    // long field. A digits value of 1 means no padding.
    text += FormatNumber(value + static_cast<int64_t>(i) * form.width, form, 1);
  }
  return text;
}

bool ParseElements(std::string_view text, const NumberSpec& form, int32_t count,
                   uint8_t* out, std::string* error) {
  size_t pos = 0;
  // The loop ends from within: at the last token, on a bad one, or on one too many. Fewer values
  // than count are accepted and the rest stay 0, so "1,2" in a field of 4 gives 1,2,0,0.
  for (int32_t i = 0;; ++i) {
    const size_t comma = text.find(',', pos);
    // Checked before the token is parsed, so nothing is written past the last element.
    if (i == count)
      return Fail(error, "too many values: the field holds " + std::to_string(count));
    const size_t length = comma == std::string_view::npos ? comma : comma - pos;
    std::string_view token = text.substr(pos, length);
    // An empty token is not a number, so empty text and a doubled comma fail here.
    if (!ParseNumber(token, form, "value", out + static_cast<int64_t>(i) * form.width, error))
      return false;
    if (comma == std::string_view::npos) return true;
    pos = comma + 1;
  }
}

// ---------------------------------------------------------------------------
// Fixed-size types: a few numbers at fixed offsets, each followed by its
// separator
// ---------------------------------------------------------------------------

struct Member {
  const char* name;
  int32_t offset;
  NumberSpec form;
  int digits;      // zero-padded to this many digits
  char separator;  // the character that follows; 0 for the last member
};

// The members stand in the order of the text, which need not be that of the bytes: each one's
// offset alone decides where it is stored.
struct Composite {
  const char* shape;  // for messages
  const Member* members;
  int32_t count;
};

constexpr NumberSpec kU8{1, Element::kUnsigned}, kU16{2, Element::kUnsigned},
    kU32{4, Element::kUnsigned}, kS16{2, Element::kSigned};
constexpr NumberSpec kU8Month{1, Element::kUnsigned, 1}, kS16Month{2, Element::kSigned, 1};

// Offsets in the 6-byte status field of type 12.
constexpr int32_t REC_INFO_EX_STATUS_OFFSET = 0;
// The serial takes bytes 1 to 4, unaligned, which the bytewise load and store allow. The sixth
// byte belongs to no member: it is not printed, and it is 0 after parsing.
constexpr int32_t REC_INFO_EX_SERIAL_OFFSET = 1;

constexpr Member kStatusMembers[] = {{"status", 0, kU8, 1, 0}};
constexpr Member kStatusExMembers[] = {{"status", REC_INFO_EX_STATUS_OFFSET, kU8, 1, '/'},
                                       {"serial", REC_INFO_EX_SERIAL_OFFSET, kU32, 1, 0}};
constexpr Member kAnchorMembers[] = {
    {"first", 0, kU32, 1, ','}, {"last", 4, kU32, 1, ','}, {"count", 8, kU32, 1, 0}};
constexpr Member kLinkMembers[] = {{"parent", 0, kU32, 1, ','},
                                   {"next", 4, kU32, 1, ','},
                                   {"prev", 8, kU32, 1, ','},
                                   {"stamp", 12, kU32, 1, ','},
                                   {"serial", 16, kU32, 1, 0}};
constexpr Member kPackedDateMembers[] = {{"day", TIME_DAY_OFFSET, kU8, 2, '/'},
                                         {"month", TIME_MONTH_OFFSET, kU8Month, 2, '/'},
                                         {"year", TIME_YEAR_OFFSET, kU16, 4, 0}};
constexpr Member kDateTimeMembers[] = {{"day", DATE_DAY_OFFSET, kS16, 2, '/'},
                                       {"month", DATE_MONTH_OFFSET, kS16Month, 2, '/'},
                                       {"year", DATE_YEAR_OFFSET, kS16, 4, ' '},
                                       {"hour", DATE_HOUR_OFFSET, kS16, 2, ':'},
                                       {"minute", DATE_MINUTE_OFFSET, kS16, 2, ':'},
                                       {"second", DATE_SECOND_OFFSET, kS16, 2, 0}};

// N is deduced from the array, so a member added to a table is counted without further change.
template <size_t N>
constexpr Composite MakeComposite(const char* shape, const Member (&members)[N]) {
  return {shape, members, static_cast<int32_t>(N)};
}

constexpr Composite kStatus = MakeComposite("a number", kStatusMembers);
constexpr Composite kStatusEx = MakeComposite("status/serial", kStatusExMembers);
constexpr Composite kAnchor = MakeComposite("first,last,count", kAnchorMembers);
constexpr Composite kLink = MakeComposite("parent,next,prev,stamp,serial", kLinkMembers);
constexpr Composite kPackedDate = MakeComposite("dd/mm/yyyy", kPackedDateMembers);
constexpr Composite kDateTime = MakeComposite("dd/mm/yyyy hh:mm:ss", kDateTimeMembers);

std::string FormatComposite(const uint8_t* value, const Composite& c) {
  std::string text;
  for (int32_t i = 0; i < c.count; ++i) {
    const Member& m = c.members[i];
    text += FormatNumber(value + m.offset, m.form, m.digits);
    if (m.separator) text += m.separator;
  }
  return text;
}

bool ParseComposite(std::string_view text, const Composite& c, uint8_t* out,
                    std::string* error) {
  size_t pos = 0;
  for (int32_t i = 0; i < c.count; ++i) {
    const Member& m = c.members[i];
    // The last member takes all the text that is left, so anything trailing ends up in its token
    // and makes ParseNumber fail.
    size_t end = m.separator ? text.find(m.separator, pos) : text.size();
    if (end == std::string_view::npos)
      return Fail(error, "expected " + std::string(c.shape) + ", got " + Quoted(text));
    // "05/03/2024" splits into 05, 03 and 2024, and the month is stored as 2. Padding is not
    // required, so "5/3/2024" reads the same. Only the range of the stored width is checked, not
    // the calendar.
    if (!ParseNumber(text.substr(pos, end - pos), m.form, m.name, out + m.offset, error)) {
      if (error) *error += " (expected " + std::string(c.shape) + ")";
      return false;
    }
    pos = end + 1;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

// Appends the escape of c, or returns false when c stands for itself.
bool AppendEscape(std::string& text, uint32_t c) {
  // Escaping these keeps a value on one line and free of raw tabs; the backslash itself must be
  // escaped so that the text can be read back. Unescape is the inverse, and a letter added to one
  // belongs in the other.
  switch (c) {
    case '\t': text += "\\t"; return true;
    case '\n': text += "\\n"; return true;
    case '\r': text += "\\r"; return true;
    case '\\': text += "\\\\"; return true;
    default: return false;
  }
}

// The character an escape letter stands for, or -1 for an unknown escape.
int Unescape(char letter) {
  switch (letter) {
    case 't': return '\t';
    case 'n': return '\n';
    case 'r': return '\r';
    case '\\': return '\\';
    default: return -1;
  }
}

bool UnknownEscape(std::string_view text, size_t i, std::string* error) {
  // i is the index of the backslash; this test keeps the line below from reading past the end of
  // the text.
  if (i + 1 >= text.size()) return Fail(error, "text ends with a lone backslash");
  return Fail(error, "unknown escape \\" + std::string(1, text[i + 1]));
}

bool TooLong(std::string* error, size_t length, int64_t room, const char* units) {
  return Fail(error, "text too long: " + std::to_string(length) + " " + units +
                         ", the field holds at most " + std::to_string(room));
}

std::string FormatText(const uint8_t* value, int64_t size) {
  std::string text;
  // Ends at the first zero byte or at size, so a value that fills its field without a terminator
  // is still read within bounds. Bytes from 0x80 up are copied unchanged.
  for (int64_t i = 0; i < size && value[i] != 0; ++i)
    if (!AppendEscape(text, value[i])) text += static_cast<char>(value[i]);
  return text;
}

bool ParseText(std::string_view text, int64_t size, uint8_t* out, std::string* error) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A NUL would end the value early when FormatText reads it back.
    if (c == '\0') return Fail(error, "text holds a NUL character");
    if (c == '\\') {
      const int plain = i + 1 < text.size() ? Unescape(text[i + 1]) : -1;
      if (plain < 0) return UnknownEscape(text, i, error);
      c = static_cast<char>(plain);
      ++i;
    }
    bytes += c;
  }
  // One byte is kept for the terminator: a field of 10 bytes takes at most 9. The length counts
  // after unescaping, so \t is one byte. The terminator itself is not written, as the buffer
  // arrives zeroed.
  if (static_cast<int64_t>(bytes.size()) > size - 1)
    return TooLong(error, bytes.size(), size - 1, "bytes");
  std::memcpy(out, bytes.data(), bytes.size());
  return true;
}

// ---------------------------------------------------------------------------
// Wide text: 16-bit units shown as UTF-8
// ---------------------------------------------------------------------------

constexpr uint32_t kHighSurrogate = 0xD800, kLowSurrogate = 0xDC00, kSurrogateEnd = 0xE000;
constexpr uint32_t kSupplementary = 0x10000, kMaxCodePoint = 0x10FFFF;

// The ranges are half-open: high surrogates end where the low ones begin, and kSurrogateEnd is the
// first unit past both.
bool IsHighSurrogate(uint32_t u) { return u >= kHighSurrogate && u < kLowSurrogate; }
bool IsLowSurrogate(uint32_t u) { return u >= kLowSurrogate && u < kSurrogateEnd; }

void AppendUtf8(std::string& text, uint32_t cp) {
  if (cp < 0x80) {
    text += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Each following byte carries 6 bits below the marker 10, and the lead byte takes what
    // remains: U+20AC falls in the three-byte case and becomes E2 82 AC.
    text += static_cast<char>(0xC0 | (cp >> 6));
    text += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < kSupplementary) {
    text += static_cast<char>(0xE0 | (cp >> 12));
    text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (cp >> 18));
    text += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one code point at text[*i] and advances *i; false for anything but
// shortest-form UTF-8 of a scalar value.
bool DecodeUtf8(std::string_view text, size_t* i, uint32_t* cp) {
  struct Lead {
    uint8_t mask, pattern;
    size_t length;
    uint32_t min;  // the least code point this length may carry
  };
  // mask picks the marker bits of the lead byte and pattern is their expected value. No byte
  // matches two rows; a continuation byte (0x80 to 0xBF) or one from 0xF8 up matches none and is
  // refused.
  static constexpr Lead kLeads[] = {{0x80, 0x00, 1, 0},
                                    {0xE0, 0xC0, 2, 0x80},
                                    {0xF0, 0xE0, 3, 0x800},
                                    {0xF8, 0xF0, 4, kSupplementary}};
  const uint8_t lead = static_cast<uint8_t>(text[*i]);
  const Lead* form = nullptr;
  for (const Lead& l : kLeads)
    if ((lead & l.mask) == l.pattern) form = &l;
  if (!form || *i + form->length > text.size()) return false;
  const size_t length = form->length;
  const uint32_t min = form->min;
  // The inverted mask leaves the payload of the lead byte: for E2 that is 2.
  uint32_t c = lead & static_cast<uint8_t>(~form->mask);
  for (size_t k = 1; k < length; ++k) {
    const uint8_t b = static_cast<uint8_t>(text[*i + k]);
    if ((b & 0xC0) != 0x80) return false;
    c = (c << 6) | (b & 0x3F);
  }
  // min refuses overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte form must reach. On
  // failure *i has not moved, so the caller's message names the byte where the bad sequence
  // starts.
  if (c < min || c > kMaxCodePoint || (c >= kHighSurrogate && c < kSurrogateEnd)) return false;
  *cp = c;
  *i += length;
  return true;
}

std::string FormatWideText(const uint8_t* value, int32_t units) {
  std::string text;
  auto unit = [value](int32_t i) { return static_cast<uint32_t>(LoadLe(value + 2 * i, 2)); };
  for (int32_t i = 0; i < units && unit(i) != 0; ++i) {
    const uint32_t u = unit(i);
    // A high unit followed by a low one forms one code point: D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = U+1F600. The ++i takes the low unit, so the loop does not visit it again.
    if (IsHighSurrogate(u) && i + 1 < units && IsLowSurrogate(unit(i + 1))) {
      AppendUtf8(text, kSupplementary + ((u - kHighSurrogate) << 10) + (unit(++i) - kLowSurrogate));
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      // A surrogate without its partner has no UTF-8 form, so it is written as an escape that
      // ParseWideEscape turns back into the same unit. Six characters and a NUL fit the buffer.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(u));
      text += buf;
    } else if (!AppendEscape(text, u)) {
      AppendUtf8(text, u);
    }
  }
  return text;
}

// Reads the escape at text[*i] (a backslash) into *unit and advances *i.
bool ParseWideEscape(std::string_view text, size_t* i, uint32_t* unit, std::string* error) {
  const size_t at = *i;
  if (at + 1 < text.size() && text[at + 1] == 'u') {
    uint32_t u = 0;
    // Takes exactly four digits; a fifth is ordinary text. Surrogates are allowed here, unlike in
    // DecodeUtf8, so two escapes in a row can also spell a pair.
    for (size_t k = at + 2; k < at + 6; ++k) {
      if (k >= text.size() || HexDigit(text[k]) < 0)
        return Fail(error, "\\u needs four hex digits");
      u = (u << 4) | HexDigit(text[k]);
    }
    if (u == 0) return Fail(error, "\\u0000 is not allowed: it would end the text");
    *unit = u;
    *i = at + 6;
    return true;
  }
  const int plain = at + 1 < text.size() ? Unescape(text[at + 1]) : -1;
  if (plain < 0) return UnknownEscape(text, at, error);
  *unit = static_cast<uint32_t>(plain);
  *i = at + 2;
  return true;
}

bool ParseWideText(std::string_view text, int32_t units, uint8_t* out, std::string* error) {
  // The units are collected first because their number is known only at the end of the text; out
  // is not written until they are known to fit.
  std::vector<uint16_t> result;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    if (text[i] == '\\') {
      if (!ParseWideEscape(text, &i, &cp, error)) return false;
    } else if (!DecodeUtf8(text, &i, &cp)) {
      return Fail(error, "invalid UTF-8 at byte " + std::to_string(i));
    } else if (cp == 0) {
      return Fail(error, "text holds a NUL character");
    }
    if (cp >= kSupplementary) {
      // The reverse of the joining in FormatWideText: U+1F600 less 0x10000 is 0xF600, whose upper
      // bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
      result.push_back(static_cast<uint16_t>(kHighSurrogate + ((cp - kSupplementary) >> 10)));
      result.push_back(static_cast<uint16_t>(kLowSurrogate + ((cp - kSupplementary) & 0x3FF)));
    } else {
      result.push_back(static_cast<uint16_t>(cp));
    }
  }
  // One unit is kept for the terminating zero, and a code point from 0x10000 up counts as two
  // units.
  if (static_cast<int64_t>(result.size()) > int64_t{units} - 1)
    return TooLong(error, result.size(), int64_t{units} - 1, "UTF-16 units");
  for (size_t k = 0; k < result.size(); ++k) StoreLe(out + 2 * k, 2, result[k]);
  return true;
}

// ---------------------------------------------------------------------------
// Hex
// ---------------------------------------------------------------------------

std::string FormatHex(const uint8_t* value, int64_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(static_cast<size_t>(2 * size));
  for (int64_t i = 0; i < size; ++i) {
    // The high half of each byte comes first, so 0x0A prints as "0a"; ParseHex pairs the digits
    // the same way.
    text += kDigits[value[i] >> 4];
    text += kDigits[value[i] & 0xF];
  }
  return text;
}

bool ParseHex(std::string_view text, int64_t size, uint8_t* out, std::string* error) {
  // The exact length is required, with no blanks or prefix. It also keeps the index 2 * i + 1
  // below within the text.
  if (static_cast<int64_t>(text.size()) != 2 * size)
    return Fail(error, "expected " + std::to_string(2 * size) + " hex digits, got " +
                           std::to_string(text.size()) + " characters");
  for (size_t i = 0; i < text.size(); ++i)
    if (HexDigit(text[i]) < 0) return Fail(error, "not a hex digit: " + Quoted(text.substr(i, 1)));
  for (int64_t i = 0; i < size; ++i)
    out[i] = static_cast<uint8_t>(HexDigit(text[2 * i]) << 4 | HexDigit(text[2 * i + 1]));
  return true;
}

// ---------------------------------------------------------------------------
// Dispatch by type
// ---------------------------------------------------------------------------

enum class Form { kHex, kElements, kText, kWideText, kComposite };

// Only the member that goes with form is meaningful; composite is null unless form is kComposite.
struct TypeForm {
  Form form;
  NumberSpec number{0, Element::kUnsigned};  // kElements
  const Composite* composite = nullptr;      // kComposite
};

TypeForm FormOf(int32_t type, int32_t count) {
  // The composite layouts describe a single value, so a fixed-size type with another count is
  // shown as plain hex, which has room for any number of bytes.
  if (IsFixedSizeType(type) && count != 1) return {Form::kHex};
  switch (type) {
    case TYPE_SHORT_RAW: return {Form::kElements, {2, Element::kUnsigned}};
    case TYPE_LONG_RAW: return {Form::kElements, {4, Element::kUnsigned}};
    case TYPE_INT64_RAW: return {Form::kElements, {8, Element::kUnsigned}};
    case TYPE_SHORT: case TYPE_SHORT_TEXT: case TYPE_SHORT_RTEXT:
      return {Form::kElements, {2, Element::kSigned}};
    case TYPE_LONG: case TYPE_LONG_TEXT: case TYPE_LONG_RTEXT: case TYPE_LONG_DESC:
      return {Form::kElements, {4, Element::kSigned}};
    case TYPE_INT64: return {Form::kElements, {8, Element::kSigned}};
    case TYPE_DOUBLE: return {Form::kElements, {8, Element::kDouble}};
    case TYPE_STRING: case TYPE_ISTRING: return {Form::kText};
    case TYPE_WSTRING: case TYPE_IWSTRING: return {Form::kWideText};
    case TYPE_REC_INFO: return {Form::kComposite, {}, &kStatus};
    case TYPE_REC_INFO_EX: return {Form::kComposite, {}, &kStatusEx};
    case TYPE_LIST: return {Form::kComposite, {}, &kAnchor};
    case TYPE_LINK: return {Form::kComposite, {}, &kLink};
    case TYPE_TIME: return {Form::kComposite, {}, &kPackedDate};
    case TYPE_DATE: case TYPE_DATE_TIME: return {Form::kComposite, {}, &kDateTime};
    // Types without a text form of their own still go out and come back unchanged as hex.
    default: return {Form::kHex};
  }
}

// Largest value ParseValue builds: the engine's sizes are 32-bit.
constexpr int64_t kMaxValueSize = std::numeric_limits<int32_t>::max();

bool ParseInto(std::string_view text, int32_t type, int32_t count, int64_t size,
               uint8_t* out, std::string* error) {
  const TypeForm f = FormOf(type, count);
  switch (f.form) {
    case Form::kElements: return ParseElements(text, f.number, count, out, error);
    case Form::kText: return ParseText(text, size, out, error);
    // Wide text is measured in 16-bit units, so it gets count, where narrow text and hex get the
    // size in bytes.
    case Form::kWideText: return ParseWideText(text, count, out, error);
    case Form::kComposite: return ParseComposite(text, *f.composite, out, error);
    case Form::kHex: break;
  }
  return ParseHex(text, size, out, error);
}

}  // namespace

int64_t ValueSize(int32_t type, int32_t count) {
  // The unit size is widened before multiplying, so a large count yields a true 64-bit size that
  // ParseValue can compare with its limit. A count below 1 gives 0, not a negative size.
  return count < 1 ? 0 : int64_t{UnitSize(type)} * count;
}

std::string FormatValue(const uint8_t* value, int32_t type, int32_t count) {
  const int64_t size = ValueSize(type, count);
  // An empty value prints as an empty string, the one text ParseValue accepts for such a field.
  if (size == 0) return "";
  const TypeForm f = FormOf(type, count);
  switch (f.form) {
    case Form::kElements: return FormatElements(value, f.number, count);
    case Form::kText: return FormatText(value, size);
    case Form::kWideText: return FormatWideText(value, count);
    case Form::kComposite: return FormatComposite(value, *f.composite);
    case Form::kHex: break;
  }
  return FormatHex(value, size);
}

bool ParseValue(std::string_view text, int32_t type, int32_t count, uint8_t* out,
                std::string* error) {
  const int64_t size = ValueSize(type, count);
  // Succeeds on empty text without touching out; any other text fails with the message.
  if (size == 0) return text.empty() || Fail(error, "the field holds no bytes");
  // Tested before the buffer is allocated, so an oversized count cannot ask for that much memory.
  if (size > kMaxValueSize) return Fail(error, "the field is too large");
  // Build aside so that a failure leaves out untouched; what the text does not
  // set reads back as 0.
  std::vector<uint8_t> value(static_cast<size_t>(size), 0);
  if (!ParseInto(text, type, count, size, value.data(), error)) return false;
  // Writes the full ValueSize bytes, the zeros after a short text included, so out must have room
  // for all of them.
  std::memcpy(out, value.data(), value.size());
  return true;
}

}  // namespace zt::cli
