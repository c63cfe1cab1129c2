// Key order as 32-bit words: the order of CompareValues (Dbmain.h) for a
// field of one type and key size, as a sequence of words per value whose
// unsigned order, word by word, is CompareValues' order, equal keys
// included. Calling CompareValues for every comparison of a sort of a
// million keys is slow; a radix sort of these words is not.
//
// The mapping: signed numbers with their sign bit flipped (bits inverted for
// the descending type), dates by day number, texts up to their terminator
// (case-folded where the type compares without case, 16-bit units in
// big-endian order), byte strings as they are. The decimal-text types keep
// CompareValues (Generic). The one place where the words and CompareValues
// disagree is type 14 with both an undated value and a dated one of day
// number 0 (Undated, DatedDayZero), where CompareValues is no order at all.
//
// Thread safety: immutable after construction; any thread.
#pragma once

#include <cstdint>

namespace zt {

class KeyOrder {
 public:
  // The order of a field of this type and key size.
  KeyOrder(int32_t type, int32_t keySize);

  int32_t Type() const { return type_; }
  int32_t KeySize() const { return keySize_; }
  // Keys are compared with CompareValues itself; Levels() is then 1 and
  // every word 0.
  bool Generic() const { return family_ == Family::kGeneric; }
  // Words per key.
  int32_t Levels() const { return levels_; }
  // The sort and the node keys need each record's value image: the key has
  // more than one word, is compared generically, or its one word does not
  // give back the value's bytes.
  bool KeepsImages() const { return keepsImages_; }
  // Word level of the value image. For texts valid when the words before it
  // hold no terminator (Ends).
  // REQUIRES: image holds KeySize() bytes; 0 <= level < Levels().
  uint32_t Word(const uint8_t* image, int32_t level) const;
  // The word holds a text's terminator: every later word of the key is 0.
  bool Ends(uint32_t word) const;
  // The value image whose only word is word.
  // REQUIRES: !KeepsImages(); out holds KeySize() bytes.
  void Image(uint32_t word, uint8_t* out) const;
  // Type 14 only, the two kinds of value no word order can place when both
  // occur in one key: an undated value (day 0), and a dated one whose day
  // number is 0. CompareValues finds each undated value equal to every such
  // dated one, while it tells undated values apart among themselves, so
  // that its order is not transitive there; a key holding both is built by
  // the stepwise stages.
  // REQUIRES: image holds KeySize() bytes.
  bool Undated(const uint8_t* image) const;
  bool DatedDayZero(const uint8_t* image) const;
  // CompareValues of two images, word by word (or generically).
  int32_t Compare(const uint8_t* a, const uint8_t* b) const;

 private:
  enum class Family {
    kConstant,  // every value compares equal
    kSigned32,
    kDescending32,
    kSigned16,
    kSigned64,
    kSerial,
    kDate,
    kDateTime,
    kPackedDate,
    kBytes,
    kText,
    kFoldedText,
    kWideText,
    kFoldedWideText,
    kGeneric,
  };
  void Choose();
  uint32_t TextWord(const uint8_t* image, int32_t level) const;
  uint32_t WideWord(const uint8_t* image, int32_t level) const;

  int32_t type_;
  int32_t keySize_;
  Family family_ = Family::kConstant;
  int32_t levels_ = 1;
  bool keepsImages_ = false;
};

}  // namespace zt
