/*
 * Sorts the keys of more records than the memory budget holds and groups the records by key.
 * Allocate sizes the buffers; then, for each record, the caller puts a value image at ImageSlot
 * and calls Add, which sorts a full buffer with OrderKeys and writes it as a run. Merge, called
 * once after the last Add, merges the runs into two work files: a row per distinct key, and the
 * record numbers in key order. GroupKey, Group and Record read those files, so they need a Merge
 * that returned true.
 */
#include "rebuild/Bulkspill.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/Endian.h"
#include "rebuild/Bulkread.h"
#include "rebuild/Bulksort.h"
#include "rebuild/Rebuildreport.h"

namespace zt::bulk {

namespace {

using rebuild::Active;

// Runs merged at once; more are first merged in groups of this many, so
// that the open files and the readers' blocks stay few.
constexpr size_t kMaxFanIn = 64;
// The least block a run reader holds.
constexpr size_t kMinBlockBytes = size_t{16} << 10;
// Records merged between two reports of progress and looks at the flag.
constexpr uint64_t kMergeReport = uint64_t{1} << 15;
// A run record: the level-0 word, the record number, then the image.
constexpr size_t kWordAt = 0;
constexpr size_t kRecordAt = 4;
constexpr size_t kImageAt = 8;
// A key record: the node key, then the first record's index and the count.
constexpr size_t kStartAfterKey = 0;
constexpr size_t kLengthAfterKey = 4;
// Counted in bytes: the two 32-bit values behind the node key.
constexpr size_t kKeyWords = 8;

}  // namespace

// A run record carries the image only when the order keeps images; otherwise it is 8 bytes, and
// the level-0 word alone stands for the key.
SpilledKeys::SpilledKeys(const KeyOrder& order, size_t keySize, size_t keyCopy,
                         const TztDatabase* db)
    : order_(order), keySize_(keySize), keyCopy_(keyCopy), db_(db),
      runRecordSize_(kImageAt + (order.KeepsImages() ? keySize : 0)) {}

SpilledKeys::~SpilledKeys() = default;

// The start bit is charged as a whole byte. A 20-byte key costs 17 bytes without images and 17 +
// 20 + 8 = 45 with them.
uint64_t SpilledKeys::BytesPerRecord(const KeyOrder& order, size_t keySize) {
  // item, sort scratch, key-start bit; when the order keeps images, the
  // image, the record number and the level-0 word besides.
  return 2 * sizeof(uint64_t) + 1 +
         (order.KeepsImages() ? keySize + 2 * sizeof(uint32_t) : 0);
}

bool SpilledKeys::Allocate(uint64_t bytes) {
  capacity_ = std::max<uint64_t>(2, bytes / BytesPerRecord(order_, keySize_));
  items_ = NewArray<uint64_t>(capacity_);
  tmp_ = NewArray<uint64_t>(capacity_);
  starts_ = NewArray<uint64_t>((capacity_ + 64) / 64);
  if (order_.KeepsImages()) {
    images_ = NewArray<uint8_t>(capacity_ * keySize_);
    records_ = NewArray<uint32_t>(capacity_);
    words_ = NewArray<uint32_t>(capacity_);
  } else {
    // One slot is enough here: Add reduces the image to its word before the next one is made.
    scratch_ = NewArray<uint8_t>(keySize_ + 1);
  }
  zero_.reset(new (std::nothrow) uint8_t[keySize_ + 1]());
  groupKey_.reset(new (std::nothrow) uint8_t[keySize_ + 1]());
  return items_ && tmp_ && starts_ && ((images_ && records_ && words_) || scratch_) && zero_ &&
         groupKey_;
}

// Add reads the image from this same slot, because count_ moves on only afterwards.
uint8_t* SpilledKeys::ImageSlot() {
  return images_ ? images_.get() + count_ * keySize_ : scratch_.get();
}

// Records must come in ascending order: the sort breaks ties by arrival, while the merge expects
// each run to have its ties in record order.
bool SpilledKeys::Add(uint32_t record) {
  const uint32_t word = order_.Word(ImageSlot(), 0);
  if (images_) {
    // The sort finds an image by the item's index in the run.
    words_[count_] = word;
    // One-based, as ImageStore::At expects: the first image, at offset 0, is number 1.
    items_[count_] = MakeItem(word, static_cast<uint32_t>(count_ + 1));
    records_[count_] = record;
  } else {
    // One level: the item keeps its word and can name the record itself.
    items_[count_] = MakeItem(word, record);
  }
  ++count_;
  // A full buffer is written out at once, so the next ImageSlot has room again.
  return count_ < capacity_ || SortAndWriteRun();
}

// Sorts the buffer as the in-memory path sorts all records, and writes it
// as one run.
bool SpilledKeys::SortAndWriteRun() {
  // Merge calls this for whatever is left, which may be nothing; no empty run is made.
  if (count_ == 0) return true;
  // OrderKeys needs the bitmap cleared. Its bits go unused here, since a key can span several runs
  // and Merge finds the boundaries itself.
  std::memset(starts_.get(), 0, (count_ + 64) / 64 * sizeof(uint64_t));
  const ImageStore store{images_.get(), keySize_};
  if (!OrderKeys(order_, store, db_, items_.get(), tmp_.get(), count_, starts_.get())) {
    return false;
  }
  auto run = std::make_unique<RunFile>(runRecordSize_);
  if (!run->Create() || !run->UseBuffer(kRunBlockBytes)) return false;
  for (uint64_t i = 0; i < count_; ++i) {
    uint8_t* out = run->Room();
    if (out == nullptr) return false;
    if (images_) {
      // Deeper levels leave their own word in the item: level 0 is kept.
      const uint32_t local = ItemRecord(items_[i]);
      Store32(out + kWordAt, words_[local - 1]);
      Store32(out + kRecordAt, records_[local - 1]);
      std::memcpy(out + kImageAt, store.At(local), keySize_);
    } else {
      Store32(out + kWordAt, ItemWord(items_[i]));
      Store32(out + kRecordAt, ItemRecord(items_[i]));
    }
  }
  if (!run->Finish()) return false;
  runs_.push_back(std::move(run));
  ++runsMade_;
  count_ = 0;
  return true;
}

// Orders the record's key against the all-zero image by the same rule the merge sorts by.
int32_t SpilledKeys::CompareToZero(const uint8_t* record) const {
  if (order_.KeepsImages()) return order_.Compare(record + kImageAt, zero_.get());
  const uint32_t w = Load32(record + kWordAt);
  const uint32_t z = order_.Word(zero_.get(), 0);
  return w == z ? 0 : (w < z ? -1 : 1);
}

// Rows are written in group order, so a group's number is its row index in keys_.
bool SpilledKeys::WriteGroup() {
  uint8_t* out = keys_->Room();
  if (out == nullptr) return false;
  std::memcpy(out, groupKey_.get(), keySize_);
  Store32(out + keySize_ + kStartAfterKey, groupStart_);
  Store32(out + keySize_ + kLengthAfterKey, groupLength_);
  return true;
}

bool SpilledKeys::Merge(const std::function<void(uint64_t)>& progress) {
  if (!SortAndWriteRun()) return false;
  const uint64_t budget = capacity_ * BytesPerRecord(order_, keySize_);
  // The sort buffers are freed before the readers take their blocks from the same budget. scratch_
  // stays, as the loop below rebuilds keys in it.
  items_.reset();
  tmp_.reset();
  starts_.reset();
  records_.reset();
  words_.reset();
  images_.reset();
  const bool keeps = order_.KeepsImages();
  const auto less = [this, keeps](const uint8_t* a, const uint8_t* b) {
    const uint32_t wa = Load32(a + kWordAt), wb = Load32(b + kWordAt);
    if (wa != wb) return wa < wb;
    if (keeps) {
      const int32_t c = order_.Compare(a + kImageAt, b + kImageAt);
      if (c != 0) return c < 0;
    }
    // Merged runs go to the back of runs_, so run order says nothing about record order; comparing
    // the numbers keeps ties right.
    return Load32(a + kRecordAt) < Load32(b + kRecordAt);
  };
  const auto blockFor = [&](size_t runs) {
    // With 8 MiB and 62 runs, each reader gets 8 MiB / 64 = 128 KiB.
    const size_t bytes = std::clamp<size_t>(budget / (runs + 2), kMinBlockBytes, kRunBlockBytes);
    return std::max<size_t>(1, bytes / runRecordSize_);
  };
  // Fewer runs than the fan-in: merge groups of them into longer runs.
  while (runs_.size() > kMaxFanIn) {
    // Each round turns 64 runs into one: 200 runs become 137, 74, then 11. The group's files are
    // deleted when the round ends.
    std::vector<std::unique_ptr<RunFile>> group;
    for (size_t i = 0; i < kMaxFanIn; ++i) group.push_back(std::move(runs_[i]));
    runs_.erase(runs_.begin(), runs_.begin() + kMaxFanIn);
    RunMerge merge(&group, blockFor(group.size()), less);
    auto longer = std::make_unique<RunFile>(runRecordSize_);
    if (!merge.Start() || !longer->Create() || !longer->UseBuffer(kRunBlockBytes)) return false;
    uint64_t done = 0;
    while (const uint8_t* r = merge.Next()) {
      uint8_t* out = longer->Room();
      if (out == nullptr) return false;
      std::memcpy(out, r, runRecordSize_);
      if (++done % kMergeReport == 0 && !Active(db_)) return false;
    }
    // Next returns null for a read error too; without this check a cut-off run would pass as
    // complete.
    if (merge.Failed() || !longer->Finish()) return false;
    runs_.push_back(std::move(longer));
  }
  keys_ = std::make_unique<RunFile>(keySize_ + kKeyWords);
  chains_ = std::make_unique<RunFile>(sizeof(uint32_t));
  if (!keys_->Create() || !keys_->UseBuffer(kRunBlockBytes) || !chains_->Create() ||
      !chains_->UseBuffer(kRunBlockBytes)) {
    return false;
  }
  RunMerge merge(&runs_, blockFor(runs_.size()), less);
  if (!merge.Start()) return false;
  // Holds a copy of the current group's first record, since the merge's pointer lasts only until
  // the following Next.
  std::unique_ptr<uint8_t[]> previous(new uint8_t[runRecordSize_]);
  uint64_t done = 0;
  while (const uint8_t* r = merge.Next()) {
    const bool fresh =
        done == 0 || Load32(previous.get() + kWordAt) != Load32(r + kWordAt) ||
        (keeps && order_.Compare(previous.get() + kImageAt, r + kImageAt) != 0);
    if (fresh) {
      // The finished group must be written before its key, start and length are overwritten.
      if (done > 0 && !WriteGroup()) return false;
      // Bytes past keyCopy_ stay zero in the node key.
      std::memset(groupKey_.get(), 0, keySize_);
      const uint8_t* value = r + kImageAt;
      if (!keeps) {
        order_.Image(Load32(r + kWordAt), scratch_.get());
        value = scratch_.get();
      }
      if (keyCopy_ > 0) std::memcpy(groupKey_.get(), value, keyCopy_);
      // Groups arrive in ascending order, so belowZero_ ends as the number of groups before zero,
      // and at most one group can equal it.
      const int32_t c = CompareToZero(r);
      if (c < 0) ++belowZero_;
      if (c == 0) zeroGroup_ = groups_;
      ++groups_;
      // Key A with records 5 and 9, then B with record 2, gives the chain 5, 9, 2 and the rows (A,
      // 0, 2) and (B, 2, 1).
      groupStart_ = static_cast<uint32_t>(done);
      groupLength_ = 0;
      std::memcpy(previous.get(), r, runRecordSize_);
    }
    uint8_t* out = chains_->Room();
    if (out == nullptr) return false;
    Store32(out, Load32(r + kRecordAt));
    ++groupLength_;
    if (++done % kMergeReport == 0) {
      if (!Active(db_)) return false;
      if (progress) progress(done);
    }
  }
  // The loop writes a group when the next one begins, so the last is written here. Finish flushes
  // both files before they are read.
  if (merge.Failed() || (done > 0 && !WriteGroup()) || !keys_->Finish() || !chains_->Finish()) {
    return false;
  }
  // Destroying the runs deletes their files.
  runs_.clear();
  keyReader_ = std::make_unique<RunReader>(keys_.get(), std::max<size_t>(1, kRunBlockBytes / (keySize_ + kKeyWords)));
  chainReader_ = std::make_unique<RunReader>(chains_.get(), kRunBlockBytes / sizeof(uint32_t));
  return keyReader_->Allocate() && chainReader_->Allocate();
}

uint64_t SpilledKeys::BufferBytes() const {
  return (keyReader_ ? keyReader_->BufferBytes() : 0) +
         (chainReader_ ? chainReader_->BufferBytes() : 0);
}

// The key points into the reader's block; a later GroupKey or Group call for another group may
// overwrite it.
bool SpilledKeys::GroupKey(uint32_t group, const uint8_t** key) {
  *key = keyReader_->At(group);
  return *key != nullptr;
}

bool SpilledKeys::Group(uint32_t group, uint32_t* start, uint32_t* length) {
  const uint8_t* key = keyReader_->At(group);
  if (key == nullptr) return false;
  *start = Load32(key + keySize_ + kStartAfterKey);
  *length = Load32(key + keySize_ + kLengthAfterKey);
  return true;
}

// index runs from a group's start to start + length - 1. The separate reader leaves a pointer from
// GroupKey intact.
bool SpilledKeys::Record(uint64_t index, uint32_t* record) {
  const uint8_t* at = chainReader_->At(index);
  if (at == nullptr) return false;
  *record = Load32(at);
  return true;
}

}  // namespace zt::bulk
