// The bulk hash stage and delete-list rebuild (Rebuildbulk.h).
//
// The stepwise hash stage appends one entry per filed record, in record
// order, each behind the tail of its bucket's chain. So entry e lies at
// table end + e x entry size, and a bucket's chain runs through its entries
// in record order: a stable sort of (bucket, entry) gives every chain's
// neighbours and every slot's head and tail, and the file is written in a
// few large writes. Only the slots that are used are written; the rest of
// the table is the zeros of the file's new length.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "rebuild/Bulkread.h"
#include "rebuild/Bulksort.h"
#include "core/Database.h"
#include "core/Dbmain.h"
#include "base/Dbstatus.h"
#include "core/Dbtypes.h"
#include "base/Endian.h"
#include "rebuild/Rebuild.h"
#include "rebuild/Rebuildbulk.h"
#include "rebuild/Rebuildreport.h"
#include "keys/Dbhash.h"

namespace zt {

namespace {

using bulk::ItemRecord;
using bulk::ItemWord;
using bulk::NewArray;
using rebuild::Active;
using rebuild::FailStage;
using rebuild::SampledProgress;

// Used slots closer than this to the last one written are joined to it
// with zeros, so that a dense table goes out in one write and a sparse one
// costs no more than its used slots.
constexpr uint64_t kBridgeBytes = 64;
// Entries ahead of the one being linked whose words are fetched early.
constexpr uint64_t kPrefetchAhead = 16;
// A table of at most this many buckets more than four per record is kept
// whole in memory (head and tail per bucket); a larger one is settled by a
// sort of the entries by bucket, in memory of the records' size.
constexpr uint64_t kDenseBuckets = 65536;
constexpr uint64_t kDenseBucketsPerRecord = 4;

// Past the budget: the entries are written as the scan files them, and
// read back in blocks of at most this many bytes to link them. When the
// head and tail words of every bucket do not fit beside the other buffers,
// the buckets are linked in windows, each a pass forward and a pass back
// over the entries; smaller blocks then leave more room to the windows.
constexpr uint64_t kMaxLinkBlockBytes = uint64_t{64} << 20;
constexpr uint64_t kWindowedLinkBlockBytes = uint64_t{16} << 20;
constexpr size_t kStreamWriteBytes = size_t{1} << 20;
constexpr uint64_t kBucketStateBytes = 2 * sizeof(uint32_t);  // head and tail

class HashBuild {
 public:
  HashBuild(TztDatabase* db, TztDatabaseField* field, uint64_t budget)
      : db_(db), field_(field), budget_(std::max(budget, REBUILD_MEMORY_MIN)), image_(field, false), keySize_(std::max(field->KeySize, 0)),
        entrySize_(static_cast<uint64_t>(keySize_) + HASH_ENTRY_WORDS_SIZE),
        headerSize_(HashHeaderSize(field->Kind)),
        buckets_(static_cast<uint32_t>(HashSettleBucketCount(field->BucketCount))),
        tableEnd_(static_cast<uint64_t>(
            HashSlotOffset(headerSize_, static_cast<uint32_t>(field->BucketCount)))) {}

  int32_t Run();

 private:
  int32_t Scan();
  int32_t ScanChunk(uint32_t first, uint32_t count, const uint8_t* slots);
  int32_t Take(uint32_t record, const uint8_t* value);
  bool FitsInMemory(uint64_t records) const;
  int32_t TakeStreamed(uint32_t bucket, uint32_t record, const uint8_t* value);
  void PlanWindows();
  bool LinkStreamed();
  template <bool kBack>
  bool Sweep(uint8_t* block);
  void Chain(uint64_t entry, uint32_t bucket, uint32_t record);
  bool Link();
  bool LinkDense();
  bool InWindow(uint32_t bucket) const { return bucket - from_ < window_; }
  template <bool kBack>
  bool LinkEntry(uint64_t e, uint8_t* words);
  bool LinkSorted();
  bool Write();
  bool WriteTable(bulk::FileWriter* out);
  bool WriteDenseSlots(bulk::FileWriter* out, uint32_t end);
  bool WriteSortedTable(bulk::FileWriter* out);
  bool PutSlot(bulk::FileWriter* out, uint32_t bucket, uint64_t head, uint64_t tail);
  uint64_t EntryAt(uint64_t entry) const { return tableEnd_ + entry * entrySize_; }
  uint8_t* Entry(uint64_t entry) const { return entries_.get() + entry * entrySize_; }
  int32_t Fail(int32_t result) {
    FailStage(db_);
    return result;
  }

  TztDatabase* db_;
  TztDatabaseField* field_;
  uint64_t budget_;
  // Streamed: the entries go to the file as they are filed.
  std::unique_ptr<bulk::FileWriter> stream_;
  std::unique_ptr<uint8_t[]> streamBuffer_;
  std::unique_ptr<uint8_t[]> value_;  // the image being filed
  bulk::ValueImage image_;
  int32_t keySize_;
  uint64_t entrySize_;
  int32_t headerSize_;
  uint32_t buckets_;
  uint64_t tableEnd_;
  uint32_t slots_ = 0;
  std::unique_ptr<bulk::RecordChunks> chunks_;
  std::unique_ptr<SampledProgress> progress_;
  std::unique_ptr<uint8_t[]> entries_;  // the entries as the file holds them
  bool dense_ = false;
  // Dense and streamed: per bucket of the window [from_, from_ + window_)
  // its first and last entry + 1 (0: none).
  std::unique_ptr<uint32_t[]> head_, tail_;
  uint32_t from_ = 0;
  uint32_t window_ = buckets_;
  uint64_t perBlock_ = 1;  // entries per block of the streamed link
  // Sorted: (bucket, entry), then sorted.
  std::unique_ptr<uint64_t[]> items_;
  std::unique_ptr<uint64_t[]> tmp_;
  uint64_t filed_ = 0;
};

// Files record with the image value, as HashInsert would: an entry at the
// end, its chain words filled in later.
int32_t HashBuild::Take(uint32_t record, const uint8_t* value) {
  if ((field_->Kind & KEY_SKIP_NULL) && IsNullValue(value, field_->Type, keySize_)) return DB_OK;
  uint32_t bucket = 0;
  if (HashBucketOf(value, field_->Type, field_->Count, keySize_, buckets_, &bucket) != DB_OK) {
    return DB_NOT_KEY_FIELD;
  }
  if (stream_) return TakeStreamed(bucket, record, value);
  uint8_t* entry = Entry(filed_);
  if (keySize_ > 0 && entry != value) std::memcpy(entry, value, static_cast<size_t>(keySize_));
  Chain(filed_, bucket, record);
  ++filed_;
  return DB_OK;
}

// The entry written at once; its next word keeps the bucket until
// LinkStreamed replaces it. One of the first window goes behind its
// bucket's tail now, saving that window's pass forward.
int32_t HashBuild::TakeStreamed(uint32_t bucket, uint32_t record, const uint8_t* value) {
  // An entry past the largest offset: HashInsert would refuse it.
  if (EntryAt(filed_ + 1) > static_cast<uint64_t>(HASH_MAX_OFFSET)) return DB_NOT_KEY_FIELD;
  uint8_t* entry = stream_->Reserve(static_cast<size_t>(entrySize_));
  if (entry == nullptr) return DB_WRITE_ERROR;
  if (keySize_ > 0) std::memcpy(entry, value, static_cast<size_t>(keySize_));
  EncodeHashEntry(HashEntry{0, bucket, record}, entry + keySize_);
  LinkEntry<false>(filed_, entry + keySize_);
  ++filed_;
  return DB_OK;
}

bool HashBuild::FitsInMemory(uint64_t records) const {
  const uint64_t table = dense_ ? uint64_t{2} * sizeof(uint32_t) * buckets_
                                : uint64_t{2} * sizeof(uint64_t) * records;
  return (records + 1) * entrySize_ + table + kChunkBytes <= budget_;
}

// The link block and the window: every bucket when their words fit beside
// the stage's other buffers, else as many as the budget leaves them. Next
// words of linked windows are 0 or offsets past the table, never a bucket
// of a later window; a table shorter than its bucket count (damage) cannot
// tell them apart and keeps one window.
void HashBuild::PlanWindows() {
  const uint64_t others = kChunkBytes + kStreamWriteBytes + static_cast<uint64_t>(keySize_) + 1;
  uint64_t block = std::min(budget_ / 2, kMaxLinkBlockBytes);
  window_ = buckets_;
  if (others + block + kBucketStateBytes * buckets_ > budget_ && tableEnd_ >= buckets_) {
    block = std::min(block, kWindowedLinkBlockBytes);
    // A budget smaller than the fixed buffers still keeps a quarter for
    // the windows, so that their number stays bounded.
    const uint64_t usable = bulk::PlannableBytes(budget_);
    const uint64_t left = usable > others + block ? usable - others - block : 0;
    const uint64_t fit = std::max(left, budget_ / 4) / kBucketStateBytes;
    window_ = static_cast<uint32_t>(std::clamp<uint64_t>(fit, 1, buckets_));
  }
  perBlock_ = std::max<uint64_t>(1, block / entrySize_);
}

// Blocks of entries read, linked from the first on or from the last back,
// and written back when one of them was of the window.
template <bool kBack>
bool HashBuild::Sweep(uint8_t* block) {
  Tztdb* file = field_->KeyFile.get();
  for (uint64_t done = 0; done < filed_;) {
    if (!Active(db_)) return true;  // the caller sees it
    const uint64_t n = std::min(perBlock_, filed_ - done);
    const uint64_t first = kBack ? filed_ - done - n : done;
    const uint64_t bytes = n * entrySize_;
    if (file->ReadAt(block, static_cast<int32_t>(bytes), static_cast<int32_t>(EntryAt(first))) !=
        static_cast<int32_t>(bytes)) {
      return false;
    }
    bool changed = false;
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t at = kBack ? n - 1 - i : i;
      changed |= LinkEntry<kBack>(first + at, block + at * entrySize_ + keySize_);
    }
    if (changed && !bulk::WriteWhole(file, block, bytes, EntryAt(first))) return false;
    done += n;
  }
  return true;
}

// Window by window over the file: prev words and tails going forward (the
// first window's were filled in as the scan filed them), next words and
// heads going back, then the window's slots.
bool HashBuild::LinkStreamed() {
  std::unique_ptr<uint8_t[]> block = NewArray<uint8_t>(perBlock_ * entrySize_);
  if (!block) return false;
  bulk::FileWriter slots(field_->KeyFile.get(), chunks_->Buffer(), chunks_->BufferSize());
  for (uint64_t from = 0; from < buckets_; from += window_) {
    from_ = static_cast<uint32_t>(from);
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(from + window_, buckets_));
    if (from > 0) {
      std::memset(tail_.get(), 0, window_ * sizeof(uint32_t));
      if (!Sweep<false>(block.get())) return false;
    }
    std::memset(head_.get(), 0, window_ * sizeof(uint32_t));
    if (!Sweep<true>(block.get())) return false;
    if (!Active(db_)) return true;
    if (!WriteDenseSlots(&slots, end)) return false;
  }
  return slots.Flush();
}

// The entry's words. Dense: the entry goes behind its bucket's tail; its
// next word keeps the bucket until LinkDense replaces it. Sorted: the pair
// for the sort; LinkSorted fills in both neighbours.
void HashBuild::Chain(uint64_t entry, uint32_t bucket, uint32_t record) {
  uint8_t* words = Entry(entry) + keySize_;
  if (!dense_) {
    items_[entry] = bulk::MakeItem(bucket, static_cast<uint32_t>(entry));
    EncodeHashEntry(HashEntry{0, 0, record}, words);
    return;
  }
  EncodeHashEntry(HashEntry{0, bucket, record}, words);
  LinkEntry<false>(entry, words);
}

int32_t HashBuild::ScanChunk(uint32_t first, uint32_t count, const uint8_t* slots) {
  const size_t size = static_cast<size_t>(db_->RecordSize);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t record = first + i;
    // The image goes straight to where the record's entry would go.
    uint8_t* value = stream_ ? value_.get() : Entry(filed_);
    bool deleted = false;
    if (slots != nullptr) {
      const uint8_t* slot = slots + i * size;
      image_.Make(slot + field_->RecordOffset, value);
      deleted = db_->IsDeletedImage(slot);
    } else {
      if (!rebuild::ReadKeyAndStatus(db_, field_, record, &deleted)) return DB_READ_ERROR;
      image_.Make(db_->RecordBuffer.get() + field_->RecordOffset, value);
    }
    progress_->Through(record);
    if (deleted) continue;
    const int32_t result = Take(record, value);
    if (result != DB_OK) {
      progress_->Last(record);
      return result;
    }
  }
  return DB_OK;
}

int32_t HashBuild::Scan() {
  const uint64_t records = slots_ > 1 ? slots_ - 1 : 0;
  chunks_ = std::make_unique<bulk::RecordChunks>(db_, 1, slots_);
  dense_ = buckets_ <= kDenseBucketsPerRecord * records + kDenseBuckets;
  if (!FitsInMemory(records)) {
    // Past the budget; a sparse table is linked as a dense one, its
    // windows passes over entries that are few beside its slots.
    dense_ = true;
    PlanWindows();
    streamBuffer_ = NewArray<uint8_t>(kStreamWriteBytes);
    value_ = NewArray<uint8_t>(static_cast<size_t>(keySize_) + 1);
    if (!streamBuffer_ || !value_) return DB_NO_MEMORY;
    stream_ = std::make_unique<bulk::FileWriter>(field_->KeyFile.get(), streamBuffer_.get(),
                                                 std::max<size_t>(kStreamWriteBytes, entrySize_));
    if (!stream_->MoveTo(tableEnd_)) return DB_WRITE_ERROR;
  } else {
    // One entry more than records: the last image is made before it is
    // known whether its record is filed.
    entries_ = NewArray<uint8_t>((records + 1) * entrySize_);
  }
  if (dense_) {
    head_ = NewArray<uint32_t>(window_);
    tail_ = NewArray<uint32_t>(window_);
    if (!head_ || !tail_) return DB_NO_MEMORY;
    std::memset(head_.get(), 0, window_ * sizeof(uint32_t));
    std::memset(tail_.get(), 0, window_ * sizeof(uint32_t));
  } else {
    items_ = NewArray<uint64_t>(records);
    if (!items_) return DB_NO_MEMORY;
  }
  if (!chunks_->Allocate() || !(entries_ || stream_)) return DB_NO_MEMORY;
  const int32_t result =
      chunks_->ScanAll(field_, [this](uint32_t first, uint32_t count, const uint8_t* slots) {
        return ScanChunk(first, count, slots);
      });
  if (result != DB_OK) return result;
  if (Active(db_) && slots_ > 1) progress_->Last(slots_ - 1);
  return DB_OK;
}

bool HashBuild::Link() {
  if (stream_) return stream_->Flush() && LinkStreamed();
  return dense_ ? LinkDense() : LinkSorted();
}

// From the last entry back: each entry's next is the entry of its bucket
// met just before.
bool HashBuild::LinkDense() {
  for (uint64_t e = filed_; e-- > 0;) {
    if (e % bulk::kAbortCheckItems == 0 && !Active(db_)) return true;  // the caller sees it
    LinkEntry<true>(e, Entry(e) + keySize_);
  }
  return true;
}

// Entry e, whose next word still holds its bucket. Met going forward: its
// prev becomes the bucket's tail so far, and it the tail. Met going back:
// its next becomes the entry of the bucket met just before, and it the
// head. False for an entry of another window.
template <bool kBack>
bool HashBuild::LinkEntry(uint64_t e, uint8_t* words) {
  HashEntry entry = DecodeHashEntry(words);
  if (!InWindow(entry.next)) return false;
  uint32_t& end = (kBack ? head_ : tail_)[entry.next - from_];
  (kBack ? entry.next : entry.prev) = end == 0 ? 0 : static_cast<uint32_t>(EntryAt(end - 1));
  EncodeHashEntry(entry, words);
  end = static_cast<uint32_t>(e + 1);
  return true;
}

// Chains each bucket's entries in entry order.
bool HashBuild::LinkSorted() {
  tmp_ = NewArray<uint64_t>(filed_);
  if (!tmp_) return false;
  // The items' words are the buckets, compared as plain unsigned numbers;
  // ties keep entry order. The bitmap of key starts goes unused.
  KeyOrder byWord(TYPE_LONG_RAW, 4);
  std::unique_ptr<uint64_t[]> starts = NewArray<uint64_t>((filed_ + 64) / 64);
  if (!starts) return false;
  std::memset(starts.get(), 0, (filed_ + 64) / 64 * sizeof(uint64_t));
  if (!bulk::OrderKeys(byWord, bulk::ImageStore{}, db_, items_.get(), tmp_.get(), filed_,
                       starts.get())) {
    return true;  // aborted; the caller sees it
  }
  for (uint64_t i = 0; i < filed_; ++i) {
    // Entries are met in bucket order: fetch a later one early.
    if (i + kPrefetchAhead < filed_) {
      __builtin_prefetch(Entry(ItemRecord(items_[i + kPrefetchAhead])) + keySize_, 1);
    }
    const uint64_t e = ItemRecord(items_[i]);
    const bool first = i == 0 || ItemWord(items_[i - 1]) != ItemWord(items_[i]);
    const bool last = i + 1 == filed_ || ItemWord(items_[i + 1]) != ItemWord(items_[i]);
    uint8_t* words = Entry(e) + keySize_;
    HashEntry entry = DecodeHashEntry(words);
    entry.prev = first ? 0 : static_cast<uint32_t>(EntryAt(ItemRecord(items_[i - 1])));
    entry.next = last ? 0 : static_cast<uint32_t>(EntryAt(ItemRecord(items_[i + 1])));
    EncodeHashEntry(entry, words);
  }
  return true;
}

bool HashBuild::PutSlot(bulk::FileWriter* out, uint32_t bucket, uint64_t head, uint64_t tail) {
  const uint64_t at = static_cast<uint64_t>(HashSlotOffset(headerSize_, bucket));
  const uint64_t gap = at - out->Offset();
  if (gap > kBridgeBytes) {
    if (!out->MoveTo(at)) return false;
  } else if (gap > 0) {
    uint8_t* zeros = out->Reserve(static_cast<size_t>(gap));
    if (zeros == nullptr) return false;
    std::memset(zeros, 0, static_cast<size_t>(gap));
  }
  uint8_t* slot = out->Reserve(HASH_SLOT_SIZE);
  if (slot == nullptr) return false;
  EncodeHashSlot(HashSlot{static_cast<uint32_t>(head), static_cast<uint32_t>(tail)}, slot);
  return true;
}

// The header, then the slots.
bool HashBuild::WriteTable(bulk::FileWriter* out) {
  uint8_t* header = out->Reserve(static_cast<size_t>(headerSize_));
  if (header == nullptr) return false;
  uint8_t count[HASH_WIDE_HEADER];
  EncodeHashHeader(static_cast<uint32_t>(field_->BucketCount), count);
  std::memcpy(header, count, static_cast<size_t>(headerSize_));
  // The streamed path wrote its slots window by window.
  if (stream_) return out->Flush();
  return (dense_ ? WriteDenseSlots(out, buckets_) : WriteSortedTable(out)) && out->Flush();
}

// The used slots of the window, up to bucket end.
bool HashBuild::WriteDenseSlots(bulk::FileWriter* out, uint32_t end) {
  for (uint32_t b = from_; b < end; ++b) {
    const uint32_t head = head_[b - from_];
    if (head == 0) continue;
    if (!PutSlot(out, b, EntryAt(head - 1), EntryAt(tail_[b - from_] - 1))) return false;
  }
  return true;
}

// The used slots, in ascending order, from the entries sorted by bucket.
bool HashBuild::WriteSortedTable(bulk::FileWriter* out) {
  for (uint64_t i = 0; i < filed_; ++i) {
    const uint32_t bucket = ItemWord(items_[i]);
    if (i > 0 && ItemWord(items_[i - 1]) == bucket) continue;
    uint64_t last = i;
    while (last + 1 < filed_ && ItemWord(items_[last + 1]) == bucket) ++last;
    if (!PutSlot(out, bucket, EntryAt(ItemRecord(items_[i])), EntryAt(ItemRecord(items_[last])))) {
      return false;
    }
  }
  return true;
}

bool HashBuild::Write() {
  const uint64_t total = EntryAt(filed_);
  bulk::FileWriter out(field_->KeyFile.get(), chunks_->Buffer(), chunks_->BufferSize());
  return field_->KeyFile->SetSize(static_cast<uint32_t>(total)) == DB_OK && WriteTable(&out) &&
         (stream_ || bulk::WriteWhole(field_->KeyFile.get(), entries_.get(),
                                      filed_ * entrySize_, tableEnd_));
}

int32_t HashBuild::Run() {
  // A table past the largest offset has slots no insertion can reach.
  if (tableEnd_ > static_cast<uint64_t>(HASH_MAX_OFFSET)) return Fail(DB_KEY_NODE_ERROR);
  if (db_->RecordSlots(&slots_) != DB_OK) return Fail(DB_READ_ERROR);
  rebuild::Stage(db_, STAGE_BUILDING_HASH);
  rebuild::Range(db_, slots_);
  progress_ = std::make_unique<SampledProgress>(db_, slots_);
  int32_t result = Scan();
  if (result != DB_OK) {
    Fail(result);
  } else if (Active(db_) && EntryAt(filed_) > static_cast<uint64_t>(HASH_MAX_OFFSET)) {
    // An entry would pass the largest offset: refused before it is written.
    db_->FullFile = field_->KeyFile->Name();
    FailStage(db_, ERROR_ENTERING_KEY + StatusMessage(DB_FILE_FULL_STATUS) + "] " +
                       FileFullMessage(db_->FullFile));
    result = DB_NOT_KEY_FIELD;
  } else if (Active(db_) && !Link()) {
    result = Fail(stream_ ? DB_WRITE_ERROR : DB_NO_MEMORY);
  } else if (Active(db_) && !Write()) {
    result = Fail(DB_WRITE_ERROR);
  }
  rebuild::Position(db_, slots_);
  return result;
}

// ---- Delete list ------------------------------------------------------------------

class DeleteListBuild {
 public:
  explicit DeleteListBuild(TztDatabase* db) : db_(db) {}
  // 0, or -3 when the list could not be cut or a write failed.
  int32_t Run();

 private:
  void Append(uint32_t record);
  void Flush();
  bool Deleted(uint32_t record, const uint8_t* slot) const;

  TztDatabase* db_;
  std::unique_ptr<uint8_t[]> list_;
  size_t used_ = 0;
  uint64_t offset_ = 0;
  bool rewrite_ = false;
  bool failed_ = false;  // a write lost its numbers
};

constexpr size_t kListBytes = size_t{1} << 16;

void DeleteListBuild::Flush() {
  if (used_ > 0 && rewrite_) {
    // A failed write loses its numbers; the pass goes on.
    if (bulk::WriteWhole(db_->DeleteListFile.get(), list_.get(), used_, offset_)) {
      offset_ += used_;
    } else {
      failed_ = true;
    }
  }
  used_ = 0;
}

void DeleteListBuild::Append(uint32_t record) {
  if (used_ + DELETE_ENTRY_SIZE > kListBytes) Flush();
  EncodeDeleteEntry(record, list_.get() + used_);
  used_ += DELETE_ENTRY_SIZE;
}

// The stepwise read of a record that another process locks: the record read
// in record order, around the locked byte.
bool DeleteListBuild::Deleted(uint32_t record, const uint8_t* slot) const {
  if (slot != nullptr) return db_->IsDeletedImage(slot);
  db_->SetCurrentRecord(static_cast<int32_t>(record));
  return db_->GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, GET_READ_LOCKED) == DB_RECORD_DELETED;
}

int32_t DeleteListBuild::Run() {
  rebuild::Stage(db_, STAGE_DELETE_LIST);
  // A list that cannot be cut stays as it was rather than mixing new
  // entries into old ones.
  rewrite_ = db_->DeleteListFile && db_->DeleteListFile->SetSize(0) == DB_OK;
  const int32_t count = db_->RecordCount();
  const uint32_t n = count < 0 ? 0 : static_cast<uint32_t>(count);
  rebuild::Range(db_, n);
  SampledProgress progress(db_, n);
  bulk::RecordChunks chunks(db_, 1, n + 1);
  list_ = NewArray<uint8_t>(kListBytes);
  const bool whole = bulk::FieldInsideRecord(db_, db_->StatusField());
  const bool allocated = chunks.Allocate() && list_;
  if (allocated) {
    uint32_t first = 0;
    const uint8_t* slots = nullptr;
    const size_t size = static_cast<size_t>(db_->RecordSize);
    while (uint32_t got = chunks.Next(&first, &slots)) {
      for (uint32_t i = 0; i < got; ++i) {
        const uint8_t* slot = whole && slots != nullptr ? slots + i * size : nullptr;
        if (Deleted(first + i, slot)) Append(first + i);
      }
      progress.Through(first + got - 1);
    }
    Flush();
  }
  progress.Last(n);
  rebuild::Position(db_, n);
  if (!allocated) return DB_NO_MEMORY;
  return !rewrite_ || failed_ ? DB_WRITE_ERROR : DB_OK;
}

}  // namespace

int32_t BulkBuildHashKey(TztDatabase* db, TztDatabaseField* field, uint64_t memoryBudget) {
  if (!field->KeyFile || db->FieldCount < 1) {
    FailStage(db);
    return DB_NOT_KEY_FIELD;
  }
  try {
    HashBuild build(db, field, memoryBudget);
    return build.Run();
  } catch (const std::bad_alloc&) {
    FailStage(db);
    return DB_NO_MEMORY;
  }
}

void BulkRebuildDeleteList(TztDatabase* db, std::string path) {
  // An open object belongs to its user; a list database has no delete list.
  if (db->IsOpen || db->FieldCount < 1 || db->Fields[0]->Type == TYPE_LINK) return;
  // A remote database's files are the server's to rebuild.
  if (db->Open(path, 0, 0) != DB_OK || db->IsRemote()) {
    db->Close();  // files opened before the failure
    return;
  }
  BulkWriteDeleteList(db);
  db->Close();
}

int32_t BulkWriteDeleteList(TztDatabase* db) {
  try {
    return DeleteListBuild(db).Run();
  } catch (const std::bad_alloc&) {
    return DB_NO_MEMORY;
  }
}

}  // namespace zt
