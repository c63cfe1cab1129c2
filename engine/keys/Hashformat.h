// The on-disk form of a hash key file and its hash function: the header, the
// slot table and the entries with the encoding of their words, and the
// bucket of a value. One definition for the hash key's own operations and
// for both ways of rebuilding a hash (stepwise and bulk), so that every
// writer of a hash file puts each value in the same bucket and lays out the
// same bytes. Layout: docs/hash-file.md.
//
// Pure functions on caller-owned bytes; any thread.
#pragma once

#include <cstdint>

#include "base/Dbstatus.h"
#include "base/Endian.h"
#include "core/Db.h"
#include "core/Dbtypes.h"

namespace zt {

// Header: the bucket count M, little-endian, 2 bytes, or 4 with
// KEY_WIDE_HEADER (read then as a signed number).
constexpr int32_t HASH_HEADER_AT = 0;  // also the header lock's byte
constexpr int32_t HASH_NARROW_HEADER = 2;
constexpr int32_t HASH_WIDE_HEADER = 4;
// Slot i at header + 8 * i: head and tail offsets of bucket i's chain.
constexpr int32_t HASH_SLOT_SIZE = 8;
constexpr int32_t HASH_SLOT_HEAD_AT = 0;
constexpr int32_t HASH_SLOT_TAIL_AT = 4;
// Entry: KeySize bytes of key, then the three words at these offsets.
constexpr int32_t HASH_ENTRY_WORDS_SIZE = 12;
constexpr int32_t HASH_ENTRY_PREV_AT = 0;
constexpr int32_t HASH_ENTRY_NEXT_AT = 4;
constexpr int32_t HASH_ENTRY_RECORD_AT = 8;
// The bucket count of a fresh file when the catalogue gives none.
constexpr int32_t HASH_DEFAULT_BUCKETS = 100;
// Slots and entries lie at unsigned 32-bit offsets of a data file: nothing
// lies beyond this.
constexpr int64_t HASH_MAX_OFFSET = static_cast<int64_t>(MAX_FILE_LENGTH);
// The most buckets a header can announce: the wide header reads as a
// signed number.
constexpr int64_t HASH_MAX_BUCKETS = 0x7fffffff;
// The 64-bit types hash their remainder after division by this number.
constexpr int64_t HASH_INT64_DIVISOR = 4294967295LL;

struct HashSlot {
  uint32_t head = 0;  // first entry of the chain; 0 = empty bucket
  uint32_t tail = 0;  // last entry of the chain
};

struct HashEntry {
  uint32_t prev = 0;    // 0 = first of the chain
  uint32_t next = 0;    // 0 = last of the chain
  uint32_t record = 0;  // 0 = emptied entry
};

// The header's bytes: the count in four bytes, of which the file holds the
// header's width (HashHeaderSize).
// REQUIRES: out holds HASH_WIDE_HEADER bytes.
inline void EncodeHashHeader(uint32_t buckets, uint8_t* out) { Store32(out, buckets); }

// REQUIRES: bytes holds HASH_SLOT_SIZE bytes.
inline HashSlot DecodeHashSlot(const uint8_t* bytes) {
  return {Load32(bytes + HASH_SLOT_HEAD_AT), Load32(bytes + HASH_SLOT_TAIL_AT)};
}
inline void EncodeHashSlot(const HashSlot& slot, uint8_t* bytes) {
  Store32(bytes + HASH_SLOT_HEAD_AT, slot.head);
  Store32(bytes + HASH_SLOT_TAIL_AT, slot.tail);
}

// The words of an entry (they follow its key).
// REQUIRES: words holds HASH_ENTRY_WORDS_SIZE bytes.
inline HashEntry DecodeHashEntry(const uint8_t* words) {
  return {Load32(words + HASH_ENTRY_PREV_AT), Load32(words + HASH_ENTRY_NEXT_AT),
          Load32(words + HASH_ENTRY_RECORD_AT)};
}
inline void EncodeHashEntry(const HashEntry& entry, uint8_t* words) {
  Store32(words + HASH_ENTRY_PREV_AT, entry.prev);
  Store32(words + HASH_ENTRY_NEXT_AT, entry.next);
  Store32(words + HASH_ENTRY_RECORD_AT, entry.record);
}

// ---- The hash function --------------------------------------------------------

// (sum of the first n bytes) mod buckets; at least one byte is taken. The
// sum taken modulo at every step or once at the end is the same number.
// REQUIRES: buckets > 0.
inline uint32_t HashByteSum(const uint8_t* bytes, int32_t n, uint32_t buckets) {
  if (n < 1) n = 1;
  uint64_t sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += bytes[i];
  return static_cast<uint32_t>(sum % buckets);
}

// HashBucketOf for the types that hash a number (every type but the byte,
// text and wide-text types).
int32_t HashBucketOfNumber(const uint8_t* value, int32_t type, int32_t keySize,
                           uint32_t buckets, uint32_t* bucket);

// The bucket of a value: the type's hash number modulo buckets. Pure and
// allocation-free; inline for the byte and text types, which the bulk
// rebuild hashes once per record. 0; -19 for a type without a hash or a
// keySize too small for the type's value; -21 for buckets 0.
// REQUIRES: value holds keySize bytes.
inline int32_t HashBucketOf(const uint8_t* value, int32_t type, int32_t count,
                            int32_t keySize, uint32_t buckets, uint32_t* bucket) {
  constexpr int32_t kWideUnit = 2;
  int32_t n = 0;
  switch (type) {
    case TYPE_CHARACTER: case TYPE_BYTE:
      n = keySize;
      break;
    case TYPE_STRING: case TYPE_ISTRING: {
      const int32_t limit = count < keySize ? count : keySize;
      while (n < limit && value != nullptr && value[n] != 0) ++n;
      break;
    }
    case TYPE_WSTRING: case TYPE_IWSTRING: {
      // As many bytes are summed as the text has 16-bit characters.
      const int32_t units = keySize / kWideUnit;
      const int32_t limit = count < units ? count : units;
      while (n < limit && value != nullptr && Load16(value + n * kWideUnit) != 0) ++n;
      if (keySize < kWideUnit) return DB_NOT_KEY_FIELD;
      break;
    }
    default:
      return HashBucketOfNumber(value, type, keySize, buckets, bucket);
  }
  if (value == nullptr || keySize < 1) return DB_NOT_KEY_FIELD;
  if (buckets == 0) return DB_KEY_NODE_ERROR;
  if (bucket) *bucket = HashByteSum(value, n, buckets);
  return DB_OK;
}

}  // namespace zt
