// The sort of the bulk tree rebuild, by the words of KeyOrder
// (core/Keyorder.h).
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
#include <functional>

#include "core/Keyorder.h"

namespace zt {

class TztDatabase;

namespace bulk {

inline uint64_t MakeItem(uint32_t word, uint32_t record) {
  return (uint64_t{word} << 32) | record;
}
inline uint32_t ItemWord(uint64_t item) { return static_cast<uint32_t>(item >> 32); }
inline uint32_t ItemRecord(uint64_t item) { return static_cast<uint32_t>(item); }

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
// settled, when set, is told now and then how many items have found their
// final place, a rising count that ends at n.
// REQUIRES: images hold every record's image when order.KeepsImages().
bool OrderKeys(const KeyOrder& order, const ImageStore& images, const TztDatabase* db,
               uint64_t* items, uint64_t* tmp, size_t n, uint64_t* starts,
               const std::function<void(uint64_t)>& settled = nullptr);

// CompareValues of the key of a sorted item with image.
int32_t CompareItem(const KeyOrder& order, const ImageStore& images, uint64_t item,
                    const uint8_t* image);

}  // namespace bulk
}  // namespace zt
