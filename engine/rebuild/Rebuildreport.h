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

// Repeats op while it fails, at most kRetryBudget times in all (Dbwait.h),
// and returns its last status. For the transfers and size changes that
// would otherwise be repeated without limit.
template <typename Op>
int32_t Retry(Op op) {
  return RetryBounded(op);
}

// Reads the key field and the status field of slot record into their
// values. false when either cannot be read: a status left over from another
// record would file a deleted record or drop a live one.
inline bool ReadKeyAndStatus(TztDatabase* db, const TztDatabaseField* key,
                             uint32_t record, bool* deleted) {
  const TztDatabaseField* status = db->StatusField();
  if (db->ReadField(record, key) != DB_OK) return false;
  db->FieldFromBuffer(key);
  if (db->ReadField(record, status) != DB_OK) return false;
  db->FieldFromBuffer(status);
  *deleted = db->IsDeletedImage(db->RecordBuffer.get());
  return true;
}

}  // namespace zt::rebuild
