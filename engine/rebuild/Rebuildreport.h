// Helpers shared by the rebuild driver and its stages: the progress
// callbacks (each called only when set), failing a stage, bounded retries
// and reading a record's key and status.
//
// Internal to the rebuild; the thread that runs the rebuild calls them.
#pragma once

#include <cstdint>
#include <string>

#include "core/Database.h"
#include "core/Dbmain.h"
#include "base/Dbstatus.h"
#include "core/Dbwait.h"
#include "base/Endian.h"

namespace zt::rebuild {

inline void Stage(TztDatabase* db, const char* text) {
  if (db->OnRebuildStage) db->OnRebuildStage(text);
}
inline void Range(TztDatabase* db, uint32_t range) {
  if (db->OnRebuildRange) db->OnRebuildRange(range);
}
inline void Position(TztDatabase* db, uint32_t position) {
  if (db->OnRebuildPosition) db->OnRebuildPosition(position);
}
inline void Error(TztDatabase* db, const std::string& text) {
  if (db->OnRebuildError) db->OnRebuildError(text);
}

inline bool Active(const TztDatabase* db) { return db->RebuildActive.load(); }
// A stage that fails clears the flag, so that the driver puts the previous
// key file back instead of keeping a partial one.
inline void FailStage(TztDatabase* db) { db->RebuildActive.store(false); }

// offset x 1000 / range, over 64 bits; a range of 0 counts as 1.
inline uint32_t Scaled(uint64_t done, uint64_t range) {
  return static_cast<uint32_t>(done * 1000 / (range == 0 ? 1 : range));
}

// Repeats op while it fails, at most kRetryBudget times in all, and returns
// its last status. For the transfers and size changes that would otherwise
// be repeated without limit.
template <typename Op>
int32_t Retry(Op op) {
  Backoff backoff;
  int32_t status = op();
  for (int32_t tries = 1; status != DB_OK && tries < kRetryBudget; ++tries) {
    backoff.Wait();
    status = op();
  }
  return status;
}

// The record slots of the open database's record file, slot 0 included.
// -2 when the file's length cannot be read.
inline int32_t RecordSlots(TztDatabase* db, uint32_t* slots) {
  int32_t size = -1;
  int32_t status = Retry([&] {
    size = db->RecordFile ? db->RecordFile->Size() : -1;
    return size < 0 ? DB_READ_ERROR : DB_OK;
  });
  if (status != DB_OK || db->RecordSize <= 0) return DB_READ_ERROR;
  *slots = static_cast<uint32_t>(size) / static_cast<uint32_t>(db->RecordSize);
  return DB_OK;
}

// Reads the key field and the status field of slot record into their
// values. false when either cannot be read: a status left over from another
// record would file a deleted record or drop a live one.
inline bool ReadKeyAndStatus(TztDatabase* db, const TztDatabaseField* key,
                             uint32_t record, bool* deleted) {
  const TztDatabaseField* status = db->Fields[db->FieldCount - 1].get();
  if (db->ReadField(record, key) != DB_OK) return false;
  db->FieldFromBuffer(key);
  if (db->ReadField(record, status) != DB_OK) return false;
  db->FieldFromBuffer(status);
  *deleted = (db->RecordBuffer[status->RecordOffset] & RECORD_DELETED) != 0;
  return true;
}

}  // namespace zt::rebuild
