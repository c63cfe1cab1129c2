// Reading a record file a chunk of whole slots at a time: the one reader of
// the bulk rebuild, the index check and the live count.
//
// Ownership: owns its buffer; the database is borrowed. Thread safety: the
// thread that owns the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zt {

class TztDatabase;

// Bytes of whole slots one chunk read takes (at least one slot). Large
// enough to make a read's own cost vanish, small enough that the fresh
// pages of the buffer cost little.
constexpr size_t kChunkBytes = size_t{1} << 20;

// Reads slots first .. end-1 of the record file a chunk at a time.
class RecordChunkReader {
 public:
  RecordChunkReader(TztDatabase* db, uint32_t first, uint32_t end);
  // False when the buffer cannot be allocated.
  bool Allocate();
  // The next chunk: its first record in *first and its record count as the
  // result (0 at the end). *slots points to the chunk's whole slots, or is
  // null when the chunk could not be read whole in one attempt (a record
  // lock of another process, a short read): the caller then reads those
  // records one by one, each waiting for its own lock.
  uint32_t Next(uint32_t* first, const uint8_t** slots);
  // The buffer, for reuse once the reading is done.
  uint8_t* Buffer() { return buffer_.get(); }
  size_t BufferSize() const { return bufferSize_; }

 protected:
  TztDatabase* db_;

 private:
  uint32_t next_;
  uint32_t end_;
  uint32_t perChunk_ = 1;
  size_t bufferSize_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
};

}  // namespace zt
