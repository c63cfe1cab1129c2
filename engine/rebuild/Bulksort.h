// Key order for the bulk tree rebuild.
//
// CompareValues (Dbmain.h) orders the keys of a type; calling it for every
// comparison of a sort of a million keys is slow. KeyOrder maps a value of
// most types to a sequence of 32-bit words whose unsigned order, word by
// word, is CompareValues' order, equal keys included: signed numbers with
// their sign bit flipped (bits inverted for the descending type), dates by
// day number, texts up to their terminator (case-folded where the type
// compares without case, 16-bit units in big-endian order), byte strings as
// they are. The decimal-text types keep CompareValues.
//
// OrderKeys sorts items (a key's word of one level in the high half, the
// record number in the low half) by key, equal keys in record order: a
// radix sort per level, most significant word first, and only the items
// that still tie go on to the next word.
//
// Thread safety: pure functions; OrderKeys reads RebuildActive of the
// database it is given and stops when it is cleared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zt {

class TztDatabase;

namespace bulk {

inline uint64_t MakeItem(uint32_t word, uint32_t record) {
  return (uint64_t{word} << 32) | record;
}
inline uint32_t ItemWord(uint64_t item) { return static_cast<uint32_t>(item >> 32); }
inline uint32_t ItemRecord(uint64_t item) { return static_cast<uint32_t>(item); }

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

// Value images of records 1 .. n, record r at (r - 1) x KeySize.
struct ImageStore {
  const uint8_t* images = nullptr;
  size_t keySize = 0;
  const uint8_t* At(uint32_t record) const { return images + (record - 1) * keySize; }
};

// Sorts items[0, n) by key, equal keys by record, and sets bit i of starts
// (a bitmap of n bits, cleared by the caller) for every item that begins a
// new key. The items come in ascending record order with their level-0
// word (0 for a generic order). Afterwards an item's word is that of the
// last level it was sorted by; with one level, its level-0 word. tmp holds
// n items of scratch. False when RebuildActive was cleared.
// REQUIRES: images hold every record's image when order.KeepsImages().
bool OrderKeys(const KeyOrder& order, const ImageStore& images, const TztDatabase* db,
               uint64_t* items, uint64_t* tmp, size_t n, uint64_t* starts);

// CompareValues of the key of a sorted item with image.
int32_t CompareItem(const KeyOrder& order, const ImageStore& images, uint64_t item,
                    const uint8_t* image);

}  // namespace bulk
}  // namespace zt
