// Record storage and key values.
//
// Key values: how a field's value is copied into a key, tested for
// emptiness and ordered. Every key structure on disk depends on these rules:
// a tree file is valid only for the ordering that built it, and a hash file
// tells apart the keys of one bucket by it. The rules depend on the field's
// type code alone (Dbtypes.h). Values are read in their stored form, as
// unaligned little-endian bytes; the functions are pure and may be called
// from any thread.
#pragma once

#include <cstdint>

#include "Dbtypes.h"

namespace zt {

// ---------------------------------------------------------------------------
// Key values
// ---------------------------------------------------------------------------

// Bytes KeyCopy takes for a value of the type: the fixed size for the
// fixed-size types (3, 11, 12, 13, 14, 15, 18), whatever count says;
// UnitSize(type) * count otherwise; 0 for an unknown type or a count below 0.
int64_t KeyCopySize(int32_t type, int32_t count);

// Copies the stored value into destination, KeyCopySize(type, count) bytes,
// unchanged. Returns destination.
// REQUIRES: both buffers hold KeyCopySize(type, count) bytes.
uint8_t* KeyCopy(uint8_t* destination, const uint8_t* value, int32_t type, int32_t count);

// 1 when every tested byte of the value is 0, else 0. Text types test only
// their first character (the first byte for 4 and 19, the first 16-bit unit
// for 23 and 24), so an empty text is null whatever follows its terminator;
// every other type tests all keySize bytes. Never reads past keySize bytes.
// REQUIRES: value holds keySize bytes (keySize = unit size * count).
int32_t IsNullValue(const uint8_t* value, int32_t type, int32_t keySize);

// Orders two values of one field: negative when a orders before b, 0 when
// they are equal, positive when a orders after b; only the sign carries
// meaning. Texts are compared up to their first NUL and never past keySize
// bytes, so a slot without a terminator is safe. A value shorter than the
// bytes its type needs (a catalogue with count 0) compares equal. Allocates
// nothing.
// REQUIRES: a and b each hold keySize bytes.
int32_t CompareValues(const uint8_t* a, const uint8_t* b, int32_t type, int32_t keySize);

}  // namespace zt
