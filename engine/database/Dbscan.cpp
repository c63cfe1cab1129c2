#include "database/Dbscan.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "base/Dbstatus.h"
#include "core/Database.h"
#include "core/Db.h"
#include "core/Dbmain.h"
#include "core/Dbtypes.h"
#include "database/Dbchunks.h"
#include "keys/Treeformat.h"
#include "platform/Platform.h"

namespace zt {

namespace {

// Key order reads the slots of a window's records in file order: slots
// less than kGapBytes apart in one read (reading the gap costs less than
// another system call), at most kSpanBytes a read.
constexpr uint64_t kGapBytes = 8 << 10;
constexpr size_t kSpanBytes = 256 << 10;
// The first window's entries; each next one doubles up to the budget's, so
// that the first records come soon and a walk left early reads little.
constexpr size_t kFirstWindow = 4096;

// Bytes of one cached block, a power of two: a few hundred nodes of a short
// key, so that a walk over a rebuilt (ordered) tree reads the key file
// straight through in large reads. A slot or node that spans two blocks
// is read on its own.
constexpr uint32_t kBlockShift = 16;
constexpr uint32_t kBlockBytes = 1u << kBlockShift;

constexpr int32_t kRecordFlags = GET_DELETED | GET_READ_LOCKED;

int32_t Compare(const TztDatabaseField* f, const uint8_t* a, const uint8_t* b) {
  return CompareValues(a, b, f->Type, f->KeySize);
}

}  // namespace

// A direct-mapped cache of a file's blocks, each read in one attempt. A
// block that meets another handle's lock is not kept, so that the next
// look tries it again. The blocks share one array, sized by the file when
// first used and asked for huge pages: a walk in key order reaches its
// records all over the record file, and with small pages nearly every
// record would cost a miss of the address translation.
class TztRecordScan::BlockCache {
 public:
  enum Result { kHit, kPastEnd, kMiss };

  BlockCache(Tztdb* file, size_t budget)
      : file_(file), budgetBlocks_(std::max<size_t>(budget >> kBlockShift, 1)) {}

  // kHit with *bytes on count bytes at offset; kPastEnd when they do not lie
  // wholly inside the file; kMiss when no block holds them whole (a lock, a
  // block boundary, a failed read): the caller reads them itself.
  Result Get(uint64_t offset, uint32_t count, const uint8_t** bytes) {
    if (offset + count > size_ && !Resize(offset + count)) return kPastEnd;
    const uint64_t number = offset >> kBlockShift;
    const uint64_t within = offset & (kBlockBytes - 1);
    if (within + count > kBlockBytes || (blocks_.empty() && !Allocate())) return kMiss;
    const size_t slot = static_cast<size_t>(number & (blocks_.size() - 1));
    Block& block = blocks_[slot];
    if (block.number != number && !Load(&block, slot, number)) return kMiss;
    if (within + count > block.valid) return kMiss;
    *bytes = arena_.get() + (slot << kBlockShift) + within;
    return kHit;
  }

 private:
  struct Block {
    uint64_t number = UINT64_MAX;
    uint32_t valid = 0;
  };

  // Looks at the file's length again: it may have grown since.
  bool Resize(uint64_t end) {
    const int32_t size = file_->Size();
    if (size != -1) size_ = static_cast<uint32_t>(size);
    return end <= size_;
  }

  // As many blocks as the file has, at most the budget's, a power of two.
  bool Allocate() {
    const size_t want = std::min<size_t>(budgetBlocks_, (size_ >> kBlockShift) + 1);
    size_t n = 1;
    while (n * 2 <= want) n *= 2;
    if (n < want && n * 2 <= budgetBlocks_) n *= 2;
    const size_t bytes = n << kBlockShift;
    arena_.reset(new (std::nothrow) uint8_t[bytes]);
    if (!arena_) return false;
    platform::AdviseHugePages(arena_.get(), bytes);
    blocks_.resize(n);
    return true;
  }

  bool Load(Block* block, size_t slot, uint64_t number) {
    block->number = UINT64_MAX;
    const uint64_t offset = number << kBlockShift;
    const uint64_t want = std::min<uint64_t>(kBlockBytes, size_ - std::min(size_, offset));
    if (want == 0) return false;
    const int32_t got = ReadOnceAt(file_, offset, arena_.get() + (slot << kBlockShift),
                                   static_cast<int32_t>(want));
    if (got <= 0) return false;
    block->number = number;
    block->valid = static_cast<uint32_t>(got);
    return true;
  }

  Tztdb* file_;
  size_t budgetBlocks_;
  std::vector<Block> blocks_;
  std::unique_ptr<uint8_t[]> arena_;
  uint64_t size_ = 0;
};

std::unique_ptr<TztRecordScan> TztDatabase::Scan(int32_t index, bool reverse, int32_t flags) {
  return std::unique_ptr<TztRecordScan>(new (std::nothrow)
                                            TztRecordScan(this, index, reverse, flags));
}

TztRecordScan::TztRecordScan(TztDatabase* db, int32_t index, bool reverse, int32_t flags)
    : db_(db), index_(index), reverse_(reverse), flags_(flags) {
  if (!db->RecordFile || !db->RecordBuffer || !db->SavedRecord || db->FieldCount < 1 ||
      db->RecordSize <= 0 || db->IsRemote() || db->IsListDatabase() || db->Parent != nullptr ||
      (flags & ~kRecordFlags) != 0) {
    return;
  }
  for (int32_t i = 0; i < db->FieldCount; ++i) {
    const TztDatabaseField* f = db->Fields[i].get();
    // Reading a parent's record clears its bound children, which GetRecord does.
    if (f->ListChild != nullptr) return;
    if (f->RecordOffset < 0 || f->KeySize < 0 || f->RecordOffset + f->KeySize > db->RecordSize) {
      return;
    }
  }
  if (index == KEY_INDEX_RECORD_ORDER) {
    mode_ = Mode::kRecordOrder;
    return;
  }
  if (index < 0 || index >= db->FieldCount) return;
  TztDatabaseField* field = db->Fields[index].get();
  if (KeyKind(field->Kind) != KIND_TREE || !field->KeyFile || field->KeySize <= 0) return;
  field_ = field;
  mode_ = Mode::kTree;
}

TztRecordScan::~TztRecordScan() = default;

int32_t TztRecordScan::Next() {
  switch (mode_) {
    case Mode::kRecordOrder: return NextInRecordOrder();
    case Mode::kTree: return NextInTree();
    case Mode::kStepwise: break;
  }
  return NextStepwise();
}

int32_t TztRecordScan::NextStepwise() {
  const int32_t command =
      started_ ? (reverse_ ? KEY_PREVIOUS : KEY_NEXT) : (reverse_ ? KEY_LAST : KEY_FIRST);
  const int32_t status = db_->GetRecord(index_, command, flags_);
  if (status == DB_OK) started_ = true;
  return status;
}

void TztRecordScan::Take(uint32_t record, const uint8_t* slot) {
  if (slot != nullptr) {
    std::memcpy(db_->RecordBuffer.get(), slot, static_cast<size_t>(db_->RecordSize));
    db_->CurrentRecord = static_cast<int32_t>(record);
    db_->FieldsFromBuffer();
  }
  std::memcpy(db_->SavedRecord.get(), db_->RecordBuffer.get(),
              static_cast<size_t>(db_->RecordSize));
  db_->LastStatus = DB_OK;
}

// ---- Record order ------------------------------------------------------------------

bool TztRecordScan::LoadChunk() {
  if (!chunks_) {
    if (db_->RecordSlots(&slots_) != DB_OK) slots_ = 0;
    chunks_ = std::make_unique<RecordChunkReader>(db_, 1, reverse_ ? 1 : slots_);
    if (!chunks_->Allocate()) return false;
    at_ = reverse_ ? slots_ - std::min<uint32_t>(slots_, 1) : 1;
  }
  uint32_t first = 0;
  uint32_t count = 0;
  if (!reverse_) {
    count = chunks_->Next(&first, &chunk_);
    uint32_t slots = 0;
    // Records added while the walk ran are walked too, as a stepwise walk
    // that looks at the file's length on every move would.
    if (count == 0 && db_->RecordSlots(&slots) == DB_OK && slots > slots_) {
      chunks_->Restart(slots_, slots);
      slots_ = slots;
      count = chunks_->Next(&first, &chunk_);
    }
  } else {
    const uint32_t end = chunkCount_ == 0 ? slots_ : chunkFirst_;
    if (end > 1) {
      const uint32_t per = chunks_->PerChunk();
      chunks_->Restart(end - std::min(end - 1, per), end);
      count = chunks_->Next(&first, &chunk_);
    }
  }
  if (count == 0) return false;
  chunkFirst_ = first;
  chunkCount_ = count;
  at_ = reverse_ ? first + count - 1 : first;
  return true;
}

int32_t TztRecordScan::NextInRecordOrder() {
  const size_t size = static_cast<size_t>(db_->RecordSize);
  for (;;) {
    const bool inChunk = chunkCount_ > 0 && at_ >= chunkFirst_ && at_ < chunkFirst_ + chunkCount_;
    if (!inChunk && !LoadChunk()) {
      if (chunks_ && chunks_->Buffer() == nullptr) return DB_NO_MEMORY;
      return DB_END_OF_FILE;
    }
    const uint32_t record = at_;
    const uint8_t* slot = chunk_ != nullptr ? chunk_ + (record - chunkFirst_) * size : nullptr;
    if (slot == nullptr) {
      // The chunk met a lock: this record is read, and perhaps refused, alone.
      const int32_t status = db_->ReadRecord(record, static_cast<uint8_t>(flags_));
      if (status != DB_OK) return status;
    }
    const bool deleted =
        db_->IsDeletedImage(slot != nullptr ? slot : db_->RecordBuffer.get());
    if (reverse_) {
      --at_;
    } else {
      ++at_;
    }
    if (deleted && !(flags_ & GET_DELETED)) continue;
    Take(record, slot);
    started_ = true;
    return DB_OK;
  }
}

// ---- Key order ---------------------------------------------------------------------
//
// The moves below are those of the tree key's cursor (keys/Dbtree.cpp:
// EndNode, StepNode, StepLink, EndLink and the read loop of TreeRead), with
// the same checks and the same statuses, over blocks of the file instead of
// one read per node or link.

bool TztRecordScan::GuardStep(int64_t* steps, int64_t slotBytes, int64_t passes) {
  ++*steps;
  if (*steps <= keyFileBytes_ / slotBytes * passes + 1) return true;
  // The file may have grown since its length was taken.
  const int32_t size = field_->KeyFile->Size();
  keyFileBytes_ = size == -1 ? 0 : static_cast<int64_t>(static_cast<uint32_t>(size));
  return *steps <= keyFileBytes_ / slotBytes * passes + 1;
}

// The key of the node at offset into key, its five words into words. -2
// when it cannot be read whole, as every node read of a move reports.
int32_t TztRecordScan::ReadNode(uint32_t offset, uint8_t* key, uint32_t words[5]) {
  const int32_t nodeSize = TreeNodeSize(field_->KeySize);
  const uint8_t* bytes = nullptr;
  const BlockCache::Result got =
      keyBlocks_->Get(offset, static_cast<uint32_t>(nodeSize), &bytes);
  if (got == BlockCache::kPastEnd) return DB_READ_ERROR;
  std::vector<uint8_t> own;
  if (got == BlockCache::kMiss) {
    own.resize(static_cast<size_t>(nodeSize));
    if (field_->KeyFile->ReadAt(own.data(), nodeSize, static_cast<int32_t>(offset)) != nodeSize) {
      return DB_READ_ERROR;
    }
    bytes = own.data();
  }
  if (key != nullptr) std::memcpy(key, bytes, static_cast<size_t>(field_->KeySize));
  const TreeNode n = DecodeTreeNode(bytes + field_->KeySize);
  words[0] = n.left;
  words[1] = n.right;
  words[2] = n.parent;
  words[3] = n.head;
  words[4] = n.tail;
  return DB_OK;
}

// The link at offset: prev, next, record. -20 at offset 0 or past the end
// of the file, -2 for a read that stays short.
int32_t TztRecordScan::ReadLink(uint32_t offset, uint32_t link[3]) {
  if (offset == TREE_ROOT) return DB_KEY_LINK_ERROR;
  const uint8_t* bytes = nullptr;
  const BlockCache::Result got = keyBlocks_->Get(offset, TREE_LINK_SIZE, &bytes);
  if (got == BlockCache::kPastEnd) return DB_KEY_LINK_ERROR;
  uint8_t own[TREE_LINK_SIZE];
  if (got == BlockCache::kMiss) {
    if (field_->KeyFile->ReadAt(own, TREE_LINK_SIZE, static_cast<int32_t>(offset)) !=
        TREE_LINK_SIZE) {
      return DB_READ_ERROR;
    }
    bytes = own;
  }
  const TreeLink l = DecodeTreeLink(bytes);
  link[0] = l.prev;
  link[1] = l.next;
  link[2] = l.record;
  return DB_OK;
}

// The first (last) node of the tree; the walk enters its chain.
int32_t TztRecordScan::EndNode(Cursor& c) {
  const bool first = !reverse_;
  uint32_t pos = TREE_ROOT;
  uint32_t n[5];
  if (ReadNode(pos, probeKey_.data(), n) != DB_OK) return DB_READ_ERROR;
  int64_t steps = 0;
  for (uint32_t next = first ? n[0] : n[1]; next != 0; next = first ? n[0] : n[1]) {
    if (!GuardStep(&steps, TreeNodeSize(field_->KeySize), 1)) return DB_KEY_NODE_ERROR;
    pos = next;
    if (ReadNode(pos, probeKey_.data(), n) != DB_OK) return DB_READ_ERROR;
  }
  c.node = pos;
  c.key = probeKey_;
  c.link = n[3];
  c.chainSteps = 0;
  return DB_OK;
}

// The next (previous) node in key order, which must lie strictly beyond
// the one the walk leaves.
int32_t TztRecordScan::StepNode(Cursor& c) {
  const bool forward = !reverse_;
  uint32_t pos = c.node;
  uint32_t n[5];
  if (ReadNode(pos, c.key.data(), n) != DB_OK) return DB_READ_ERROR;
  const auto beyond = [&] {
    const int32_t order = Compare(field_, probeKey_.data(), c.key.data());
    return forward ? order > 0 : order < 0;
  };
  const auto enter = [&] {
    if (!beyond()) return DB_KEY_NODE_ERROR;
    c.node = pos;
    c.key = probeKey_;
    c.link = n[3];
    c.chainSteps = 0;
    return DB_OK;
  };
  const int64_t nodeSize = TreeNodeSize(field_->KeySize);
  int64_t steps = 0;
  const uint32_t down = forward ? n[1] : n[0];
  if (down != 0) {
    pos = down;
    if (ReadNode(pos, probeKey_.data(), n) != DB_OK) return DB_READ_ERROR;
    for (uint32_t next = forward ? n[0] : n[1]; next != 0; next = forward ? n[0] : n[1]) {
      if (!GuardStep(&steps, nodeSize, 1)) return DB_KEY_NODE_ERROR;
      pos = next;
      if (ReadNode(pos, probeKey_.data(), n) != DB_OK) return DB_READ_ERROR;
    }
    return enter();
  }
  // Climb while the key left lies beyond the ancestor's; a parent word of 0
  // is the root, and only the root ends the climb.
  int32_t order = 0;
  do {
    if (pos == TREE_ROOT) return DB_END_OF_FILE;
    if (!GuardStep(&steps, nodeSize, 1)) return DB_KEY_NODE_ERROR;
    pos = n[2];
    if (ReadNode(pos, probeKey_.data(), n) != DB_OK) return DB_READ_ERROR;
    order = Compare(field_, c.key.data(), probeKey_.data());
  } while (forward ? order > 0 : order < 0);
  return enter();
}

// One link along the chain in the walk's direction: -14 (-17 backward) at
// its end; -20 for a link that does not link back or a chain that runs on.
int32_t TztRecordScan::StepLink(Cursor& c, bool forward) {
  uint32_t l[3];
  if (ReadLink(c.link, l) != DB_OK) return DB_READ_ERROR;
  const uint32_t to = forward ? l[1] : l[0];
  if (to == 0) return forward ? DB_END_OF_FILE : DB_BEGIN_OF_FILE;
  const uint32_t from = c.link;
  if (to == from || !GuardStep(&c.chainSteps, TREE_LINK_SIZE, 1)) return DB_KEY_LINK_ERROR;
  c.link = to;
  const int32_t read = ReadLink(c.link, l);
  if (read != DB_OK) return read;
  return (forward ? l[0] : l[1]) == from ? DB_OK : DB_KEY_LINK_ERROR;
}

// Backward a chain is entered at its head and walked forward to its last
// link first, as the tree cursor's LastLink does.
int32_t TztRecordScan::LastLink(Cursor& c) {
  int64_t steps = 0;
  for (;;) {
    if (!GuardStep(&steps, TREE_LINK_SIZE, 1)) return DB_KEY_LINK_ERROR;
    const int32_t status = StepLink(c, true);
    if (status == DB_END_OF_FILE) return DB_OK;
    if (status != DB_OK) return status;
  }
}

// The move of one KEY_FIRST / KEY_LAST (first) or KEY_NEXT / KEY_PREVIOUS.
int32_t TztRecordScan::Move(Cursor& c, bool first) {
  if (first) {
    const int32_t status = EndNode(c);
    return status == DB_OK && reverse_ ? LastLink(c) : status;
  }
  if (c.link == 0) return DB_END_OF_FILE;
  int32_t status = StepLink(c, !reverse_);
  if (status != (reverse_ ? DB_BEGIN_OF_FILE : DB_END_OF_FILE)) return status;
  status = StepNode(c);
  return status == DB_OK && reverse_ ? LastLink(c) : status;
}

// ---- The window ------------------------------------------------------------------

// Arrays for as many entries as the budget holds, and no more than the key
// file has links.
bool TztRecordScan::AllocateWindow() {
  const size_t slot = static_cast<size_t>(db_->RecordSize);
  const size_t key = static_cast<size_t>(field_->KeySize);
  size_t entries = kScanCacheBytes / (slot + key + sizeof(Entry) + sizeof(uint64_t));
  const int32_t keyFile = field_->KeyFile->Size();
  if (keyFile != -1) {
    entries = std::min<size_t>(entries, static_cast<uint32_t>(keyFile) / TREE_LINK_SIZE + 1);
  }
  if (windowLimit_ != 0) entries = std::min<size_t>(entries, windowLimit_);
  entries = std::max<size_t>(entries, 1);
  spanBytes_ = std::max(kSpanBytes, slot);
  window_.reset(new (std::nothrow) Entry[entries]);
  byRecord_.reset(new (std::nothrow) uint64_t[entries]);
  windowKeys_.reset(new (std::nothrow) uint8_t[entries * key]);
  windowSlots_.reset(new (std::nothrow) uint8_t[entries * slot]);
  span_.reset(new (std::nothrow) uint8_t[spanBytes_]);
  if (!window_ || !byRecord_ || !windowKeys_ || !windowSlots_ || !span_) {
    window_.reset();
    return false;
  }
  // Slots are written all over the array, in file order.
  platform::AdviseHugePages(windowSlots_.get(), entries * slot);
  windowSize_ = entries;
  windowTarget_ = std::min(kFirstWindow, entries);
  return true;
}

// Moves the cursor over the next entries, up to a window of them, and reads
// their records. A failed move ends the window before it, the cursor left
// where it was; it is the result when the window is empty, so that the walk
// meets it after the entries before it, and meets it again when called again.
int32_t TztRecordScan::FillWindow() {
  const size_t keyBytes = static_cast<size_t>(field_->KeySize);
  windowCount_ = 0;
  windowAt_ = 0;
  uint32_t keys = 0;
  int32_t status = DB_OK;
  const size_t target = windowTarget_;
  windowTarget_ = std::min(windowTarget_ * 2, windowSize_);
  while (windowCount_ < target) {
    saved_ = cursor_;
    status = Move(cursor_, !cursor_.started);
    uint32_t l[3];
    if (status == DB_OK) status = ReadLink(cursor_.link, l);
    if (status != DB_OK) {
      std::swap(cursor_, saved_);
      break;
    }
    // A node is entered once in a walk: keys only grow (or shrink) along it.
    if (keys == 0 || !saved_.started || saved_.node != cursor_.node) {
      std::memcpy(windowKeys_.get() + keys * keyBytes, cursor_.key.data(), keyBytes);
      ++keys;
    }
    cursor_.started = true;
    window_[windowCount_++] = Entry{l[2], keys - 1, false};
  }
  if (windowCount_ == 0) return status;
  ReadWindow();
  return DB_OK;
}

// Reads the window's slots in file order into their places. A slot that a
// read does not hold whole (past the end of the file, another process's
// lock, a failed read) is left to Resolve, which reads it the stepwise way.
void TztRecordScan::ReadWindow() {
  const uint64_t slot = static_cast<uint64_t>(db_->RecordSize);
  // Record number and place in one word: plain numbers sort fast.
  for (size_t i = 0; i < windowCount_; ++i) byRecord_[i] = uint64_t{window_[i].record} << 32 | i;
  std::sort(byRecord_.get(), byRecord_.get() + windowCount_);
  const int32_t size = db_->RecordFile->Size();
  const uint64_t fileBytes = size == -1 ? 0 : static_cast<uint32_t>(size);
  const auto at = [&](size_t i) { return (byRecord_[i] >> 32) * slot; };
  const auto place = [&](size_t i) { return static_cast<uint32_t>(byRecord_[i]); };
  size_t i = 0;
  while (i < windowCount_ && at(i) == 0) ++i;  // emptied links
  while (i < windowCount_) {
    const uint64_t begin = at(i);
    if (begin + slot > fileBytes) break;  // so do the rest
    uint64_t end = begin + slot;
    size_t j = i + 1;
    for (; j < windowCount_; ++j) {
      const uint64_t next = at(j);
      if (next + slot > fileBytes || next > end + kGapBytes || next + slot - begin > spanBytes_) {
        break;
      }
      end = std::max(end, next + slot);
    }
    const int32_t got = ReadOnceAt(db_->RecordFile.get(), begin, span_.get(),
                                   static_cast<int32_t>(end - begin));
    for (; i < j; ++i) {
      const uint64_t within = at(i) - begin;
      if (got <= 0 || within + slot > static_cast<uint64_t>(got)) continue;
      std::memcpy(windowSlots_.get() + place(i) * slot, span_.get() + within, slot);
      window_[place(i)].held = true;
    }
  }
}

// Whether the record of entry e (the window's entry at), named by a link of
// the chain walked, still holds the node's key and is not deleted
// (TztDatabase::KeyEntryStands). *slot gets its slot image when the window
// read it; else a standing record is read into RecordBuffer by ReadRecord.
int32_t TztRecordScan::Resolve(const Entry& e, size_t at, bool* stands, const uint8_t** slot) {
  *stands = false;
  *slot = nullptr;
  if (e.record == 0) return DB_OK;  // an emptied link
  const uint8_t* key = windowKeys_.get() + size_t{e.key} * static_cast<size_t>(field_->KeySize);
  if (e.held) {
    *slot = windowSlots_.get() + at * static_cast<size_t>(db_->RecordSize);
    *stands = !db_->IsDeletedImage(*slot) &&
              Compare(field_, *slot + field_->RecordOffset, key) == 0;
    return DB_OK;
  }
  int32_t status = db_->KeyEntryStands(e.record, field_, key, stands);
  if (status == DB_OK && *stands) status = db_->ReadRecord(e.record, static_cast<uint8_t>(flags_));
  return status;
}

int32_t TztRecordScan::NextInTree() {
  if (!keyBlocks_) {
    keyBlocks_.reset(new (std::nothrow) BlockCache(field_->KeyFile.get(), kScanCacheBytes));
    if (!keyBlocks_) return DB_NO_MEMORY;
    cursor_.key.assign(static_cast<size_t>(field_->KeySize), 0);
    probeKey_.assign(static_cast<size_t>(field_->KeySize), 0);
  }
  if (!window_ && !AllocateWindow()) return DB_NO_MEMORY;
  // Entries that do not stand are passed over; a sound file has each once.
  int64_t passes = 0;
  for (;;) {
    if (windowAt_ == windowCount_) {
      const int32_t status = FillWindow();
      if (status != DB_OK) return status;
    }
    if (!GuardStep(&passes, TREE_LINK_SIZE, 2)) return DB_KEY_LINK_ERROR;
    const Entry& e = window_[windowAt_];
    bool stands = false;
    const uint8_t* slot = nullptr;
    // A failed entry is not passed: the next call tries it again.
    const int32_t status = Resolve(e, windowAt_, &stands, &slot);
    if (status != DB_OK) return status;
    ++windowAt_;
    if (!stands) continue;
    Take(e.record, slot);
    started_ = true;
    return DB_OK;
  }
}

}  // namespace zt
