// Reading a record file a chunk of whole slots at a time: the one reader of
// the bulk rebuild, the index check, the live count and the record-order
// walk of TztRecordScan.
//
// Ownership: owns its buffer; the database is borrowed. Thread safety: the
// thread that owns the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zt {

class TztDatabase;
class Tztdb;

// Bytes of whole slots one chunk read takes (at least one slot). Large
// enough to make a read's own cost vanish, small enough that the fresh
// pages of the buffer cost little.
constexpr size_t kChunkBytes = size_t{1} << 20;

// One attempt to read count bytes at offset (below 4 GiB) of a local data
// file: the bytes read, 0 when the range meets another handle's lock or
// cannot be reached, fewer than count at the end of the file.
int32_t ReadOnceAt(Tztdb* file, uint64_t offset, void* buffer, int32_t count);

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
  // Reads slots first .. end-1 from the next call of Next on.
  void Restart(uint32_t first, uint32_t end);
  // Records of a whole chunk (after Allocate).
  uint32_t PerChunk() const { return perChunk_; }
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
