/*
 * Walks a range of record slots in order, filling one reused buffer per step. Allocate must
 * succeed before the first Next, as it sets both the buffer and the records per chunk. Slots
 * handed out last only until a later Next overwrites them.
 */
#include "database/Dbchunks.h"

#include <algorithm>
#include <climits>
#include <new>

#include "core/Database.h"
#include "core/Db.h"

namespace zt {

int32_t ReadOnceAt(Tztdb* file, uint64_t offset, void* buffer, int32_t count) {
  if (file == nullptr || count < 0 || !FitsInFile(offset, static_cast<uint64_t>(count))) {
    return 0;
  }
  // A position from the start is the whole unsigned word.
  const int32_t at = static_cast<int32_t>(static_cast<uint32_t>(offset));
  // An offset of 3221225472 becomes -1073741824 here, so success is tested by equality, not by
  // sign.
  if (file->Seek(at, SEEK_FROM_START) != at) return 0;
  return file->Read(buffer, count);
}

RecordChunkReader::RecordChunkReader(TztDatabase* db, uint32_t first, uint32_t end)
    : db_(db), next_(first), end_(std::max(first, end)) {}

bool RecordChunkReader::Allocate() {
  const size_t slot = static_cast<size_t>(std::max(db_->RecordSize, 1));
  // Slots of 300 bytes give 1048576 / 300 = 3495 per chunk; one larger than a chunk gives 1, and
  // the buffer grows to fit it.
  perChunk_ = static_cast<uint32_t>(std::max<size_t>(kChunkBytes / slot, 1));
  bufferSize_ = std::max(kChunkBytes, slot);
  buffer_.reset(new (std::nothrow) uint8_t[bufferSize_]);
  return buffer_ != nullptr;
}

void RecordChunkReader::Restart(uint32_t first, uint32_t end) {
  next_ = first;
  end_ = std::max(first, end);
}

uint32_t RecordChunkReader::Next(uint32_t* first, const uint8_t** slots) {
  *first = next_;
  *slots = nullptr;
  const uint32_t count = std::min(perChunk_, end_ - next_);
  if (count == 0) return 0;
  // Advances before reading, so a chunk that fails is left to the caller and not offered again.
  next_ += count;
  const uint64_t size = static_cast<uint64_t>(db_->RecordSize);
  const uint64_t offset = *first * size;
  const uint64_t bytes = count * size;
  // One attempt: a chunk that meets a lock is read record by record, so that
  // only the locked record waits.
  if (ReadOnceAt(db_->RecordFile.get(), offset, buffer_.get(), static_cast<int32_t>(bytes)) ==
      static_cast<int32_t>(bytes)) {
    *slots = buffer_.get();
  }
  return count;
}

}  // namespace zt
