// Record storage and key values.
//
// Record storage: the layout of a database's record file and delete list
// (docs/record-file.md). The operations on them are members of TztDatabase
// (Database.h, Dbmain.cpp).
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
#include <string>

#include "base/Endian.h"
#include "core/Dbtypes.h"

namespace zt {

class Tztdb;

// ---------------------------------------------------------------------------
// Record storage
// ---------------------------------------------------------------------------

// A record file holds fixed-size slots of RecordSize bytes; slot n starts at
// n x RecordSize. Slot 0 is reserved: it is created zero-filled with the
// file, its first byte carries the header lock, and when the status field is
// of type 12 its status field holds the last serial number given out.
// Records are numbered from 1. The status field is the last field of a
// record; bit 0 of its first byte marks a deleted record.
constexpr char RECORD_FILE_EXTENSION[] = ".ztr";
constexpr char LIST_RECORD_FILE_EXTENSION[] = ".ztl";  // first field of type 15
constexpr char DELETE_LIST_EXTENSION[] = ".ztx";       // none for list databases

// Byte-range locks: the header lock (byte 0 of a file) guards every change
// of a file's length, the delete list and the serial counter; a record lock
// is the last byte of the record's slot.
constexpr int32_t HEADER_LOCK_OFFSET = 0;
constexpr int32_t LOCK_LENGTH = 1;

// The writers' lock: one byte of the record file at 4 GiB, past every byte a
// data file may hold, so it never meets a record or header lock. Every add,
// update and delete holds it for its length, which makes a unique key's
// check and insert one step between processes; a rebuild holds it from
// before it changes anything until it has finished or put everything back
// (database/Dbjournal.h).
constexpr uint64_t WRITERS_LOCK_OFFSET = uint64_t{1} << 32;
// How long a writer waits for another writer before it gives -4.
constexpr int32_t WRITERS_LOCK_WAIT_MS = 250;

constexpr uint8_t RECORD_DELETED = 0x01;  // in the status field's first byte
// Serial number in a type 12 status field: unsigned 32-bit at byte 1.
constexpr int32_t SERIAL_OFFSET = 1;

// The delete list: record numbers of deleted slots, each an unsigned 32-bit
// value, packed; a stack whose last entry is reused first.
constexpr int32_t DELETE_ENTRY_SIZE = 4;

// One entry of the delete list, in its stored form (DELETE_ENTRY_SIZE bytes).
inline void EncodeDeleteEntry(uint32_t record, uint8_t* entry) { Store32(entry, record); }
inline uint32_t DecodeDeleteEntry(const uint8_t* entry) { return Load32(entry); }

// The operations on an open delete list. A list whose length is not a
// multiple of DELETE_ENTRY_SIZE lost the end of a write and cannot be
// trusted entry by entry: both operations empty it before they go on. A
// write that fails is cut back, so that the list stays whole entries.
// REQUIRES: the caller has the list to itself: it holds the header lock of
// the database's record file, which guards the delete list.

// Appends record, flushed when writeThrough. 0; -1 when the length cannot
// be read; -3 for a write, a resize or a flush that keeps failing.
int32_t PushDeleteEntry(Tztdb* list, uint32_t record, bool writeThrough);
// Takes the last entry that names a slot below slots, slot 0 excepted, off
// into *record and sets *taken; the entries after it, which name no slot,
// go with it. *taken stays false when no entry names a slot (the list is
// then emptied). A damaged list of millions of such entries costs a read
// per block and one resize, not a resize each. Flushed when writeThrough,
// whatever the flush gives. 0; -1; -2 for a read that keeps failing; -3.
int32_t PopDeleteEntry(Tztdb* list, bool writeThrough, uint32_t slots, uint32_t* record,
                       bool* taken);

// The text that says why a grow was refused: file is full.
std::string FileFullMessage(const std::string& file);

// A list database's record holds at least its link.
constexpr int32_t MIN_LIST_RECORD_SIZE = 12;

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
