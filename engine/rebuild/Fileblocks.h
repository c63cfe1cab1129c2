// Random reads of a large file within a fixed amount of memory: the file is
// read a block at a time into a direct-mapped cache of blocks, so a walk
// that comes back to the same region finds it in memory, and a file no
// larger than the cache is read once, in large reads. Used by the index
// check, whose walks follow words wherever they point.
//
// A read that fails makes every later read return zeros; Failed() tells the
// caller, which then reports the file as unreadable rather than what the
// zeros seem to say.
//
// Ownership: owns its blocks; the file is borrowed. Thread safety: one
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zt {

class Tztdb;

namespace bulk {

class FileBlocks {
 public:
  // Bytes of one block while the whole file fits; a file larger than the
  // budget is read a page at a time (reads that hop about would fetch large
  // blocks to use a few bytes of each), and a budget of fewer than four
  // such blocks gets smaller ones, down to kLeastBlockBytes, and so does a
  // file smaller than a block.
  static constexpr int kBlockShift = 16;
  static constexpr uint64_t kBlockBytes = uint64_t{1} << kBlockShift;
  static constexpr int kPageShift = 12;
  static constexpr uint64_t kLeastBlockBytes = 64;

  // size: the bytes of file the reads may reach; budget: the bytes the
  // blocks may take (one block at least, and no more than the file needs).
  FileBlocks(Tztdb* file, uint64_t size, uint64_t budget);
  // False when the blocks cannot be allocated.
  bool Allocate();
  uint64_t Size() const { return size_; }
  // Bytes the blocks take.
  uint64_t Bytes() const { return uint64_t{slots_} * blockBytes_; }
  bool Failed() const { return failed_; }

  // Copies n bytes at offset into out; zeros where a read failed.
  // REQUIRES: offset + n <= Size().
  void Read(uint64_t offset, void* out, size_t n);

 private:
  static constexpr uint64_t kNoBlock = ~uint64_t{0};
  // The cached block that holds block number b, read in when missing.
  const uint8_t* Block(uint64_t b);

  Tztdb* file_;
  uint64_t size_;
  uint64_t blockBytes_ = kBlockBytes;
  int blockShift_ = kBlockShift;
  uint32_t slots_;
  std::unique_ptr<uint8_t[]> data_;
  std::unique_ptr<uint64_t[]> held_;  // the block number in each slot, kNoBlock for none
  bool failed_ = false;
};

}  // namespace bulk
}  // namespace zt
