// Parts shared by the bulk rebuild stages (Rebuildbulk.h): the chunked
// reader of the record file, the value image of a field, and a buffered
// writer of consecutive bytes. Progress and failing a stage go through the
// helpers the stepwise stages use (Rebuildreport.h).
//
// Ownership: each object owns its buffers; the database and files are
// borrowed. Thread safety: the thread that runs the rebuild.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>

#include "database/Dbchunks.h"
#include "platform/Platform.h"

namespace zt {

class TztDatabase;
class TztDatabaseField;
class Tztdb;

namespace bulk {

// Items a loop handles between two looks at RebuildActive.
constexpr uint32_t kAbortCheckItems = 1u << 16;

// What a stage past its budget may plan for: the budget less a sixteenth,
// left to what the process holds besides (the database's buffers, the
// allocator's rounding, large pages).
inline uint64_t PlannableBytes(uint64_t budget) { return budget - budget / 16; }

// Arrays from this size on ask for huge pages.
constexpr size_t kHugeArrayBytes = size_t{4} << 20;

// An uninitialised array, or null when it cannot be allocated. Pages are
// touched only as they are written.
template <typename T>
std::unique_ptr<T[]> NewArray(size_t n) {
  std::unique_ptr<T[]> array(new (std::nothrow) T[n == 0 ? 1 : n]);
  if (array && n * sizeof(T) >= kHugeArrayBytes) {
    platform::AdviseHugePages(array.get(), n * sizeof(T));
  }
  return array;
}

// The value a field holds after FieldFromBuffer, made from the field's
// bytes in a record: the copied part, the terminator of the text types,
// and beyond the copied part (fixed-size types of a larger count) the bytes
// the field's Value held when the object was made.
class ValueImage {
 public:
  // zeroTemplate: the stage cleared Value before its reads (the tree stage
  // does, when it lays out the root).
  ValueImage(const TztDatabaseField* field, bool zeroTemplate);
  int32_t Size() const { return size_; }
  // REQUIRES: record holds the field's KeySize bytes; out has Size() bytes.
  void Make(const uint8_t* record, uint8_t* out) const;

 private:
  int32_t size_ = 0;
  int32_t copy_ = 0;
  int32_t terminator_ = -1;  // offset of the terminator, -1 for none
  int32_t terminatorSize_ = 0;
  std::unique_ptr<uint8_t[]> template_;
};

// True when the field lies wholly inside the record, as ReadField checks.
bool FieldInsideRecord(const TztDatabase* db, const TztDatabaseField* field);

// The record file's chunk reader, with the walk the stages share.
class RecordChunks : public RecordChunkReader {
 public:
  using RecordChunkReader::RecordChunkReader;
  // Hands every chunk to scan(first, count, slots) while the rebuild is
  // active. slots is null for a chunk to be read record by record: one that
  // Next could not read whole, and every chunk when the key field or the
  // status field lies outside the record (its read must fail as the
  // stepwise one does). The first failure of scan ends the walk.
  int32_t ScanAll(const TztDatabaseField* key,
                  const std::function<int32_t(uint32_t, uint32_t, const uint8_t*)>& scan);
};

// Writes consecutive bytes of a file through a borrowed buffer: Reserve
// hands out room at the current offset and writes the buffer out whenever
// it is full. Once a write fails every later call does nothing.
class FileWriter {
 public:
  FileWriter(Tztdb* file, uint8_t* buffer, size_t capacity)
      : file_(file), buffer_(buffer), capacity_(capacity) {}
  // n bytes of room at the current offset, or null after a failed write.
  // REQUIRES: n <= the capacity.
  uint8_t* Reserve(size_t n);
  // Writes what is buffered and goes on at offset.
  bool MoveTo(uint64_t offset);
  // Writes what is buffered.
  bool Flush();
  bool Ok() const { return ok_; }
  // The file offset of the next byte handed out.
  uint64_t Offset() const { return start_ + used_; }

 private:
  Tztdb* file_;
  uint8_t* buffer_;
  size_t capacity_;
  size_t used_ = 0;
  uint64_t start_ = 0;
  bool ok_ = true;
};

// Writes count bytes at offset of file in one or more large writes.
bool WriteWhole(Tztdb* file, const uint8_t* bytes, uint64_t count, uint64_t offset);

}  // namespace bulk
}  // namespace zt
