/*
 * Reads a file through a direct-mapped cache of equal blocks, sized by the constructor to fit the
 * budget. Allocate must succeed before Block or Read. One failed load sets failed_ and stops
 * further file reads, though blocks already held are still served.
 */
#include "rebuild/Fileblocks.h"

#include <algorithm>
#include <cstring>

#include "core/Db.h"
#include "rebuild/Bulkread.h"

namespace zt::bulk {

FileBlocks::FileBlocks(Tztdb* file, uint64_t size, uint64_t budget) : file_(file), size_(size) {
  if (size > budget) {
    blockShift_ = kPageShift;
    blockBytes_ = uint64_t{1} << kPageShift;
  }
  // Smaller blocks for a small budget, and for a file smaller than one.
  while (blockBytes_ > kLeastBlockBytes && (budget / blockBytes_ < 4 || blockBytes_ / 2 >= size)) {
    blockBytes_ /= 2;
    --blockShift_;
  }
  // Rounds up for a partial last block; the minimum of one keeps Block's modulo valid for an empty
  // file.
  const uint64_t needed = std::max<uint64_t>((size + blockBytes_ - 1) / blockBytes_, 1);
  const uint64_t affordable = std::max<uint64_t>(budget / blockBytes_, 1);
  slots_ = static_cast<uint32_t>(std::min(needed, affordable));
}

bool FileBlocks::Allocate() {
  data_ = NewArray<uint8_t>(static_cast<size_t>(Bytes()));
  held_ = NewArray<uint64_t>(slots_);
  if (!data_ || !held_) return false;
  std::fill(held_.get(), held_.get() + slots_, kNoBlock);
  return true;
}

// With 4 slots, blocks 1 and 5 share slot 1, so loading one overwrites the bytes behind a pointer
// to the other.
const uint8_t* FileBlocks::Block(uint64_t b) {
  const uint32_t slot = static_cast<uint32_t>(b % slots_);
  uint8_t* data = data_.get() + uint64_t{slot} * blockBytes_;
  if (held_[slot] == b) return data;
  const uint64_t start = b * blockBytes_;
  // Past the end is a caller's mistake: it reads as a failure, never as
  // bytes beyond the block.
  const int32_t n = start < size_ ? static_cast<int32_t>(std::min(blockBytes_, size_ - start)) : 0;
  if (failed_ || n == 0 || file_->ReadAt(data, n, static_cast<int32_t>(start)) != n) {
    failed_ = true;
    // A short read may have overwritten the slot's old block, so that is forgotten too.
    std::memset(data, 0, static_cast<size_t>(blockBytes_));
    held_[slot] = kNoBlock;
    return data;
  }
  held_[slot] = b;
  return data;
}

void FileBlocks::Read(uint64_t offset, void* out, size_t n) {
  auto* to = static_cast<uint8_t*>(out);
  while (n > 0) {
    const uint64_t within = offset & (blockBytes_ - 1);  // blocks are powers of two
    // With 4096-byte blocks, offset 5000 is 904 into block 1, leaving at most 3192 bytes.
    const size_t part = static_cast<size_t>(std::min<uint64_t>(n, blockBytes_ - within));
    std::memcpy(to, Block(offset >> blockShift_) + within, part);
    to += part;
    offset += part;
    n -= part;
  }
}

}  // namespace zt::bulk
