/*
 * Turns key values into 32-bit words, so that plain unsigned comparison of the words, first word
 * first, gives the order of the field type. The constructor settles a family, a word count and
 * whether images must be kept; all later calls only read these. Word builds one word of a value on
 * demand, Ends tells when a text needs no further words, and Image goes back from a single word to
 * the bytes. Compare runs the same words side by side, except for the generic family, which is
 * handed to CompareValues.
 */
#include "core/Keyorder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/Endian.h"
#include "core/Dbdate.h"
#include "core/Dbmain.h"
#include "core/Dbtypes.h"

namespace zt {

namespace {

constexpr uint32_t kSign32 = 0x80000000u;
constexpr uint32_t kLow31 = 0x7fffffffu;
constexpr uint32_t kSign16 = 0x8000u;
constexpr uint64_t kSign64 = uint64_t{1} << 63;
constexpr int32_t kWordBytes = 4;
constexpr int32_t kWideUnit = 2;
constexpr int32_t kUnitsPerWord = 2;
constexpr int32_t kByteBits = 8;
// Offsets inside the values of the fixed-size types.
constexpr int32_t kSerialAt = 1;       // type 12: status byte, then the serial
constexpr int32_t kSerialBytes = 5;
constexpr int32_t kPackedYearAt = 0;   // type 14: year16, month8, day8
constexpr int32_t kPackedMonthAt = 2;
constexpr int32_t kPackedDayAt = 3;
constexpr int32_t kPackedBytes = 4;

// Rounds up and gives at least 1, so even an empty key has one word: 0 bytes give 1, 4 give 1, 5
// give 2.
int32_t WordsFor(int64_t bytes) {
  return static_cast<int32_t>(std::max<int64_t>((bytes + kWordBytes - 1) / kWordBytes, 1));
}

uint16_t Fold16(uint16_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint16_t>(c - 32) : c; }

// Flipping the sign bit makes signed order unsigned order: -1 becomes 0x7fffffff and 0 becomes
// 0x80000000.
uint32_t Biased(int32_t v) { return static_cast<uint32_t>(v) ^ kSign32; }

// Bytewise over a word, four bytes at once. The high bit of each byte of
// the result is set when that byte of w is 0.
uint32_t ZeroBytes(uint32_t w) {
  constexpr uint32_t kLow7 = 0x7f7f7f7fu;
  constexpr uint32_t kHigh = 0x80808080u;
  // Masking to seven bits keeps each sum within its byte (at most 0x7f + 0x7f = 0xfe), so no carry
  // reaches a neighbour; or-ing w back in covers bytes whose only set bit is the high one.
  return ~(((w & kLow7) + kLow7) | w) & kHigh;
}

// Fold applied to each byte: 'a'..'z' less 0x20.
uint32_t FoldWord(uint32_t w) {
  constexpr uint32_t kLow7 = 0x7f7f7f7fu;
  constexpr uint32_t kHigh = 0x80808080u;
  const uint32_t low = w & kLow7;
  const uint32_t atLeastA = low + 0x1f1f1f1fu;   // high bit: byte >= 'a' (0x61)
  const uint32_t aboveZ = low + 0x05050505u;     // high bit: byte > 'z' (0x7a)
  // The sums look at seven bits only, so ~w is needed to leave bytes from 0x80 up unfolded; 0xe1
  // would otherwise pass for 'a'.
  const uint32_t lower = atLeastA & ~aboveZ & ~w & kHigh;
  // The mark 0x80 shifted right by two is 0x20, the distance between the cases. A marked byte is
  // at least 0x61, so the subtraction borrows nothing from the next byte.
  return w - (lower >> 2);
}

}  // namespace

// -----------------------------------------------------------------

KeyOrder::KeyOrder(int32_t type, int32_t keySize)
    : type_(type), keySize_(std::max(keySize, 0)) {
  Choose();
}

void KeyOrder::Choose() {
  // CompareValues finds every value equal when the key is shorter than the
  // bytes its type compares.
  auto at_least = [&](int32_t bytes, Family f) { family_ = keySize_ >= bytes ? f : Family::kConstant; };
  switch (type_) {
    case TYPE_CHARACTER: case TYPE_SHORT_RAW: case TYPE_LONG_RAW: case TYPE_REC_INFO:
    case TYPE_BYTE: case TYPE_INT64_RAW: case TYPE_DOUBLE:
      at_least(UnitSize(type_), Family::kBytes);
      break;
    case TYPE_STRING: at_least(1, Family::kText); break;
    case TYPE_ISTRING: at_least(1, Family::kFoldedText); break;
    case TYPE_WSTRING: at_least(kWideUnit, Family::kWideText); break;
    case TYPE_IWSTRING: at_least(kWideUnit, Family::kFoldedWideText); break;
    case TYPE_LONG: at_least(4, Family::kSigned32); break;
    case TYPE_LONG_DESC: at_least(4, Family::kDescending32); break;
    case TYPE_SHORT: at_least(2, Family::kSigned16); break;
    case TYPE_INT64: at_least(8, Family::kSigned64); break;
    case TYPE_REC_INFO_EX: at_least(kSerialBytes, Family::kSerial); break;
    case TYPE_DATE: at_least(DATE_SIZE, Family::kDate); break;
    case TYPE_DATE_TIME: at_least(DATE_SIZE, Family::kDateTime); break;
    case TYPE_TIME: at_least(kPackedBytes, Family::kPackedDate); break;
    case TYPE_LONG_TEXT: case TYPE_LONG_RTEXT: at_least(4, Family::kGeneric); break;
    case TYPE_SHORT_TEXT: case TYPE_SHORT_RTEXT: at_least(2, Family::kGeneric); break;
    default: family_ = Family::kConstant; break;  // lists, links, unknown codes
  }
  switch (family_) {
    case Family::kBytes: case Family::kText: case Family::kFoldedText:
      levels_ = WordsFor(keySize_);
      break;
    case Family::kWideText: case Family::kFoldedWideText:
      // An odd last byte belongs to no unit and is left out: a key of 7 bytes has 3 units and
      // takes 2 words.
      levels_ = WordsFor(keySize_ / kWideUnit * kWideUnit);
      break;
    case Family::kSigned64: case Family::kDateTime: case Family::kPackedDate:
      levels_ = 2;
      break;
    default:
      levels_ = 1;
  }
  // Keys whose one word is the whole value need no image.
  bool invertible = family_ == Family::kConstant ||
                    (family_ == Family::kSigned32 && keySize_ == 4) ||
                    (family_ == Family::kDescending32 && keySize_ == 4) ||
                    (family_ == Family::kSigned16 && keySize_ == 2) ||
                    (family_ == Family::kBytes && keySize_ <= kWordBytes);
  // Texts keep their images at any size, since their words drop the case or the bytes behind the
  // terminator. A number in a key longer than itself keeps them too, because the extra bytes are
  // not in the word.
  keepsImages_ = !invertible;
}

uint32_t KeyOrder::TextWord(const uint8_t* image, int32_t level) const {
  const int32_t from = level * kWordBytes;
  uint32_t word = 0;
  if (from + kWordBytes <= keySize_) {
    word = static_cast<uint32_t>(image[from]) << 24 | static_cast<uint32_t>(image[from + 1]) << 16 |
           static_cast<uint32_t>(image[from + 2]) << 8 | image[from + 3];
  } else {
    // The last word of a key whose size is no multiple of 4 is filled with zeros instead of
    // reading past the image; for a text this also acts as its terminator.
    for (int32_t i = 0; i < kWordBytes; ++i) {
      word = (word << kByteBits) | (from + i < keySize_ ? image[from + i] : 0u);
    }
  }
  if (family_ == Family::kFoldedText) word = FoldWord(word);
  // Everything from the first zero byte on is behind the terminator.
  const uint32_t zeros = ZeroBytes(word);
  if (zeros != 0) {
    const int32_t top = 31 - std::countl_zero(zeros);  // the high bit of the first zero byte
    // For 0x41004200 the first zero byte has its high bit at 23, the mask clears bits 23 to 0 and
    // 0x41000000 remains. With top 31 the shift wraps to 0, the mask covers all 32 bits and the
    // word becomes 0.
    word &= ~((uint32_t{2} << top) - 1);
  }
  return word;
}

uint32_t KeyOrder::WideWord(const uint8_t* image, int32_t level) const {
  const bool fold = family_ == Family::kFoldedWideText;
  const int32_t units = keySize_ / kWideUnit;
  const int32_t from = level * kUnitsPerWord;
  uint32_t word = 0;
  bool ended = false;
  for (int32_t i = 0; i < kUnitsPerWord; ++i) {
    uint16_t c = 0;
    if (!ended && from + i < units) {
      c = Load16(image + (from + i) * kWideUnit);
      if (fold) c = Fold16(c);
    }
    // Once a zero unit is met, the units after it count as 0, so leftovers behind the terminator
    // cannot make equal texts differ.
    ended = ended || c == 0;
    word = (word << 16) | c;
  }
  return word;
}

uint32_t KeyOrder::Word(const uint8_t* image, int32_t level) const {
  switch (family_) {
    case Family::kSigned32: return Load32(image) ^ kSign32;
    // Flips all bits but the sign, which reverses the signed order: 3 gives 0x7ffffffc and 5 the
    // smaller 0x7ffffffa, so 5 sorts first.
    case Family::kDescending32: return Load32(image) ^ kLow31;
    case Family::kSigned16: return Load16(image) ^ kSign16;
    case Family::kSigned64: {
      const uint64_t v = Load64(image) ^ kSign64;
      return static_cast<uint32_t>(level == 0 ? v >> 32 : v);
    }
    // The serial is compared unsigned, so it takes no sign flip.
    case Family::kSerial: return Load32(image + kSerialAt);
    case Family::kDate: return Biased(DayNumber(image));
    case Family::kDateTime:
      return level == 0 ? Biased(DayNumber(image)) : Biased(SecondsOfDay(image));
    case Family::kPackedDate: {
      // Undated values order by year and month among themselves and as day
      // number 0 against dated ones.
      const int32_t day = image[kPackedDayAt];
      const int32_t month = image[kPackedMonthAt];
      const int32_t year = static_cast<int16_t>(Load16(image + kPackedYearAt));
      if (level == 0) return Biased(day == 0 ? 0 : DayNumberOf(day, month, year));
      // Dated values are settled by the day number alone; a constant second word keeps equal days
      // equal.
      if (day != 0) return 0;
      // The flipped year stands above the month byte, so negative years come first: year 2000,
      // month 5 gives 0x87d005.
      return ((static_cast<uint32_t>(static_cast<uint16_t>(year)) ^ kSign16) << kByteBits) |
             static_cast<uint32_t>(month);
    }
    case Family::kBytes: {
      uint32_t word = 0;
      for (int32_t i = 0; i < kWordBytes; ++i) {
        const int32_t at = level * kWordBytes + i;
        word = (word << kByteBits) | (at < keySize_ ? image[at] : 0u);
      }
      return word;
    }
    case Family::kText: case Family::kFoldedText: return TextWord(image, level);
    case Family::kWideText: case Family::kFoldedWideText: return WideWord(image, level);
    default: return 0;
  }
}

// Meaningful for text families only: in numbers and byte strings a zero byte is ordinary data, and
// stopping there would skip words that still count.
bool KeyOrder::Ends(uint32_t word) const {
  switch (family_) {
    case Family::kText: case Family::kFoldedText:
      return (word & 0xff000000u) == 0 || (word & 0x00ff0000u) == 0 ||
             (word & 0x0000ff00u) == 0 || (word & 0x000000ffu) == 0;
    case Family::kWideText: case Family::kFoldedWideText:
      return (word & 0xffff0000u) == 0 || (word & 0x0000ffffu) == 0;
    default:
      return false;
  }
}

// Undoes Word for the families that need no image; applying the same exclusive-or twice restores
// the number. A constant key comes out as zeros, which compare equal to any value.
void KeyOrder::Image(uint32_t word, uint8_t* out) const {
  if (keySize_ > 0) std::memset(out, 0, static_cast<size_t>(keySize_));
  switch (family_) {
    case Family::kSigned32: Store32(out, word ^ kSign32); break;
    case Family::kDescending32: Store32(out, word ^ kLow31); break;
    case Family::kSigned16: Store16(out, static_cast<uint16_t>(word ^ kSign16)); break;
    case Family::kBytes:
      for (int32_t i = 0; i < keySize_ && i < kWordBytes; ++i) {
        // The first byte sits in the top of the word: for a 2-byte key, 0x41420000 gives 0x41,
        // 0x42.
        out[i] = static_cast<uint8_t>(word >> (kByteBits * (kWordBytes - 1 - i)));
      }
      break;
    default: break;
  }
}

int32_t KeyOrder::Compare(const uint8_t* a, const uint8_t* b) const {
  // Generic words are all 0, so the loop below would find any two such keys equal.
  if (Generic()) return CompareValues(a, b, type_, keySize_);
  for (int32_t level = 0; level < levels_; ++level) {
    const uint32_t wa = Word(a, level);
    const uint32_t wb = Word(b, level);
    if (wa != wb) return wa < wb ? -1 : 1;
    // The words are equal here, so testing one of them is enough.
    if (Ends(wa)) break;
  }
  return 0;
}

bool KeyOrder::Undated(const uint8_t* image) const {
  return family_ == Family::kPackedDate && image[kPackedDayAt] == 0;
}

bool KeyOrder::DatedDayZero(const uint8_t* image) const {
  // The day byte must be tested as well, since undated values get the same first word as day
  // number 0. The family test comes first because it also ensures that the key has the four bytes
  // read.
  return family_ == Family::kPackedDate && image[kPackedDayAt] != 0 &&
         Word(image, 0) == Biased(0);
}

}  // namespace zt
