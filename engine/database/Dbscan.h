// TztRecordScan: a read-only walk over a database's records, in record
// order or in the order of a tree key, that reads the record file and the
// key file in large blocks instead of one record or one node per call.
//
// A walk gives the records that GetRecord(index, KEY_FIRST) and then
// GetRecord(index, KEY_NEXT) (KEY_LAST and KEY_PREVIOUS when reversed)
// would give, with the same statuses: in record order deleted records are
// passed over unless flags has GET_DELETED; in key order the key entries
// that no longer stand are passed over, and a damaged key file ends the
// walk with -20 or -21. A record that another process has locked is read
// the stepwise way (GetRecord's ReadRecord), so it gives -4 unless flags
// has GET_READ_LOCKED, and a caller that waits for it calls Next again: a
// failed Next does not move the walk.
//
// Blocks are read in one attempt each; a block that meets another
// process's lock is not waited for, only the one record or node the walk
// needs from it is read (and waited for) as the stepwise walk reads it.
// What another process writes while the walk runs shows as it would to a
// walk that read each block at the moment it first needed it; in key
// order, the records of a window (below) are read when the window is.
//
// Every other case goes through GetRecord itself: a remote database, a
// list database or a bound list child, a hash or list index, and flags
// other than GET_DELETED and GET_READ_LOCKED.
//
// Key order reads the walk's coming key entries a window at a time, reads
// the window's records in file order (runs of nearby slots in one read,
// far ones alone) and then gives them in key order, so that a record file
// far larger than memory is read about once per window instead of one
// block per record.
//
// Memory: a record-file chunk (database/Dbchunks.h) in record order; in key
// order at most kScanCacheBytes of the key file and a window of at most
// about kScanCacheBytes (records, keys and their numbers).
//
// Ownership: the database is borrowed and must stay open while the walk is
// used. Thread safety: the thread that owns the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zt {

class TztDatabase;
class TztDatabaseField;
class Tztdb;
class RecordChunkReader;

// The most bytes a key-order walk keeps of the key file, and about the
// most its window of records takes.
constexpr size_t kScanCacheBytes = size_t{64} << 20;

class TztRecordScan {
 public:
  // index: KEY_INDEX_RECORD_ORDER or a field of db (a tree key reads ahead;
  // anything else goes through GetRecord). flags: GET_* as for GetRecord.
  TztRecordScan(TztDatabase* db, int32_t index, bool reverse, int32_t flags);
  ~TztRecordScan();
  TztRecordScan(const TztRecordScan&) = delete;
  TztRecordScan& operator=(const TztRecordScan&) = delete;

  // The next record of the walk, made current and read into the values
  // (RecordBuffer, every field's Value, SavedRecord, LastStatus as
  // GetRecord sets them). 0; -14 past the last; -4 for a record another
  // process has locked (the next call tries it again); -24 when a buffer
  // cannot be allocated; else the status the stepwise walk would give.
  int32_t Next();

  // Whether the walk reads ahead (false: every Next is a GetRecord).
  bool ReadsAhead() const { return mode_ != Mode::kStepwise; }

  // At most entries key entries per window (at least 1); tests cross the
  // windows' edges with small ones. REQUIRES: before the first Next.
  void LimitWindow(uint32_t entries) { windowLimit_ = entries < 1 ? 1 : entries; }

 private:
  class BlockCache;
  enum class Mode { kStepwise, kRecordOrder, kTree };

  int32_t NextStepwise();
  int32_t NextInRecordOrder();
  int32_t NextInTree();
  // Record order: loads the next chunk in the walk's direction. False at
  // the end of the file.
  bool LoadChunk();
  // Makes the slot image of record current, as ReadRecord would.
  void Take(uint32_t record, const uint8_t* slot);
  // Key order: the moves of the tree key's own cursor over the cached
  // file. A place in the tree: the node whose chain is walked and the link
  // of that chain the cursor is on.
  struct Cursor {
    uint32_t node = 0;
    uint32_t link = 0;
    int64_t chainSteps = 0;    // links stepped along the chain entered
    bool started = false;      // the first move has been made
    std::vector<uint8_t> key;  // the node's key
  };
  // A key entry of the window: the record its link names, the node's key
  // (an index into windowKeys_) and whether its slot was read.
  struct Entry {
    uint32_t record;
    uint32_t key;
    bool held;
  };
  int32_t Move(Cursor& c, bool first);
  int32_t EndNode(Cursor& c);
  int32_t StepNode(Cursor& c);
  int32_t StepLink(Cursor& c, bool forward);
  int32_t LastLink(Cursor& c);
  int32_t ReadNode(uint32_t offset, uint8_t* key, uint32_t words[5]);
  int32_t ReadLink(uint32_t offset, uint32_t link[3]);
  bool AllocateWindow();
  int32_t FillWindow();
  void ReadWindow();
  int32_t Resolve(const Entry& e, size_t at, bool* stands, const uint8_t** slot);
  // Counts a step of a walk; false once it has taken more steps than the
  // key file has slots of slotBytes, times passes: a cycle.
  bool GuardStep(int64_t* steps, int64_t slotBytes, int64_t passes);

  TztDatabase* db_;
  int32_t index_;
  bool reverse_;
  int32_t flags_;
  Mode mode_ = Mode::kStepwise;
  bool started_ = false;

  // Record order.
  std::unique_ptr<RecordChunkReader> chunks_;
  uint32_t slots_ = 0;        // slots of the file when the walk last looked
  uint32_t chunkFirst_ = 0;   // first record of the chunk in hand
  uint32_t chunkCount_ = 0;   // its records; 0 before the first chunk
  const uint8_t* chunk_ = nullptr;  // its slots, null: read record by record
  uint32_t at_ = 0;           // next record of the walk

  // Key order.
  TztDatabaseField* field_ = nullptr;
  std::unique_ptr<BlockCache> keyBlocks_;
  Cursor cursor_;                  // the last entry taken into the window
  Cursor saved_;                   // the cursor before the move under way
  std::vector<uint8_t> probeKey_;  // key of a node read on the way
  int64_t keyFileBytes_ = 0;       // the key file's length when last looked at
  int64_t passed_ = 0;             // entries passed over since the last record
  uint32_t windowLimit_ = 0;       // entries per window; 0: by the budget
  size_t windowSize_ = 0;          // entries the window's arrays hold
  size_t windowTarget_ = 0;        // entries the next window takes
  size_t windowCount_ = 0;         // entries in the window
  size_t windowAt_ = 0;            // the next entry to give
  std::unique_ptr<Entry[]> window_;
  std::unique_ptr<uint64_t[]> byRecord_;    // record << 32 | place, sorted
  std::unique_ptr<uint8_t[]> windowKeys_;   // a key per node entered
  std::unique_ptr<uint8_t[]> windowSlots_;  // an entry's slot image at its place
  std::unique_ptr<uint8_t[]> span_;         // one read of nearby slots
  size_t spanBytes_ = 0;
};

}  // namespace zt
