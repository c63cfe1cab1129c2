// Helpers shared by the rebuild driver and its stages, stepwise and bulk:
// the progress callbacks (each called only when set), the positions of the
// tree stages on their common scale, failing a stage, bounded retries and
// reading a record's key and status.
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
#include "rebuild/Rebuild.h"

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
// The same after sending text to OnRebuildError.
inline void FailStage(TztDatabase* db, const std::string& text) {
  Error(db, text);
  FailStage(db);
}

// done x 1000 / range, over 64 bits; a range of 0 counts as 1.
inline uint32_t Scaled(uint64_t done, uint64_t range) {
  return static_cast<uint32_t>(done * TREE_PROGRESS_RANGE / (range == 0 ? 1 : range));
}

// The position of step done of range in the tree stage that starts at base.
inline uint32_t TreePosition(uint32_t base, uint64_t done, uint64_t range) {
  return base + Scaled(done, range) / TREE_PROGRESS_STAGES;
}

// TreePosition(base, k, scale) for a rising k, each distinct position sent
// once: the stepwise stage's positions without their repeats.
class ScaledProgress {
 public:
  // REQUIRES: scale > 0.
  ScaledProgress(TztDatabase* db, uint32_t base, uint64_t scale)
      : db_(db), base_(base), scale_(scale) {}
  void At(uint64_t k);

 private:
  TztDatabase* db_;
  uint32_t base_;
  uint64_t scale_;
  uint64_t next_ = 0;  // the least k whose position differs from last_
  uint32_t last_ = 0;
  bool sent_ = false;
};

// Positions r = 1, 2, ... on a scale of range, sent about a thousand times
// in all: the first, then whenever r has moved on by range / 1000. For the
// stages whose stepwise form sends one position per record.
class SampledProgress {
 public:
  SampledProgress(TztDatabase* db, uint32_t range);
  // The scheduled positions up to r.
  void Through(uint32_t r);
  // r itself, unless it was the last one sent (the stepwise stage's last).
  void Last(uint32_t r);

 private:
  TztDatabase* db_;
  uint32_t step_;
  uint32_t last_ = 0;
  bool sent_ = false;
};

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
