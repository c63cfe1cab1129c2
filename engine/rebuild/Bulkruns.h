// Work files of the bulk stages past their memory budget: sorted runs and
// other streams of fixed-size records, kept in the temporary folder.
//
// A RunFile is created under a fresh name in the platform's temporary folder
// (REBUILD_RUN_PREFIX, hex digits, ".tmp"), written from start to end in
// large writes, then read back in blocks, in order or by index. It deletes
// its file when it is destroyed, so that a stage that fails, throws or is
// aborted leaves no run behind.
//
// RunMerge merges sorted runs of one record size by a caller's order: a
// heap of one reader per run, each holding a block of its run.
//
// Ownership: each object owns its file and its buffers. Thread safety: the
// thread that runs the rebuild.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace zt::bulk {

class RunFile {
 public:
  // recordSize: bytes per record, at least 1.
  explicit RunFile(size_t recordSize) : recordSize_(recordSize) {}
  ~RunFile();
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;

  // Creates the file. False when no name is free or the file cannot be made.
  bool Create();
  // Appends count records. False once a write has failed.
  bool Append(const uint8_t* records, uint64_t count);
  // Appends through a buffer of the caller's bytes: Room hands out room for
  // one record, written out whenever bufferBytes are full.
  bool UseBuffer(size_t bufferBytes);
  uint8_t* Room();
  bool Flush();
  // Flush, then frees the buffer: the file is written.
  bool Finish();

  // Reads records [index, index + count) into out. False on a short read.
  bool ReadAt(uint64_t index, uint64_t count, uint8_t* out);

  uint64_t Records() const { return records_; }
  size_t RecordSize() const { return recordSize_; }
  const std::string& Name() const { return name_; }

 private:
  size_t recordSize_;
  std::string name_;
  std::unique_ptr<platform::File> file_;
  uint64_t records_ = 0;  // written, buffered ones included
  bool ok_ = true;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t bufferBytes_ = 0;
  size_t used_ = 0;
};

// Reads a RunFile by ascending index through a block of records; a request
// outside the block reads the block that starts at it, or only its record
// when it lies far beyond the one before.
class RunReader {
 public:
  // REQUIRES: blockRecords >= 1; file outlives the reader.
  RunReader(RunFile* file, size_t blockRecords);
  bool Allocate();
  // The record at index, or null on a read error.
  // REQUIRES: index < file->Records().
  const uint8_t* At(uint64_t index);
  size_t BufferBytes() const { return block_ * file_->RecordSize(); }

 private:
  RunFile* file_;
  size_t block_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint64_t first_ = 0;
  uint64_t count_ = 0;
  uint64_t last_ = 0;  // the index of the last request
};

// Merges sorted runs of one record size. Less(a, b) orders two records;
// records that tie come from the earlier run first.
template <typename Less>
class RunMerge {
 public:
  RunMerge(std::vector<std::unique_ptr<RunFile>>* runs, size_t blockRecords, Less less)
      : runs_(runs), less_(less) {
    for (auto& run : *runs_) readers_.emplace_back(run.get(), blockRecords);
  }
  bool Start() {
    for (size_t i = 0; i < readers_.size(); ++i) {
      if (!readers_[i].Allocate()) return false;
      if ((*runs_)[i]->Records() == 0) continue;
      const uint8_t* r = readers_[i].At(0);
      if (r == nullptr) return false;
      heap_.push_back({r, 0, i});
      Up(heap_.size() - 1);
    }
    return true;
  }
  // The next record in order, or null at the end (Failed() tells a read
  // error from the end). Valid until the following call.
  const uint8_t* Next() {
    if (pending_) {
      pending_ = false;
      Head& h = heap_[0];
      if (++h.index < (*runs_)[h.run]->Records()) {
        h.record = readers_[h.run].At(h.index);
        if (h.record == nullptr) {
          failed_ = true;
          return nullptr;
        }
      } else {
        heap_[0] = heap_.back();
        heap_.pop_back();
      }
      if (!heap_.empty()) Down(0);
    }
    if (heap_.empty()) return nullptr;
    pending_ = true;
    return heap_[0].record;
  }
  bool Failed() const { return failed_; }

 private:
  struct Head {
    const uint8_t* record;
    uint64_t index;
    size_t run;
  };
  bool Before(const Head& a, const Head& b) const {
    if (less_(a.record, b.record)) return true;
    if (less_(b.record, a.record)) return false;
    return a.run < b.run;
  }
  void Up(size_t i) {
    while (i > 0 && Before(heap_[i], heap_[(i - 1) / 2])) {
      std::swap(heap_[i], heap_[(i - 1) / 2]);
      i = (i - 1) / 2;
    }
  }
  void Down(size_t i) {
    for (;;) {
      size_t best = i;
      const size_t l = 2 * i + 1, r = l + 1;
      if (l < heap_.size() && Before(heap_[l], heap_[best])) best = l;
      if (r < heap_.size() && Before(heap_[r], heap_[best])) best = r;
      if (best == i) return;
      std::swap(heap_[i], heap_[best]);
      i = best;
    }
  }

  std::vector<std::unique_ptr<RunFile>>* runs_;
  Less less_;
  std::vector<RunReader> readers_;
  std::vector<Head> heap_;
  bool pending_ = false;
  bool failed_ = false;
};

// Bytes per block of a reader or writer of run files.
constexpr size_t kRunBlockBytes = size_t{256} << 10;

}  // namespace zt::bulk
