// The bulk tree stage (Rebuildbulk.h).
//
// The stepwise stages file every live record in an unbalanced tree, walk
// it in key order into the node-order file (entry 0 a root with the empty
// key, then one entry per node; the root itself when its chain holds a
// record), insert those entries in stride order into a fresh tree and copy
// each node's chain behind the nodes. The outcome depends only on the
// sorted distinct keys and the records of each, so it is computed here from
// a stable sort: entry i (i >= 1) of the node-order file is distinct key
// i - 1, and an insertion into the binary search tree hangs the new key
// under its nearest inserted neighbour on either side (the lower one when
// its right child is free, else the upper one).
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <string>

#include "rebuild/Bulkread.h"
#include "rebuild/Bulksort.h"
#include "rebuild/Bulkspill.h"
#include "rebuild/Bulkstepwise.h"
#include "core/Database.h"
#include "core/Dbmain.h"
#include "core/Keyorder.h"
#include "base/Dbstatus.h"
#include "core/Dbtypes.h"
#include "base/Endian.h"
#include "rebuild/Rebuild.h"
#include "rebuild/Rebuildbulk.h"
#include "rebuild/Rebuildreport.h"
#include "keys/Treeformat.h"

namespace zt {

namespace {

using bulk::ItemRecord;
using bulk::ItemWord;
using bulk::kAbortCheckItems;
using bulk::NewArray;
using rebuild::Active;
using rebuild::FailStage;
using rebuild::ScaledProgress;

constexpr uint32_t kNone = 0;  // no child: the root is nobody's child
// Sorts of fewer items than this report no positions of their own: they
// take a moment.
constexpr uint64_t kSortProgressItems = uint64_t{1} << 16;
// What the in-memory path holds per record besides its image: the item,
// the sort's scratch, the key-start bit, and the shape of a node (its three
// links, its entry's index and the bits of the line, of the members and
// of the replays of the order).
constexpr uint64_t kInMemoryBytesPerRecord = 2 * sizeof(uint64_t) + 1 + 4 * sizeof(uint32_t) + 2;
// What the stepwise order in memory holds per record besides its image:
// the item, and the node and link of its insertion.
constexpr uint64_t kStepwiseBytesPerRecord = sizeof(uint64_t) + 9 * sizeof(uint32_t);
// The buffers the spilled path keeps beside its runs: the record reader,
// a run's writer and the two writers of the merge.
constexpr uint64_t kSpillFixedBytes = kChunkBytes + 3 * bulk::kRunBlockBytes;
// The buffer of the links' writer, beside the nodes' (the chunk buffer).
constexpr size_t kLinkBufferBytes = size_t{256} << 10;
// Nodes ahead of the one being written whose key image is fetched early.
constexpr uint32_t kPrefetchAhead = 16;
// The most replays of the insertions past the budget: a budget too small
// for a sixteenth of the tree's links is passed rather than replaying more.
constexpr uint64_t kMostReplays = 16;

uint64_t Bits(uint64_t count) { return (count + 63) / 64; }
bool TestBit(const uint64_t* bits, uint64_t i) { return (bits[i / 64] >> (i % 64)) & 1; }
void SetBit(uint64_t* bits, uint64_t i) { bits[i / 64] |= uint64_t{1} << (i % 64); }

// The set bits of a bitmap of a given length: the nearest one below and
// above a position.
class BitSearch {
 public:
  BitSearch(const uint64_t* bits, uint64_t length) : bits_(bits), words_(Bits(length)) {}
  // The highest set bit below p, or -1.
  int64_t Below(uint64_t p) const {
    if (p == 0) return -1;
    uint64_t w = (p - 1) / 64;
    uint64_t word = bits_[w] & (~uint64_t{0} >> (63 - (p - 1) % 64));
    for (;;) {
      if (word != 0) return static_cast<int64_t>(w * 64 + 63 - std::countl_zero(word));
      if (w == 0) return -1;
      word = bits_[--w];
    }
  }
  // The lowest set bit above p, or -1.
  int64_t Above(uint64_t p) const {
    uint64_t w = (p + 1) / 64;
    if (w >= words_) return -1;
    uint64_t word = bits_[w] & (~uint64_t{0} << ((p + 1) % 64));
    for (;;) {
      if (word != 0) return static_cast<int64_t>(w * 64 + std::countr_zero(word));
      if (++w >= words_) return -1;
      word = bits_[w];
    }
  }

 private:
  const uint64_t* bits_;
  uint64_t words_;
};

// The entries in the order in which the stride passes and the final pass
// of "Sorting Keys" insert them, each once: the entries of nodes 1, 2, ...
// Replayed instead of kept, which saves a word per node.
class InsertionOrder {
 public:
  // rootCopied: entry 1 is the root's copy and never inserted.
  InsertionOrder(uint32_t entries, bool rootCopied)
      : n_(entries), rootCopied_(rootCopied), step_(entries), half_(entries) {}
  static uint64_t BitmapBytes(uint32_t entries) {
    return Bits(uint64_t{entries} + 1) * sizeof(uint64_t);
  }
  bool Allocate() {
    seen_ = NewArray<uint64_t>(Bits(uint64_t{n_} + 1));
    if (!seen_) return false;
    Restart();
    return true;
  }
  // From the first node again.
  void Restart() {
    std::memset(seen_.get(), 0, Bits(uint64_t{n_} + 1) * sizeof(uint64_t));
    if (rootCopied_) SetBit(seen_.get(), 1);
    step_ = half_ = n_;
    i_ = 0;
    next_ = 1;
    inPass_ = final_ = false;
  }
  // The entry of the next node, or 0 when every node has come.
  uint32_t Next() {
    if (n_ < 2) return 0;
    while (!final_) {
      if (!inPass_) {
        half_ /= 2;
        if (half_ <= 1) {
          final_ = true;
          break;
        }
        i_ = half_;
        inPass_ = true;
      } else if (n_ - i_ <= step_) {  // i + step would pass n (or wrap)
        inPass_ = false;
        step_ = half_;
        continue;
      } else {
        i_ += step_;
      }
      if (i_ < n_ && Take(i_)) return i_;
    }
    while (next_ < n_) {
      const uint32_t i = next_++;
      if (Take(i)) return i;
    }
    return 0;
  }

 private:
  bool Take(uint32_t i) {
    if (TestBit(seen_.get(), i)) return false;
    SetBit(seen_.get(), i);
    return true;
  }

  uint32_t n_;
  bool rootCopied_;
  uint32_t step_, half_;
  uint32_t i_ = 0;
  uint32_t next_ = 1;  // the final pass passes entry 0 over
  bool inPass_ = false;
  bool final_ = false;
  std::unique_ptr<uint64_t[]> seen_;
};

// A bitmap that tells how many of its bits below a position are set.
class RankedBits {
 public:
  static uint64_t BytesFor(uint64_t length) {
    return Bits(length) * (sizeof(uint64_t) + sizeof(uint32_t));
  }
  bool Allocate(uint64_t length) {
    words_ = Bits(length);
    bits_ = NewArray<uint64_t>(words_);
    ranks_ = NewArray<uint32_t>(words_);
    return bits_ && ranks_;
  }
  void Clear() { std::memset(bits_.get(), 0, words_ * sizeof(uint64_t)); }
  void Set(uint64_t i) { SetBit(bits_.get(), i); }
  bool Test(uint64_t i) const { return TestBit(bits_.get(), i); }
  // Between the last Set and the first Rank.
  void Count() {
    uint32_t below = 0;
    for (uint64_t w = 0; w < words_; ++w) {
      ranks_[w] = below;
      below += static_cast<uint32_t>(std::popcount(bits_[w]));
    }
  }
  uint32_t Rank(uint64_t i) const {
    const uint64_t lower = (uint64_t{1} << (i % 64)) - 1;
    return ranks_[i / 64] + static_cast<uint32_t>(std::popcount(bits_[i / 64] & lower));
  }

 private:
  uint64_t words_ = 0;
  std::unique_ptr<uint64_t[]> bits_;
  std::unique_ptr<uint32_t[]> ranks_;
};

// The tree that the stride insertions of the node-order entries build.
// Entry i >= 1 stands at position 2i of a line of positions; the root (node
// 0) stands at the position of its key among them. An entry becomes the
// right child of its nearest lower neighbour when that has none yet, else
// the left child of its nearest upper one, so bits of the line decide every
// insertion; node ids (the order of insertion) matter only for the links.
// Every replay of the insertions makes the same tree, and each keeps the
// links of one window of node ids, so that a tree whose links do not fit
// its memory is made in several replays. A window of every node keeps the
// window index (the node id) of each entry; smaller windows hold nothing
// per entry beyond bits: their nodes are marked before a replay, and the
// ids of their parents found after it, each by replaying the order of
// insertion alone.
class TreeShape {
 public:
  // REQUIRES: nodes = the number of nodes the insertions make, the root
  // included; window >= 1.
  // numbering: room for a word per entry that a window of every node may
  // use, or null.
  TreeShape(TztDatabase* db, uint32_t entries, uint64_t rootAt, bool rootCopied, uint32_t nodes,
            uint32_t window, uint32_t* numbering)
      : db_(db), entries_(entries), rootAt_(rootAt), nodes_(nodes),
        window_(std::min(window, std::max(nodes, 1u))), whole_(window_ >= nodes),
        order_(entries, rootCopied), slotOf_(whole_ ? numbering : nullptr) {}

  // What a window holds per node: its links and the index of its entry.
  static constexpr uint64_t kBytesPerNode = 4 * sizeof(uint32_t);
  // The bitmaps, for a line of entries.
  static uint64_t BitmapBytes(uint32_t entries) {
    return 2 * Bits(uint64_t{entries} * 2 + 2) * sizeof(uint64_t) + RankedBits::BytesFor(entries) +
           InsertionOrder::BitmapBytes(entries);
  }

  bool Allocate() {
    left_ = NewArray<uint32_t>(window_);
    right_ = NewArray<uint32_t>(window_);
    parent_ = NewArray<uint32_t>(window_);
    if (slotOf_ == nullptr) {
      ownSlots_ = NewArray<uint32_t>(whole_ ? entries_ : window_);
      slotOf_ = ownSlots_.get();
    }
    marks_ = NewArray<uint64_t>(Bits(Line()));
    rights_ = NewArray<uint64_t>(Bits(Line()));
    return left_ && right_ && parent_ && slotOf_ && marks_ && rights_ &&
           (whole_ || (members_.Allocate(entries_) && order_.Allocate()));
  }

  // Starts a replay that keeps the links of nodes [first, first + window).
  // False when the rebuild was aborted.
  bool Begin(uint32_t first) {
    first_ = first;
    end_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{first} + window_, nodes_));
    if (!whole_) {
      members_.Clear();
      order_.Restart();
      for (uint32_t id = 1; id < end_; ++id) {
        if (id % kAbortCheckItems == 0 && !Active(db_)) return false;
        const uint32_t entry = order_.Next();
        if (id >= first_) members_.Set(entry);
      }
      members_.Count();
    }
    std::memset(marks_.get(), 0, Bits(Line()) * sizeof(uint64_t));
    std::memset(rights_.get(), 0, Bits(Line()) * sizeof(uint64_t));
    std::memset(left_.get(), 0, window_ * sizeof(uint32_t));
    std::memset(right_.get(), 0, window_ * sizeof(uint32_t));
    SetBit(marks_.get(), rootAt_);
    if (first_ == 0) parent_[0] = kRootEntry;
    count_ = 1;
    return true;
  }

  // Inserts entry i; false when a node of its key is there already.
  bool Insert(uint32_t i) {
    const uint64_t p = uint64_t{i} * 2;
    if (TestBit(marks_.get(), p)) return false;
    const BitSearch line(marks_.get(), Line());
    const int64_t below = line.Below(p);
    const uint32_t id = count_++;
    SetBit(marks_.get(), p);
    // The upper neighbour exists and has no left child when the lower one
    // is missing or has its right child.
    const bool right = below >= 0 && !TestBit(rights_.get(), static_cast<uint64_t>(below));
    const int64_t at = right ? below : line.Above(p);
    if (right) SetBit(rights_.get(), static_cast<uint64_t>(below));
    // Below the window the links concern no node of it.
    if (id < first_) return true;
    const uint32_t parent = EntryAt(at);
    const int64_t slot = Slot(parent);
    if (slot >= 0) (right ? right_ : left_)[slot] = id;
    if (id < end_) {
      slotOf_[Index(i)] = id - first_;
      parent_[id - first_] = parent;
    }
    return true;
  }

  // Ends a replay: the parents, known by their entries, get their ids.
  // False when the rebuild was aborted.
  bool Finish() {
    const uint32_t count = end_ - first_;
    // A window of every node knows every id already; a smaller one looks
    // its parents up by replaying the order, a parent before its child.
    if (!whole_) {
      members_.Clear();
      for (uint32_t s = 0; s < count; ++s) {
        if (parent_[s] != kRootEntry) members_.Set(parent_[s]);
      }
      members_.Count();
      order_.Restart();
      for (uint32_t id = 1; id + 1 < end_; ++id) {
        if (id % kAbortCheckItems == 0 && !Active(db_)) return false;
        const uint32_t entry = order_.Next();
        if (members_.Test(entry)) slotOf_[members_.Rank(entry)] = id;
      }
    }
    for (uint32_t s = 0; s < count; ++s) {
      parent_[s] = parent_[s] == kRootEntry ? kNone : slotOf_[Index(parent_[s])];
    }
    return true;
  }

  uint32_t Nodes() const { return count_; }
  uint32_t End() const { return end_; }
  // REQUIRES: id in the window of the last replay, finished.
  uint32_t Left(uint32_t id) const { return left_[id - first_]; }
  uint32_t Right(uint32_t id) const { return right_[id - first_]; }
  uint32_t Parent(uint32_t id) const { return parent_[id - first_]; }

 private:
  // The root among the parents: it has no entry of its own.
  static constexpr uint32_t kRootEntry = UINT32_MAX;

  uint64_t Line() const { return uint64_t{entries_} * 2 + 2; }
  uint32_t EntryAt(int64_t position) const {
    const uint64_t p = static_cast<uint64_t>(position);
    return p == rootAt_ ? kRootEntry : static_cast<uint32_t>(p / 2);
  }
  // Where the window keeps the node of an entry, or -1 outside the window.
  int64_t Slot(uint32_t entry) const {
    if (entry == kRootEntry) return first_ == 0 ? 0 : -1;
    if (!whole_ && !members_.Test(entry)) return -1;
    return slotOf_[Index(entry)];
  }
  // Where slotOf_ keeps an entry's word. REQUIRES: a window of every node,
  // or the entry among the members.
  uint32_t Index(uint32_t entry) const { return whole_ ? entry : members_.Rank(entry); }

  TztDatabase* db_;
  uint32_t entries_;
  uint64_t rootAt_;
  uint32_t nodes_;
  uint32_t window_;
  bool whole_;  // one window holds every node
  uint32_t first_ = 0;
  uint32_t end_ = 0;
  uint32_t count_ = 1;  // the root
  std::unique_ptr<uint32_t[]> left_, right_, parent_;
  std::unique_ptr<uint64_t[]> marks_, rights_;  // inserted; has its right child
  RankedBits members_;  // the entries of the window's nodes; in Finish, of their parents
  InsertionOrder order_;
  // By entry (whole_) or by rank among the members: a window node's index;
  // in Finish, a parent's id.
  uint32_t* slotOf_;
  std::unique_ptr<uint32_t[]> ownSlots_;
};

class TreeBuild {
 public:
  TreeBuild(TztDatabase* db, TztDatabaseField* field, uint64_t budget)
      : db_(db), field_(field), budget_(std::max(budget, REBUILD_MEMORY_MIN)),
        order_(field->Type, field->KeySize),
        image_(field, true), keySize_(std::max(field->KeySize, 0)),
        nodeSize_(static_cast<uint64_t>(TreeNodeSize(keySize_))),
        keyCopy_(static_cast<size_t>(std::clamp<int64_t>(
            KeyCopySize(field->Type, field->Count), 0, keySize_))) {}

  int32_t Run();

 private:
  int32_t Scan();
  int32_t ScanChunk(uint32_t first, uint32_t count, const uint8_t* slots);
  int32_t ReadOne(uint32_t record, uint8_t* image, bool* deleted);
  bool Take(uint32_t record, uint8_t* image);
  bool FitsInMemory(uint64_t records) const;
  int32_t OrderSpilled();
  void SortProgress(uint64_t done, uint64_t total);
  bool ReadFailed();
  void NotePackedDate(const uint8_t* image);
  uint8_t* ImageSlot(uint32_t record);
  int32_t Order();
  void FindGroups();
  void FindRoot();
  bool SendOrdering();
  int32_t Shape();
  bool InsertPasses(bool report);
  uint32_t ShapeWindow(uint32_t entries, uint32_t nodes) const;
  int32_t Write();
  bool WriteNodesAndLinks(bulk::FileWriter* nodes, bulk::FileWriter* links);
  bool NodeKey(uint32_t entry, uint8_t* key);
  const uint8_t* ImageOfEntry(uint32_t entry) const;
  bool GroupRecords(uint32_t g, uint32_t* start, uint32_t* length);
  bool NodeRecords(uint32_t entry, uint32_t* start, uint32_t* length);
  bool SortedRecord(uint64_t index, uint32_t* record);
  // Entries of the node-order file: its root, then the distinct keys, the
  // empty key's only when no key orders below it (the walk meets the root's
  // records only when the root is its first node).
  bool RootCopied() const { return zeroGroup_ >= 0 && belowZero_ == 0; }
  uint32_t Entries() const { return groups_ + 1 - (zeroGroup_ >= 0 && !RootCopied() ? 1 : 0); }
  uint32_t GroupOfEntry(uint32_t i) const {
    return zeroGroup_ >= 0 && !RootCopied() && i - 1 >= zeroGroup_ ? i : i - 1;
  }
  int32_t NoMemory();
  int32_t Stepwise();

  TztDatabase* db_;
  TztDatabaseField* field_;
  uint64_t budget_;
  // Past the budget: the sort in runs, and its files.
  std::unique_ptr<bulk::SpilledKeys> spill_;
  bool readFailed_ = false;
  // Positions sent from inside the sort ("Ordering Nodes"), the last one.
  bool sortSent_ = false;
  uint32_t sortLast_ = 0;
  KeyOrder order_;
  bulk::ValueImage image_;
  int32_t keySize_;
  uint64_t nodeSize_;
  size_t keyCopy_;  // the bytes of a value that KeyCopy puts into a node's key
  uint32_t slots_ = 0;
  std::unique_ptr<bulk::RecordChunks> chunks_;
  std::unique_ptr<uint8_t[]> images_;   // every record's image, when the order keeps them
  std::unique_ptr<uint8_t[]> scratch_;  // one image otherwise
  std::unique_ptr<uint64_t[]> items_;   // the filed records, then sorted
  std::unique_ptr<uint64_t[]> tmp_;     // sort scratch, then group starts and node ids
  std::unique_ptr<uint64_t[]> starts_;  // bit i: sorted item i begins a new key
  uint64_t filed_ = 0;
  uint64_t skipped_ = 0;                // live records KEY_SKIP_NULL left out
  bool seenLive_ = false;
  bool firstFiled_ = false;               // the first live record was filed
  std::unique_ptr<uint8_t[]> firstLive_;  // image of the first live record, when filed
  bool packedUndated_ = false;            // type 14: an undated value was filed
  bool packedDayZero_ = false;            // type 14: a dated value of day number 0
  std::unique_ptr<ScaledProgress> creating_;
  // Groups: distinct keys in order, group g holding sorted items
  // groupStart_[g] .. groupStart_[g + 1] - 1.
  uint32_t* groupStart_ = nullptr;
  uint32_t* numbering_ = nullptr;  // in memory: room for the shape's word per entry
  uint32_t groups_ = 0;
  int64_t zeroGroup_ = -1;   // the group equal to the empty key, if any
  uint32_t belowZero_ = 0;   // groups ordered before the empty key
  std::unique_ptr<TreeShape> shape_;
};

int32_t TreeBuild::NoMemory() {
  FailStage(db_);
  return DB_NO_MEMORY;
}

// ---- Creating Tree: the record file ---------------------------------------------

uint8_t* TreeBuild::ImageSlot(uint32_t record) {
  if (spill_) return spill_->ImageSlot();
  return images_ ? images_.get() + (record - 1) * static_cast<size_t>(keySize_) : scratch_.get();
}

// Files record r with its image, as TreeInsert would (or leaves it out).
// False when a run of the spilled sort cannot be written or was aborted.
bool TreeBuild::Take(uint32_t record, uint8_t* image) {
  const bool first = !seenLive_;
  seenLive_ = true;
  if ((field_->Kind & KEY_SKIP_NULL) && IsNullValue(image, field_->Type, keySize_)) {
    ++skipped_;
    return true;
  }
  if (first) {
    firstFiled_ = true;
    std::memcpy(firstLive_.get(), image, static_cast<size_t>(keySize_));
  }
  NotePackedDate(image);
  ++filed_;
  if (spill_) return spill_->Add(record);
  items_[filed_ - 1] = bulk::MakeItem(order_.Word(image, 0), record);
  return true;
}

// A packed date with a day whose day number is 0 compares equal to every
// undated one, while undated ones differ among themselves: with both
// present no sort can reproduce the order the insertions made.
void TreeBuild::NotePackedDate(const uint8_t* image) {
  if (order_.Undated(image)) {
    packedUndated_ = true;
  } else if (order_.DatedDayZero(image)) {
    packedDayZero_ = true;
  }
}

// The stepwise read of one record: key field, then status field.
int32_t TreeBuild::ReadOne(uint32_t record, uint8_t* image, bool* deleted) {
  if (!rebuild::ReadKeyAndStatus(db_, field_, record, deleted)) return DB_READ_ERROR;
  image_.Make(db_->RecordBuffer.get() + field_->RecordOffset, image);
  return DB_OK;
}

int32_t TreeBuild::ScanChunk(uint32_t first, uint32_t count, const uint8_t* slots) {
  const size_t size = static_cast<size_t>(db_->RecordSize);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t record = first + i;
    creating_->At(record);
    uint8_t* image = ImageSlot(record);
    bool deleted = false;
    if (slots != nullptr) {
      const uint8_t* slot = slots + i * size;
      image_.Make(slot + field_->RecordOffset, image);
      deleted = db_->IsDeletedImage(slot);
    } else if (ReadOne(record, image, &deleted) != DB_OK) {
      FailStage(db_, ERROR_READING_RECORDS);
      return DB_READ_ERROR;
    }
    if (!deleted && !Take(record, image)) {
      if (!Active(db_)) return DB_OK;  // aborted
      FailStage(db_);
      return DB_WRITE_ERROR;
    }
  }
  return DB_OK;
}

// Whether the in-memory path's arrays fit the budget.
bool TreeBuild::FitsInMemory(uint64_t records) const {
  const uint64_t image = order_.KeepsImages() ? static_cast<uint64_t>(keySize_) : 0;
  return records * (kInMemoryBytesPerRecord + image) + kChunkBytes <= budget_;
}

int32_t TreeBuild::Scan() {
  const uint64_t records = slots_ > 1 ? slots_ - 1 : 0;
  chunks_ = std::make_unique<bulk::RecordChunks>(db_, 1, slots_);
  firstLive_ = NewArray<uint8_t>(static_cast<size_t>(keySize_));
  if (!FitsInMemory(records)) {
    spill_ = std::make_unique<bulk::SpilledKeys>(order_, static_cast<size_t>(keySize_), keyCopy_,
                                                 db_);
    // The runs take what the buffers leave, and at least half the budget.
    const uint64_t usable = bulk::PlannableBytes(budget_);
    const uint64_t runs =
        std::max(budget_ / 2, usable > kSpillFixedBytes ? usable - kSpillFixedBytes : 0);
    if (!chunks_->Allocate() || !firstLive_ || !spill_->Allocate(runs)) return NoMemory();
  } else {
    items_ = NewArray<uint64_t>(records);
  }
  if (spill_) {
    // The runs hold the images.
  } else if (order_.KeepsImages()) {
    images_ = NewArray<uint8_t>(records * static_cast<size_t>(keySize_));
  } else {
    scratch_ = NewArray<uint8_t>(static_cast<size_t>(keySize_));
  }
  if (!spill_ && (!chunks_->Allocate() || !items_ || !firstLive_ || !(images_ || scratch_))) {
    return NoMemory();
  }
  creating_ = std::make_unique<ScaledProgress>(db_, TREE_PROGRESS_CREATING, slots_);
  return chunks_->ScanAll(field_, [this](uint32_t first, uint32_t count, const uint8_t* slots) {
    return ScanChunk(first, count, slots);
  });
}

// ---- Ordering Nodes: the sort ---------------------------------------------------

void TreeBuild::FindGroups() {
  groupStart_ = reinterpret_cast<uint32_t*>(tmp_.get());
  uint32_t g = 0;
  for (uint64_t w = 0; w < Bits(filed_); ++w) {
    for (uint64_t bits = starts_[w]; bits != 0; bits &= bits - 1) {
      groupStart_[g++] = static_cast<uint32_t>(w * 64 + std::countr_zero(bits));
    }
  }
  groups_ = g;
  groupStart_[groups_] = static_cast<uint32_t>(filed_);
  numbering_ = groupStart_ + groups_ + 1;
}

// Where the empty key falls among the groups: the root's place.
void TreeBuild::FindRoot() {
  const bulk::ImageStore store{images_.get(), static_cast<size_t>(keySize_)};
  std::unique_ptr<uint8_t[]> zero(new uint8_t[static_cast<size_t>(keySize_) + 1]());
  uint32_t lo = 0;
  uint32_t hi = groups_;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (bulk::CompareItem(order_, store, items_[groupStart_[mid]], zero.get()) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  belowZero_ = lo;
  if (lo < groups_ && bulk::CompareItem(order_, store, items_[groupStart_[lo]], zero.get()) == 0) {
    zeroGroup_ = lo;
  }
}

// The positions of the walk in key order: one per distinct key (the root's
// among them when its chain holds a record), on the scale of the nodes
// CreateTree counted: every insertion that did not just add a link, the
// first one always.
bool TreeBuild::SendOrdering() {
  std::unique_ptr<uint8_t[]> zero(new uint8_t[static_cast<size_t>(keySize_) + 1]());
  const bool firstOnRoot = firstFiled_ && order_.Compare(firstLive_.get(), zero.get()) == 0;
  const uint64_t nodeCount = (groups_ - (zeroGroup_ >= 0 ? 1 : 0)) + skipped_ + (firstOnRoot ? 1 : 0);
  if (nodeCount == 0) return Active(db_);
  ScaledProgress ordering(db_, TREE_PROGRESS_ORDERING, nodeCount);
  for (uint32_t c = 0; c + 1 < Entries(); ++c) {
    if (c % kAbortCheckItems == 0 && !Active(db_)) return false;
    // The sort has moved the bar already: only what lies beyond.
    if (sortSent_ && rebuild::TreePosition(TREE_PROGRESS_ORDERING, c, nodeCount) <= sortLast_) {
      continue;
    }
    ordering.At(c);
  }
  return Active(db_);
}

// A position of "Ordering Nodes" from inside the sort: done of total on
// the stage's quarter, short of its end, which the walk's positions reach.
void TreeBuild::SortProgress(uint64_t done, uint64_t total) {
  if (total < kSortProgressItems) return;
  const uint32_t end = TREE_PROGRESS_SORTING - 1;
  const uint32_t position =
      std::min(end, rebuild::TreePosition(TREE_PROGRESS_ORDERING, done, total));
  if (sortSent_ && position <= sortLast_) return;
  rebuild::Position(db_, position);
  sortSent_ = true;
  sortLast_ = position;
}

int32_t TreeBuild::Order() {
  rebuild::Stage(db_, STAGE_ORDERING_NODES);
  SortProgress(0, filed_);
  if (spill_) return OrderSpilled();
  tmp_ = NewArray<uint64_t>(filed_ + 2);
  starts_ = NewArray<uint64_t>(Bits(filed_ + 1));
  if (!tmp_ || !starts_) return NoMemory();
  std::memset(starts_.get(), 0, Bits(filed_ + 1) * sizeof(uint64_t));
  const bulk::ImageStore store{images_.get(), static_cast<size_t>(keySize_)};
  const uint64_t total = filed_;
  if (!bulk::OrderKeys(order_, store, db_, items_.get(), tmp_.get(), filed_, starts_.get(),
                       [this, total](uint64_t done) { SortProgress(done, total); })) {
    return DB_OK;  // aborted
  }
  FindGroups();
  FindRoot();
  SendOrdering();
  return DB_OK;
}

// The merge of the runs, and what FindGroups and FindRoot learn from the
// sorted items.
int32_t TreeBuild::OrderSpilled() {
  const uint64_t total = filed_;
  if (!spill_->Merge([this, total](uint64_t done) { SortProgress(done, total); })) {
    if (!Active(db_)) return DB_OK;  // aborted
    FailStage(db_);
    return DB_WRITE_ERROR;
  }
  groups_ = spill_->Groups();
  zeroGroup_ = spill_->ZeroGroup();
  belowZero_ = spill_->BelowZero();
  SendOrdering();
  return DB_OK;
}

// ---- Sorting Keys: the stride insertions -----------------------------------------

// One replay of the insertions into the shape; report: the first one,
// which sends the positions of "Sorting Keys".
bool TreeBuild::InsertPasses(bool report) {
  const uint32_t n = Entries();
  ScaledProgress sorting(db_, TREE_PROGRESS_SORTING, n);
  const auto at = [&](uint32_t done) {
    if (report) sorting.At(done);
  };
  uint32_t done = 0;
  uint32_t since = 0;
  uint32_t step = n;
  uint32_t half = n;
  for (;;) {
    half /= 2;
    if (half <= 1 || !Active(db_)) break;
    at(done);
    for (uint32_t i = half; i < n; i += step) {
      if (shape_->Insert(i)) ++done;
      if (++since % kAbortCheckItems == 0 && !Active(db_)) return false;
      if (n - i <= step) break;  // i + step would pass n (or wrap)
    }
    step = half;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (i % kAbortCheckItems == 0 && !Active(db_)) return false;
    at(done);
    if (i > 0 && shape_->Insert(i)) ++done;
  }
  return Active(db_);
}

// The node ids whose links one replay keeps: all of them in memory; past
// the budget what the budget leaves beside the buffers and the bitmaps, yet
// never so few that the replays pass kMostReplays.
uint32_t TreeBuild::ShapeWindow(uint32_t entries, uint32_t nodes) const {
  if (!spill_) return nodes;
  // The writers' buffers and order of insertion beside the shape's own.
  const uint64_t held = kChunkBytes + kLinkBufferBytes + spill_->BufferBytes() +
                        TreeShape::BitmapBytes(entries) + InsertionOrder::BitmapBytes(entries);
  const uint64_t usable = bulk::PlannableBytes(budget_);
  const uint64_t fits = usable > held ? (usable - held) / TreeShape::kBytesPerNode : 0;
  const uint64_t least = (uint64_t{nodes} + kMostReplays - 1) / kMostReplays;
  return static_cast<uint32_t>(std::clamp<uint64_t>(fits, std::max<uint64_t>(least, 1), nodes));
}

int32_t TreeBuild::Shape() {
  const uint32_t entries = Entries();
  const uint32_t nodes = 1 + groups_ - (zeroGroup_ >= 0 ? 1 : 0);
  // The root stands at its copy's entry (1), or between the keys below and
  // above the empty key.
  const uint64_t rootAt = RootCopied() ? 2 : 2 * uint64_t{belowZero_} + 1;
  shape_ = std::make_unique<TreeShape>(db_, entries, rootAt, RootCopied(), nodes,
                                       ShapeWindow(entries, nodes), numbering_);
  if (!shape_->Allocate()) return NoMemory();
  if (!shape_->Begin(0)) return DB_OK;  // aborted
  if (entries >= 2) {
    rebuild::Stage(db_, STAGE_SORTING_KEYS);
    if (!InsertPasses(true)) return DB_OK;  // aborted
  }
  shape_->Finish();
  return DB_OK;
}

// ---- Adding Links: the file ------------------------------------------------------

const uint8_t* TreeBuild::ImageOfEntry(uint32_t entry) const {
  const uint64_t item = items_[groupStart_[GroupOfEntry(entry)]];
  return images_.get() + (ItemRecord(item) - 1) * static_cast<size_t>(keySize_);
}

// The key of the node of entry (0: the root).
bool TreeBuild::NodeKey(uint32_t entry, uint8_t* key) {
  std::memset(key, 0, static_cast<size_t>(keySize_));
  if (entry == 0) return true;
  if (spill_) {
    const uint8_t* stored = nullptr;
    if (!spill_->GroupKey(GroupOfEntry(entry), &stored)) return false;
    std::memcpy(key, stored, static_cast<size_t>(keySize_));
    return true;
  }
  const uint64_t item = items_[groupStart_[GroupOfEntry(entry)]];
  const uint8_t* value = scratch_.get();
  if (images_) {
    value = ImageOfEntry(entry);
  } else {
    order_.Image(ItemWord(item), scratch_.get());
  }
  if (keyCopy_ > 0) std::memcpy(key, value, keyCopy_);
  return true;
}

// Where the records of group g begin among the sorted ones, and how many.
bool TreeBuild::GroupRecords(uint32_t g, uint32_t* start, uint32_t* length) {
  if (spill_) return spill_->Group(g, start, length);
  *start = groupStart_[g];
  *length = groupStart_[g + 1] - groupStart_[g];
  return true;
}

// The records of the node of entry, in order: the group of its key (for the
// root, entry 0, the empty key's, if any). False when they cannot be read.
bool TreeBuild::NodeRecords(uint32_t entry, uint32_t* start, uint32_t* length) {
  *start = 0;
  *length = 0;
  if (entry != 0) return GroupRecords(GroupOfEntry(entry), start, length);
  return zeroGroup_ < 0 || GroupRecords(static_cast<uint32_t>(zeroGroup_), start, length);
}

// The sorted record at index.
bool TreeBuild::SortedRecord(uint64_t index, uint32_t* record) {
  if (spill_) return spill_->Record(index, record);
  *record = ItemRecord(items_[index]);
  return true;
}

// The nodes in node order, and behind them every node's chain in the same
// order, each in consecutive slots: written side by side, in one walk.
bool TreeBuild::WriteNodesAndLinks(bulk::FileWriter* nodes, bulk::FileWriter* links) {
  const uint32_t count = shape_->Nodes();
  ScaledProgress progress(db_, TREE_PROGRESS_LINKING, count);
  InsertionOrder order(Entries(), RootCopied());
  // Only images in memory are worth fetching early.
  InsertionOrder ahead(images_ ? Entries() : 0, RootCopied());
  if (!order.Allocate() || !ahead.Allocate()) return false;
  for (uint32_t k = 0; k < kPrefetchAhead; ++k) ahead.Next();
  for (uint32_t id = 0; id < count; ++id) {
    if (id % kAbortCheckItems == 0 && !Active(db_)) return false;
    progress.At(id);
    // The links of the next window of nodes: another replay.
    if (id >= shape_->End()) {
      if (!shape_->Begin(id) || !InsertPasses(false) || !shape_->Finish()) return false;
    }
    const uint32_t entry = id == 0 ? 0 : order.Next();
    // The images lie in record order, the nodes go in another: ask for the
    // image of a later node early, so that its fetch overlaps this work.
    const uint32_t later = id == 0 ? 0 : ahead.Next();
    if (images_ && later != 0) {
      const uint8_t* image = ImageOfEntry(later);
      __builtin_prefetch(image);
      __builtin_prefetch(image + keySize_ - 1);
    }
    uint8_t* node = nodes->Reserve(nodeSize_);
    uint32_t from = 0;
    uint32_t records = 0;
    if (node == nullptr || !NodeKey(entry, node) || !NodeRecords(entry, &from, &records)) {
      return false;
    }
    // The root's chain begins with its emptied link.
    const uint64_t length = uint64_t{records} + (id == 0 ? 1 : 0);
    const uint64_t chain = links->Offset();
    EncodeTreeNode(TreeNode{static_cast<uint32_t>(shape_->Left(id) * nodeSize_),
                            static_cast<uint32_t>(shape_->Right(id) * nodeSize_),
                            static_cast<uint32_t>(shape_->Parent(id) * nodeSize_),
                            static_cast<uint32_t>(chain),
                            static_cast<uint32_t>(chain + (length - 1) * TREE_LINK_SIZE)},
                   node + keySize_);
    uint64_t k = 0;
    for (uint64_t i = 0; i < length; ++i) {
      const uint64_t at = chain + i * TREE_LINK_SIZE;
      uint8_t* link = links->Reserve(TREE_LINK_SIZE);
      if (link == nullptr) return false;
      uint32_t record = 0;
      if ((id != 0 || i != 0) && !SortedRecord(from + k++, &record)) return false;
      EncodeTreeLink(TreeLink{i == 0 ? 0 : static_cast<uint32_t>(at - TREE_LINK_SIZE),
                              i + 1 == length ? 0 : static_cast<uint32_t>(at + TREE_LINK_SIZE),
                              record},
                     link);
    }
  }
  return true;
}

int32_t TreeBuild::Write() {
  rebuild::Stage(db_, STAGE_ADDING_LINKS);
  const uint64_t linkBase = shape_->Nodes() * nodeSize_;
  const uint64_t total = linkBase + (filed_ + 1) * TREE_LINK_SIZE;
  uint8_t* buffer = chunks_->Buffer();
  size_t capacity = chunks_->BufferSize();
  std::unique_ptr<uint8_t[]> own;
  if (capacity < nodeSize_) {
    own = NewArray<uint8_t>(nodeSize_);
    buffer = own.get();
    capacity = nodeSize_;
  }
  std::unique_ptr<uint8_t[]> linkBuffer = NewArray<uint8_t>(kLinkBufferBytes);
  if (buffer == nullptr || !linkBuffer) return NoMemory();
  bulk::FileWriter nodes(field_->KeyFile.get(), buffer, capacity);
  bulk::FileWriter links(field_->KeyFile.get(), linkBuffer.get(), kLinkBufferBytes);
  const bool ok = field_->KeyFile->SetSize(static_cast<uint32_t>(total)) == DB_OK &&
                  links.MoveTo(linkBase) && WriteNodesAndLinks(&nodes, &links) &&
                  nodes.Flush() && links.Flush();
  rebuild::Position(db_, TREE_PROGRESS_RANGE);
  if (ok || !Active(db_)) return DB_OK;
  FailStage(db_);
  return DB_WRITE_ERROR;
}

// ---- The stage ---------------------------------------------------------------------

// The stepwise stages' result, for keys no sort can order, computed in
// memory from the images of the scan (Bulkstepwise.h).
int32_t TreeBuild::Stepwise() {
  if (spill_) {
    // The sort went past the budget, which the images and the tree in
    // memory may still fit: then the record file is read again into memory.
    spill_.reset();
    const uint64_t records = slots_ > 1 ? slots_ - 1 : 0;
    if (records * (static_cast<uint64_t>(keySize_) + kStepwiseBytesPerRecord) <= budget_) {
      items_ = NewArray<uint64_t>(records);
      images_ = NewArray<uint8_t>(records * static_cast<size_t>(keySize_));
      chunks_ = std::make_unique<bulk::RecordChunks>(db_, 1, slots_);
      if (!items_ || !images_ || !chunks_->Allocate()) return NoMemory();
      filed_ = skipped_ = 0;
      seenLive_ = firstFiled_ = false;
      // The positions of "Creating Tree" are all sent: none again.
      const int32_t result = chunks_->ScanAll(
          field_, [this](uint32_t first, uint32_t count, const uint8_t* slots) {
            return ScanChunk(first, count, slots);
          });
      if (result != DB_OK || !Active(db_)) return result;
      return Stepwise();
    }
    // Else the stepwise stages themselves, through the key file.
    uint32_t nodeCount = 0;
    const int32_t result = CreateTree(db_, field_, &nodeCount);
    if (Active(db_)) ReorganiseTree(db_, field_, nodeCount);
    return result;
  }
  uint8_t* buffer = chunks_->Buffer();
  size_t capacity = chunks_->BufferSize();
  std::unique_ptr<uint8_t[]> own;
  if (capacity < nodeSize_) {
    own = NewArray<uint8_t>(nodeSize_);
    if (!own) return NoMemory();
    buffer = own.get();
    capacity = nodeSize_;
  }
  const bulk::StepwiseInput input{images_.get(), items_.get(), filed_, skipped_, firstFiled_};
  return bulk::BuildStepwiseInMemory(db_, field_, input, buffer, capacity);
}

int32_t TreeBuild::Run() {
  if (db_->RecordSlots(&slots_) != DB_OK) {
    FailStage(db_, ERROR_READING_RECORDS);
    return DB_READ_ERROR;
  }
  rebuild::Stage(db_, STAGE_CREATING_TREE);
  rebuild::Range(db_, TREE_PROGRESS_RANGE);
  int32_t result = Scan();
  if (result != DB_OK || !Active(db_)) return result;
  if (packedUndated_ && packedDayZero_) return Stepwise();
  result = Order();
  if (result != DB_OK || !Active(db_)) return result;
  // The tree would pass the largest offset: refused before it is written.
  const uint64_t nodes = 1 + groups_ - (zeroGroup_ >= 0 ? 1 : 0);
  if (!FitsInFile(nodes * nodeSize_, (filed_ + 1) * TREE_LINK_SIZE)) {
    db_->FullFile = field_->KeyFile->Name();
    FailStage(db_, ERROR_ENTERING_KEY + StatusMessage(DB_FILE_FULL_STATUS) + "] " +
                       FileFullMessage(db_->FullFile));
    return DB_NOT_KEY_FIELD;
  }
  result = Shape();
  if (result != DB_OK || !Active(db_)) return result;
  return Write();
}

}  // namespace

int32_t BulkBuildTree(TztDatabase* db, TztDatabaseField* field, uint64_t memoryBudget) {
  if (!field->KeyFile || db->FieldCount < 1) {
    FailStage(db, ERROR_ENTERING_KEY + StatusMessage(DB_NOT_OPEN) + "]");
    return DB_NOT_KEY_FIELD;
  }
  try {
    TreeBuild build(db, field, memoryBudget);
    return build.Run();
  } catch (const std::bad_alloc&) {
    FailStage(db);
    return DB_NO_MEMORY;
  }
}

}  // namespace zt
