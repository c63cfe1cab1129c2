// Hash keys: one file per hash key holding a header with the bucket count, a
// fixed table of bucket slots and behind it the entries, each a copy of the
// key value chained both ways to the other entries of its bucket. Files only
// grow; removal empties an entry in place and the index rebuild rebuilds.
// Layout: docs/hash-file.md; the encoding and the hash function:
// keys/Hashformat.h.
//
// The cursor lives in the key field (Position, NodeBuffer). Processes
// coordinate through one-byte locks: the slot lock (the slot's first byte)
// and the header lock (byte 0), always taken in that order. A lock held by
// another process is waited for as long as it takes (Backoff); any other
// failure is retried at most kRetryBudget times (Dbwait.h) and then
// reported. Every walk along a chain stops with -20 once it has taken more
// steps than the file can hold entries, so a damaged file cannot loop it.
//
// Every operation returns a status code (Dbstatus.h) unless its comment says
// otherwise; -46 when the key's file or buffers are not there (the database
// is not open).
//
// Thread safety: a database object and its fields serve one thread at a time.
#pragma once

#include <cstdint>

#include "keys/Hashformat.h"

namespace zt {

class TztDatabase;
class TztDatabaseField;

// ---- Key commands and record operations -----------------------------------

// The dispatcher of the key commands on the hash of field, searching for
// field->Value: KEY_EQUAL and KEY_FIRST find the first record of the value,
// KEY_LAST its last, KEY_NEXT / KEY_PREVIOUS move among records of the same
// value; the four duplicate commands move through the whole bucket. Any
// other command gives -18. Entries that do not stand (emptied, or naming a
// record that is deleted or no longer holds the entry's key,
// TztDatabase::KeyEntryStands) are passed over in the command's direction;
// -20 for an entry naming a record past the end of the record file, and for
// a chain that loops, also when it is walked one command at a time (the
// field's ChainSteps). On success the record found becomes
// db->CurrentRecord. Sets db->LastStatus.
int32_t HashRead(TztDatabase* db, TztDatabaseField* field, int32_t command);

// Files the record under field->Value (not at all when KEY_SKIP_NULL is set
// and the value is null). -19 for a type without a hash.
int32_t HashInsert(TztDatabase* db, TztDatabaseField* field, uint32_t record);
// Empties the first entry of the value's bucket that holds record, whatever
// its key. 0 also when none does; -20 for an empty bucket.
int32_t HashRemove(TztDatabase* db, TztDatabaseField* field, uint32_t record);

// Across every hash key of the catalogue, in catalogue order.
// Before a record is stored: -33 for a null value of a KEY_NOT_NULL key, -34
// when a standing entry of a KEY_UNIQUE key's value belongs to another
// record than db->CurrentRecord.
int32_t HashCheckRecord(TztDatabase* db);
// Files db->CurrentRecord in every hash key. A failing insert is repeated
// kRetryBudget times, then its code is returned.
int32_t HashInsertRecord(TztDatabase* db);
// Whether every hash file has room for one more entry: 0, or
// TztDatabase::RoomFor's refusal.
int32_t HashRoomForRecord(TztDatabase* db);
// An update in two steps around the write of the changed fields, so that a
// writer that ends at any point leaves the record found under the values it
// holds: HashFileChanged files db->CurrentRecord in every hash key whose
// value differs from the one in db->SavedRecord (-46 when there is none),
// unless the bucket has its entry under the value already; inserts are
// repeated as in HashInsertRecord. HashUnfileChanged then empties its
// entries under the old values, the removal's result ignored (a leftover
// entry does not stand). HashUpdateRecord does both at once.
int32_t HashFileChanged(TztDatabase* db);
int32_t HashUnfileChanged(TztDatabase* db);
int32_t HashUpdateRecord(TztDatabase* db);
// Opens every hash file (creating it unless mode has OPEN_READ_ONLY), lays
// out an empty one and settles each key's BucketCount: the catalogue's
// count when it is not 0 (rewriting a header that differs), else the stored
// one. A count of 0 or below is settled as HashSettleBucketCount does. With
// OPEN_READ_ONLY nothing is written. The status of a failed Open/Create; -24;
// -2 for a file shorter than its header.
int32_t OpenHashFiles(TztDatabase* db, int32_t mode);
// Creates every hash file empty and leaves it open; OpenHashFiles lays it
// out. Stops at the first failure and returns it.
int32_t CreateHashFiles(TztDatabase* db);
int32_t CloseHashFiles(TztDatabase* db);

// ---- Inner operations, shared with the hash rebuild ------------------------
//
// They work on the key field's cursor (Position) and NodeBuffer.
// REQUIRES for those that take a field: the field is a hash key whose file
// OpenHashFiles opened (they return -46 otherwise).

// The header size of a key with this kind word: 4 with KEY_WIDE_HEADER, else 2.
int32_t HashHeaderSize(uint32_t kind);
// A usable bucket count from a stored or catalogue one: its absolute value,
// HASH_DEFAULT_BUCKETS for 0, at most 0x7fffffff.
int32_t HashSettleBucketCount(int64_t count);
// The file offset of a bucket's slot.
int64_t HashSlotOffset(int32_t headerSize, uint32_t bucket);

// Hashes field->Value and sets Position to its slot. 0; -19 as
// HashBucketOf; -21 when the slot would lie beyond HASH_MAX_OFFSET.
int32_t HashCompute(TztDatabase* db, TztDatabaseField* field);
// The slot at Position. -21 outside the table or beyond the end of the file,
// -1 off a slot boundary, -2 for a read that stays short.
int32_t HashReadSlot(TztDatabase* db, TztDatabaseField* field, HashSlot* slot);
int32_t HashWriteSlot(TztDatabase* db, TztDatabaseField* field,
                      const HashSlot& slot);
// Reads the entry at Position into NodeBuffer and its words into entry.
// -20 inside the header or slot table (0 included), -1 when the entry is not
// wholly inside the file, -2 for a read that stays short.
int32_t HashReadEntry(TztDatabase* db, TztDatabaseField* field,
                      HashEntry* entry);
// Writes the three words of the entry at Position; the same checks.
int32_t HashWriteEntry(TztDatabase* db, TztDatabaseField* field,
                       const HashEntry& entry);
// Appends an entry, Value's KeySize bytes and the words of entry, in one
// write at the end of the file under the header lock. Returns the new
// entry's offset, or a negative status (DB_FILE_FULL_STATUS when the file
// would pass its largest length).
int64_t HashAppendEntry(TztDatabase* db, TztDatabaseField* field, const HashEntry& entry);
// Appends an entry for record to the chain of the slot at Position, whose
// words the caller read into slot (updated here).
int32_t HashAddEntry(TztDatabase* db, TztDatabaseField* field, HashSlot* slot,
                     uint32_t record);

// Searches: first / last live entry of the value's bucket whose key equals
// field->Value; next / previous live entry of the chain with that key; next /
// previous live entry whatever its key; first / last live entry of the
// value's bucket whatever its key. On 0 Position is the entry. -14 for an
// empty bucket or the end of the chain (Position is then left on the slot),
// -17 before the first entry, -20 for a chain that does not end where its
// slot says or loops.
int32_t HashFind(TztDatabase* db, TztDatabaseField* field);
int32_t HashFindLast(TztDatabase* db, TztDatabaseField* field);
int32_t HashNextMatch(TztDatabase* db, TztDatabaseField* field);
int32_t HashPrevMatch(TztDatabase* db, TztDatabaseField* field);
int32_t HashNextEntry(TztDatabase* db, TztDatabaseField* field);
int32_t HashPrevEntry(TztDatabase* db, TztDatabaseField* field);
int32_t HashFirstEntry(TztDatabase* db, TztDatabaseField* field);
int32_t HashLastEntry(TztDatabase* db, TztDatabaseField* field);

}  // namespace zt
