// The sort of the bulk tree stage past its memory budget (Rebuildbulk.h).
//
// SpilledKeys takes the filed records of the scan in record order, sorts
// them in runs that fill the budget (OrderKeys, as the in-memory path
// sorts), writes each run to a run file in the temporary folder and merges
// the runs, equal keys in record order. The merge leaves two work files,
// also in the temporary folder: the distinct keys in key order (the node
// key each would get, its first record's, and where its records begin and
// how many there are), and the records of all keys in that order. The
// writer of the tree file reads both by index, mostly ascending.
//
// Ownership: owns its buffers and every work file; the files are deleted by
// the destructor at the latest. Thread safety: the thread that runs the
// rebuild; the merge stops when RebuildActive is cleared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/Keyorder.h"
#include "rebuild/Bulkruns.h"

namespace zt {

class TztDatabase;

namespace bulk {

class SpilledKeys {
 public:
  // keyCopy: the bytes of a value that KeyCopy puts into a node's key.
  SpilledKeys(const KeyOrder& order, size_t keySize, size_t keyCopy, const TztDatabase* db);
  ~SpilledKeys();

  // The run buffer's bytes per record.
  static uint64_t BytesPerRecord(const KeyOrder& order, size_t keySize);
  // Buffers for runs of as many records as bytes allows (at least two).
  bool Allocate(uint64_t bytes);
  // Where the image of the next record goes.
  uint8_t* ImageSlot();
  // Files the record whose image is at ImageSlot(). False when a run cannot
  // be sorted (abort) or written.
  bool Add(uint32_t record);
  // Sorts and writes the last run and merges them all into the key and
  // record files; progress(k) is told the number of records merged, now
  // and then. False on a failing transfer or an abort; run files are gone
  // either way.
  bool Merge(const std::function<void(uint64_t)>& progress);

  uint32_t Groups() const { return groups_; }
  int64_t ZeroGroup() const { return zeroGroup_; }  // -1: no key equals the empty key
  uint32_t BelowZero() const { return belowZero_; }
  uint32_t Runs() const { return runsMade_; }
  // What its buffers hold after Merge.
  uint64_t BufferBytes() const;

  // After Merge. Each returns false on a failing read.
  bool GroupKey(uint32_t group, const uint8_t** key);
  bool Group(uint32_t group, uint32_t* start, uint32_t* length);
  bool Record(uint64_t index, uint32_t* record);

 private:
  bool SortAndWriteRun();
  bool WriteGroup();
  int32_t CompareToZero(const uint8_t* record) const;

  const KeyOrder& order_;
  size_t keySize_;
  size_t keyCopy_;
  const TztDatabase* db_;
  size_t runRecordSize_;  // level-0 word, record, image when the order keeps images
  uint64_t capacity_ = 0;
  uint64_t count_ = 0;    // records in the run buffer
  uint32_t runsMade_ = 0;
  std::unique_ptr<uint64_t[]> items_, tmp_, starts_;
  std::unique_ptr<uint8_t[]> images_;
  std::unique_ptr<uint32_t[]> records_;
  std::unique_ptr<uint32_t[]> words_;  // level 0, which the sort overwrites
  std::unique_ptr<uint8_t[]> scratch_;  // one image, when the order keeps none
  std::unique_ptr<uint8_t[]> zero_;
  std::vector<std::unique_ptr<RunFile>> runs_;
  std::unique_ptr<RunFile> keys_;     // per distinct key: node key, start, length
  std::unique_ptr<RunFile> chains_;   // the records, key by key
  std::unique_ptr<RunReader> keyReader_, chainReader_;
  // The key being merged.
  std::unique_ptr<uint8_t[]> groupKey_;
  uint32_t groupStart_ = 0;
  uint32_t groupLength_ = 0;
  uint32_t groups_ = 0;
  int64_t zeroGroup_ = -1;
  uint32_t belowZero_ = 0;
};

}  // namespace bulk
}  // namespace zt
