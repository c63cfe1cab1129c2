// Key values: copy, null test and the ordering of every field type.

#include <cstring>

#include "core/Dbdate.h"
#include "core/Dbmain.h"
#include "base/Endian.h"

namespace zt {

namespace {

// Size of the buffer each value of the decimal-text types is printed into.
constexpr int32_t kDecimalTextSize = 20;
// Byte offset of the serial number in a type 12 status value.
constexpr int32_t kSerialOffset = 1;
constexpr int32_t kSerialSize = 4;
constexpr int32_t kWideUnitSize = 2;

template <typename T>
int32_t Sign(T a, T b) {
  return a > b ? 1 : (a < b ? -1 : 0);
}

bool IsFixedSize(int32_t type) {
  switch (type) {
    case TYPE_REC_INFO: case TYPE_DATE: case TYPE_REC_INFO_EX: case TYPE_LIST:
    case TYPE_TIME: case TYPE_LINK: case TYPE_DATE_TIME:
      return true;
    default:
      return false;
  }
}

// Bytes CompareValues reads from each value of the type; a shorter value has
// no whole element and compares equal.
int32_t BytesCompared(int32_t type) {
  switch (type) {
    case TYPE_REC_INFO_EX:
      return kSerialOffset + kSerialSize;
    case TYPE_LIST:
    case TYPE_LINK:
      return 0;
    default:
      return UnitSize(type);
  }
}

uint8_t FoldUpper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

uint16_t FoldUpper16(uint16_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint16_t>(c - 32) : c; }

// Text of at most size bytes, up to the first NUL both share.
template <bool kFold>
int32_t CompareText(const uint8_t* a, const uint8_t* b, int32_t size) {
  for (int32_t i = 0; i < size; ++i) {
    const uint8_t ca = kFold ? FoldUpper(a[i]) : a[i];
    const uint8_t cb = kFold ? FoldUpper(b[i]) : b[i];
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}

// 16-bit text of at most size / 2 units, up to the first NUL both share.
template <bool kFold>
int32_t CompareWideText(const uint8_t* a, const uint8_t* b, int32_t size) {
  const int32_t units = size / kWideUnitSize;
  for (int32_t i = 0; i < units; ++i) {
    uint16_t ca = Load16(a + i * kWideUnitSize);
    uint16_t cb = Load16(b + i * kWideUnitSize);
    if (kFold) {
      ca = FoldUpper16(ca);
      cb = FoldUpper16(cb);
    }
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}

// Prints value in decimal ("%d", minus sign first) into text, NUL-terminated,
// optionally reversed as a whole (the minus sign then comes last).
void PrintDecimal(int32_t value, bool reversed, uint8_t (&text)[kDecimalTextSize]) {
  uint8_t digits[kDecimalTextSize];
  int32_t count = 0;
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do {
    digits[count++] = static_cast<uint8_t>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  // digits holds the number last digit first: exactly the reversed text.
  if (value < 0) digits[count++] = '-';
  for (int32_t i = 0; i < count; ++i) text[i] = reversed ? digits[i] : digits[count - 1 - i];
  text[count] = 0;
}

int32_t CompareDecimalText(int32_t a, int32_t b, bool reversed) {
  uint8_t textA[kDecimalTextSize];
  uint8_t textB[kDecimalTextSize];
  PrintDecimal(a, reversed, textA);
  PrintDecimal(b, reversed, textB);
  return CompareText<false>(textA, textB, kDecimalTextSize);
}

int32_t Signed16(const uint8_t* p) { return static_cast<int16_t>(Load16(p)); }
int32_t Signed32(const uint8_t* p) { return static_cast<int32_t>(Load32(p)); }

// Packed dates order by day number. Two dates that both lack a day order by
// year, then month, so that equal partial dates compare equal.
int32_t ComparePackedDates(const uint8_t* a, const uint8_t* b) {
  // Read as the members of a date-time record: the year becomes signed 16-bit.
  const int32_t dayA = a[TIME_DAY_OFFSET];
  const int32_t dayB = b[TIME_DAY_OFFSET];
  const int32_t monthA = a[TIME_MONTH_OFFSET];
  const int32_t monthB = b[TIME_MONTH_OFFSET];
  const int32_t yearA = Signed16(a + TIME_YEAR_OFFSET);
  const int32_t yearB = Signed16(b + TIME_YEAR_OFFSET);
  if (dayA == 0 && dayB == 0) {
    const int32_t byYear = Sign(yearA, yearB);
    return byYear != 0 ? byYear : Sign(monthA, monthB);
  }
  return Sign(DayNumberOf(dayA, monthA, yearA), DayNumberOf(dayB, monthB, yearB));
}

}  // namespace

int64_t KeyCopySize(int32_t type, int32_t count) {
  if (IsFixedSize(type)) return UnitSize(type);
  return count > 0 ? static_cast<int64_t>(UnitSize(type)) * count : 0;
}

uint8_t* KeyCopy(uint8_t* destination, const uint8_t* value, int32_t type, int32_t count) {
  const int64_t size = KeyCopySize(type, count);
  if (size > 0) std::memmove(destination, value, static_cast<size_t>(size));
  return destination;
}

int32_t IsNullValue(const uint8_t* value, int32_t type, int32_t keySize) {
  int32_t tested = keySize;
  if (type == TYPE_STRING || type == TYPE_ISTRING) tested = 1;
  if (type == TYPE_WSTRING || type == TYPE_IWSTRING) tested = kWideUnitSize;
  if (tested > keySize) tested = keySize;
  for (int32_t i = 0; i < tested; ++i) {
    if (value[i] != 0) return 0;
  }
  return 1;
}

int32_t CompareValues(const uint8_t* a, const uint8_t* b, int32_t type, int32_t keySize) {
  if (keySize < BytesCompared(type)) return 0;
  switch (type) {
    case TYPE_CHARACTER: case TYPE_SHORT_RAW: case TYPE_LONG_RAW: case TYPE_REC_INFO:
    case TYPE_BYTE: case TYPE_INT64_RAW: case TYPE_DOUBLE:
      return keySize > 0 ? std::memcmp(a, b, static_cast<size_t>(keySize)) : 0;
    case TYPE_STRING:
      return CompareText<false>(a, b, keySize);
    case TYPE_ISTRING:
      return CompareText<true>(a, b, keySize);
    case TYPE_WSTRING:
      return CompareWideText<false>(a, b, keySize);
    case TYPE_IWSTRING:
      return CompareWideText<true>(a, b, keySize);
    case TYPE_LONG:
      return Sign(Signed32(a), Signed32(b));
    case TYPE_LONG_DESC:
      return Sign(Signed32(b), Signed32(a));
    case TYPE_SHORT:
      return Signed16(a) - Signed16(b);
    case TYPE_INT64:
      return Sign(static_cast<int64_t>(Load64(a)), static_cast<int64_t>(Load64(b)));
    case TYPE_LONG_TEXT:
      return CompareDecimalText(Signed32(a), Signed32(b), false);
    case TYPE_SHORT_TEXT:
      return CompareDecimalText(Signed16(a), Signed16(b), false);
    case TYPE_LONG_RTEXT:
      return CompareDecimalText(Signed32(a), Signed32(b), true);
    case TYPE_SHORT_RTEXT:
      return CompareDecimalText(Signed16(a), Signed16(b), true);
    case TYPE_DATE:
      return CompareDates(a, b);
    case TYPE_DATE_TIME:
      return CompareDateTimes(a, b);
    case TYPE_TIME:
      return ComparePackedDates(a, b);
    case TYPE_REC_INFO_EX:
      return Sign(Load32(a + kSerialOffset), Load32(b + kSerialOffset));
    default:  // 13 and 15 (list structures) and unknown codes: always equal
      return 0;
  }
}

}  // namespace zt
