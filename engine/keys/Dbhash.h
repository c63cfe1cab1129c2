// Hash keys: one file per hash key holding a header with the bucket count, a
// fixed table of bucket slots and behind it the entries, each a copy of the
// key value chained both ways to the other entries of its bucket. Files only
// grow; removal empties an entry in place and the index rebuild rebuilds.
//
// The cursor lives in the key field (Position, NodeBuffer). Processes
// coordinate through one-byte locks: the slot lock (the slot's first byte)
// and the header lock (byte 0), always taken in that order.
//
// Thread safety: a database object and its fields serve one thread at a time.
#pragma once

#include <cstdint>

namespace zt {

class TztDatabase;
class TztDatabaseField;

constexpr int32_t HASH_NARROW_HEADER = 2;
constexpr int32_t HASH_WIDE_HEADER = 4;
constexpr int32_t HASH_SLOT_SIZE = 8;
constexpr int32_t HASH_ENTRY_WORDS_SIZE = 12;
constexpr int32_t HASH_DEFAULT_BUCKETS = 100;

// The dispatcher of the key commands on the hash of field, searching for
// field->Value. On success the record found becomes db->CurrentRecord. Sets
// db->LastStatus.
int32_t HashRead(TztDatabase* db, TztDatabaseField* field, int32_t command);

int32_t HashInsert(TztDatabase* db, TztDatabaseField* field, uint32_t record);
int32_t HashRemove(TztDatabase* db, TztDatabaseField* field, uint32_t record);

// Across every hash key of the catalogue.
int32_t HashCheckRecord(TztDatabase* db);
int32_t HashInsertRecord(TztDatabase* db);
int32_t HashUpdateRecord(TztDatabase* db);
int32_t OpenHashFiles(TztDatabase* db, int32_t mode);
int32_t CreateHashFiles(TztDatabase* db);
int32_t CloseHashFiles(TztDatabase* db);

}  // namespace zt
