// The hash stage of the index rebuild: a fresh header and slot table, then
// every live record filed in record order.
#include <cstring>

#include "core/Database.h"
#include "rebuild/Rebuild.h"
#include "rebuild/Rebuildreport.h"
#include "keys/Dbhash.h"

namespace zt {

namespace {

using rebuild::FailStage;
using rebuild::Retry;

int32_t SetSizeBounded(Tztdb* file, uint32_t length) {
  return Retry([&] { return file->SetSize(length) == DB_OK ? DB_OK : DB_WRITE_ERROR; });
}

// The header (the bucket count in the header's width) over an empty slot
// table, in a file cut to nothing first.
int32_t LayOutHashFile(TztDatabaseField* field) {
  Tztdb* file = field->KeyFile.get();
  const int32_t width = HashHeaderSize(field->Kind);
  const int64_t tableEnd = width + static_cast<int64_t>(HASH_SLOT_SIZE) *
                                       static_cast<uint32_t>(field->BucketCount);
  if (tableEnd > HASH_MAX_OFFSET) return DB_KEY_NODE_ERROR;
  if (SetSizeBounded(file, 0) != DB_OK) return DB_WRITE_ERROR;
  uint8_t header[HASH_WIDE_HEADER];
  EncodeHashHeader(static_cast<uint32_t>(field->BucketCount), header);
  // A header that did not reach the file would leave a table of no buckets.
  if (file->WriteAt(header, width, HASH_HEADER_AT) != width) return DB_WRITE_ERROR;
  return SetSizeBounded(file, static_cast<uint32_t>(tableEnd));
}

// Files records 1 .. slots-1 while the rebuild is active.
int32_t FileRecords(TztDatabase* db, TztDatabaseField* field, uint32_t slots) {
  for (uint32_t r = 1; r < slots && rebuild::Active(db); ++r) {
    bool deleted = false;
    if (!rebuild::ReadKeyAndStatus(db, field, r, &deleted)) {
      FailStage(db);
      return DB_READ_ERROR;
    }
    rebuild::Position(db, r);
    if (!deleted && HashInsert(db, field, r) != DB_OK) {
      FailStage(db);
      return DB_NOT_KEY_FIELD;
    }
  }
  return DB_OK;
}

}  // namespace

int32_t BuildHashKey(TztDatabase* db, TztDatabaseField* field) {
  int32_t result = LayOutHashFile(field);
  uint32_t slots = 0;
  if (result == DB_OK && db->RecordSlots(&slots) != DB_OK) result = DB_READ_ERROR;
  if (result != DB_OK) {
    FailStage(db);
    return result;
  }
  rebuild::Stage(db, STAGE_BUILDING_HASH);
  rebuild::Range(db, slots);
  result = FileRecords(db, field, slots);
  rebuild::Position(db, slots);
  return result;
}

}  // namespace zt
