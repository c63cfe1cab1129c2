/*
 * Builds key images from record bytes, walks a file's records in chunks, and gathers small writes
 * into large ones. ValueImage works out its copy length and terminator position once, so that Make
 * is a few plain copies per record. FileWriter fills its buffer through Reserve and passes it to
 * WriteWhole in Flush, so callers end with a Flush.
 */
#include "rebuild/Bulkread.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/Database.h"
#include "core/Db.h"
#include "core/Dbmain.h"
#include "core/Dbtypes.h"
#include "rebuild/Rebuildreport.h"

namespace zt::bulk {

using rebuild::Active;

namespace {

constexpr int32_t kWideUnit = 2;
// One write or read moves at most this much, well inside a signed count.
constexpr uint64_t kMaxTransfer = uint64_t{1} << 30;

}  // namespace

// ---- ValueImage ---------------------------------------------------------------

ValueImage::ValueImage(const TztDatabaseField* field, bool zeroTemplate)
    : size_(std::max(field->KeySize, 0)) {
  const int64_t copy = std::min<int64_t>(KeyCopySize(field->Type, field->Count), size_);
  copy_ = static_cast<int32_t>(std::max<int64_t>(copy, 0));
  // The extra byte keeps the array non-empty for a key of size 0.
  template_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size_) + 1]());
  if (template_ && !zeroTemplate && field->Value != nullptr && size_ > 0) {
    std::memcpy(template_.get(), field->Value, static_cast<size_t>(size_));
  }
  switch (field->Type) {
    case TYPE_STRING:
    case TYPE_ISTRING:
      if (size_ > 0) {
        terminator_ = size_ - 1;
        terminatorSize_ = 1;
      }
      break;
    case TYPE_WSTRING:
    case TYPE_IWSTRING:
      // A Count of 10 in a 20-byte key puts the terminator at bytes 18 and 19.
      if (field->Count > 0 && field->Count * kWideUnit <= size_) {
        terminator_ = (field->Count - 1) * kWideUnit;
        terminatorSize_ = kWideUnit;
      }
      break;
    default:
      break;
  }
}

void ValueImage::Make(const uint8_t* record, uint8_t* out) const {
  if (copy_ < size_ && template_) {
    std::memcpy(out + copy_, template_.get() + copy_, static_cast<size_t>(size_ - copy_));
  }
  std::memcpy(out, record, static_cast<size_t>(copy_));
  // Comes last, since the copied bytes may have filled the terminator's place.
  if (terminator_ >= 0) std::memset(out + terminator_, 0, static_cast<size_t>(terminatorSize_));
}

bool FieldInsideRecord(const TztDatabase* db, const TztDatabaseField* field) {
  // Subtracting the offset, already known to be non-negative, avoids the overflow that adding it
  // to the size could cause.
  return field != nullptr && field->RecordOffset >= 0 && field->KeySize >= 0 &&
         field->KeySize <= db->RecordSize - field->RecordOffset;
}

// ---- RecordChunks ---------------------------------------------------------------

int32_t RecordChunks::ScanAll(
    const TztDatabaseField* key,
    const std::function<int32_t(uint32_t, uint32_t, const uint8_t*)>& scan) {
  const bool whole = FieldInsideRecord(db_, key) &&
                     FieldInsideRecord(db_, db_->StatusField());
  uint32_t first = 0;
  const uint8_t* slots = nullptr;
  // An abort also ends in DB_OK, so callers check Active afterwards.
  while (Active(db_)) {
    const uint32_t count = Next(&first, &slots);
    if (count == 0) break;
    // Null slots tell the callback to read each record itself.
    const int32_t result = scan(first, count, whole ? slots : nullptr);
    if (result != DB_OK) return result;
  }
  return DB_OK;
}

// ---- Writing -------------------------------------------------------------------------

uint8_t* FileWriter::Reserve(size_t n) {
  if (!ok_) return nullptr;
  if (used_ + n > capacity_ && !Flush()) return nullptr;
  uint8_t* at = buffer_ + used_;
  used_ += n;
  return at;
}

bool FileWriter::Flush() {
  // One failed write keeps ok_ false, and later calls write nothing.
  if (ok_ && used_ > 0) ok_ = WriteWhole(file_, buffer_, used_, start_);
  start_ += used_;
  used_ = 0;
  return ok_;
}

bool FileWriter::MoveTo(uint64_t offset) {
  if (!Flush()) return false;
  start_ = offset;
  return true;
}

bool WriteWhole(Tztdb* file, const uint8_t* bytes, uint64_t count, uint64_t offset) {
  while (count > 0) {
    const uint64_t n = std::min(count, kMaxTransfer);
    // Checked per piece, so earlier pieces may already be in the file on failure.
    if (!FitsInFile(offset, n)) return false;
    if (file->WriteAt(bytes, static_cast<int32_t>(n), static_cast<int32_t>(offset)) !=
        static_cast<int32_t>(n)) {
      return false;
    }
    bytes += n;
    count -= n;
    offset += n;
  }
  return true;
}

}  // namespace zt::bulk
