// The index check (Verify.h): one pass over the record file gathers each
// record's deleted mark and the value of every key checked; then each key
// file is read whole and walked, every walk marking what it has seen so that
// no offset is followed twice.
#include "rebuild/Verify.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/Dbstatus.h"
#include "base/Endian.h"
#include "core/Database.h"
#include "core/Dbmain.h"
#include "core/Dbtypes.h"
#include "core/Formatfile.h"
#include "core/Keyorder.h"
#include "keys/Dbhash.h"
#include "keys/Dblist.h"
#include "keys/Hashformat.h"
#include "keys/Treeformat.h"
#include "rebuild/Bulkread.h"
#include "rebuild/Rebuildreport.h"

namespace zt {

namespace {

using bulk::NewArray;
using rebuild::Active;

// One read moves at most this much.
constexpr uint64_t kReadPiece = uint64_t{1} << 26;
// Filings of one record counted up to here.
constexpr uint8_t kFiledMany = 255;

std::string Num(uint64_t n) { return std::to_string(n); }

// ---- Whole files ------------------------------------------------------------------

struct Bytes {
  std::unique_ptr<uint8_t[]> data;
  uint64_t size = 0;
  const uint8_t* at(uint64_t offset) const { return data.get() + offset; }
};

// The whole of an open file. 0, -2 or -24.
int32_t ReadWhole(Tztdb* file, Bytes* out) {
  const int32_t size = file == nullptr ? -1 : file->Size();
  if (size == -1) return DB_READ_ERROR;  // lengths are unsigned: past 2 GiB they read negative
  out->size = static_cast<uint32_t>(size);
  out->data = NewArray<uint8_t>(out->size);
  if (!out->data) return DB_NO_MEMORY;
  for (uint64_t done = 0; done < out->size;) {
    const uint64_t n = std::min(out->size - done, kReadPiece);
    if (file->ReadAt(out->data.get() + done, static_cast<int32_t>(n), static_cast<int32_t>(done)) !=
        static_cast<int32_t>(n)) {
      return DB_READ_ERROR;
    }
    done += n;
  }
  return DB_OK;
}

// One bit per offset of a file: set once an offset has been walked through.
class Seen {
 public:
  bool Allocate(uint64_t size) {
    words_ = size / 64 + 1;
    bits_ = NewArray<uint64_t>(words_);
    if (bits_) std::memset(bits_.get(), 0, words_ * sizeof(uint64_t));
    return bits_ != nullptr;
  }
  // Marks offset; false when it was marked before.
  bool Mark(uint64_t offset) {
    uint64_t& word = bits_[offset / 64];
    const uint64_t bit = uint64_t{1} << (offset % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  }
  bool Marked(uint64_t offset) const { return (bits_[offset / 64] >> (offset % 64)) & 1; }

 private:
  uint64_t words_ = 0;
  std::unique_ptr<uint64_t[]> bits_;
};

// ---- The report -------------------------------------------------------------------

class Faults {
 public:
  Faults(VerifyReport* report, uint32_t max) : report_(report), max_(max) {}
  void Add(VerifyFault fault) {
    ++report_->faultCount;
    switch (fault.area) {
      case VerifyArea::kFormat:
        report_->formatFaulty = true;
        break;
      case VerifyArea::kDeleteList:
        report_->deleteListFaulty = true;
        break;
      case VerifyArea::kKey:
        if (std::find(report_->faultyKeys.begin(), report_->faultyKeys.end(), fault.field) ==
            report_->faultyKeys.end()) {
          report_->faultyKeys.push_back(fault.field);
        }
        break;
    }
    if (max_ == 0 || report_->faults.size() < max_) report_->faults.push_back(std::move(fault));
  }

 private:
  VerifyReport* report_;
  uint32_t max_;
};

// ---- The record file --------------------------------------------------------------

// The value of one field for every record, as the key code compares it.
struct Column {
  const TztDatabaseField* field = nullptr;
  int32_t size = 0;
  bool raw = false;  // the stored bytes (an anchor), not the value image
  std::unique_ptr<bulk::ValueImage> image;
  std::unique_ptr<uint8_t[]> values;
  const uint8_t* Of(uint32_t record) const {
    return values.get() + uint64_t{record} * static_cast<uint64_t>(size);
  }
  void Take(uint32_t record, const uint8_t* slot) {
    uint8_t* out = values.get() + uint64_t{record} * static_cast<uint64_t>(size);
    if (raw) {
      std::memcpy(out, slot + field->RecordOffset, static_cast<size_t>(size));
    } else {
      image->Make(slot + field->RecordOffset, out);
    }
  }
};

struct Records {
  uint32_t slots = 0;  // slot 0 included
  std::unique_ptr<uint8_t[]> deleted;
  std::vector<Column> columns;
  bool IsDeleted(uint32_t r) const { return deleted[r] != 0; }
  bool Inside(uint32_t r) const { return r >= 1 && r < slots; }
  const Column* ColumnOf(const TztDatabaseField* f) const {
    for (const Column& c : columns) {
      if (c.field == f) return &c;
    }
    return nullptr;
  }
};

int32_t AddColumn(const TztDatabaseField* field, bool raw, uint32_t slots, Records* records) {
  Column column;
  column.field = field;
  column.raw = raw;
  if (raw) {
    column.size = field->KeySize;
  } else {
    column.image.reset(new (std::nothrow) bulk::ValueImage(field, true));
    if (!column.image) return DB_NO_MEMORY;
    column.size = column.image->Size();
  }
  column.values = NewArray<uint8_t>(uint64_t{slots} * static_cast<uint64_t>(column.size));
  if (!column.values) return DB_NO_MEMORY;
  records->columns.push_back(std::move(column));
  return DB_OK;
}

// One slot read through the record buffer, field by field (a chunk that
// met another process's record lock).
int32_t ReadSlotFields(TztDatabase* db, uint32_t r, Records* records) {
  int32_t result = db->ReadField(r, db->StatusField());
  for (const Column& c : records->columns) {
    if (result == DB_OK) result = db->ReadField(r, c.field);
  }
  return result == DB_OK ? DB_OK : DB_READ_ERROR;
}

// Every slot's deleted mark and the columns' values, in one pass.
int32_t ScanRecords(TztDatabase* db, Records* records) {
  bulk::RecordChunks chunks(db, 1, records->slots);
  if (!chunks.Allocate()) return DB_NO_MEMORY;
  const size_t slotSize = static_cast<size_t>(db->RecordSize);
  return chunks.ScanAll(
      db->StatusField(), [&](uint32_t first, uint32_t count, const uint8_t* slots) {
        for (uint32_t i = 0; i < count; ++i) {
          const uint32_t r = first + i;
          const uint8_t* slot = slots != nullptr ? slots + i * slotSize : db->RecordBuffer.get();
          if (slots == nullptr) {
            const int32_t read = ReadSlotFields(db, r, records);
            if (read != DB_OK) return read;
          }
          records->deleted[r] = db->IsDeletedImage(slot) ? 1 : 0;
          for (Column& c : records->columns) c.Take(r, slot);
        }
        return static_cast<int32_t>(DB_OK);
      });
}

// ---- Filing rules shared by tree and hash keys -----------------------------------

// What a key's entries must add up to: every live record filed once under
// its own value (none under an empty value when the key skips them), no
// entry naming a deleted record or one past the end.
class Filing {
 public:
  Filing(const Records& records, const Column& column, int32_t index, std::string file,
         Faults* faults)
      : records_(records),
        column_(column),
        field_(*column.field),
        index_(index),
        file_(std::move(file)),
        faults_(faults) {}

  bool Allocate() {
    filed_ = NewArray<uint8_t>(records_.slots);
    if (filed_) std::memset(filed_.get(), 0, records_.slots);
    return filed_ != nullptr;
  }

  void Fault(int64_t offset, uint32_t record, std::string what, bool leftover = false) {
    faults_->Add({VerifyArea::kKey, index_, file_, offset, record, std::move(what), leftover});
  }

  // An entry for record r under key (KeySize bytes) whose record word is at
  // offset. True when it stands: a live record filed under its own value.
  bool Entry(const uint8_t* key, uint32_t r, int64_t offset) {
    if (r == 0) return false;
    if (!records_.Inside(r)) {
      Fault(offset, r,
            "entry names record " + Num(r) + ", past the end of the record file (" +
                Num(records_.slots > 0 ? records_.slots - 1 : 0) + " records)");
      return false;
    }
    if (records_.IsDeleted(r)) {
      Fault(offset, r,
            "entry names deleted record " + Num(r) +
                " (left by a stopped writer or a cut delete; searches pass over it, a rebuild "
                "drops it)",
            true);
      return false;
    }
    const uint8_t* value = column_.Of(r);
    // Equal bytes are equal values; only the rest needs the key order.
    if (std::memcmp(key, value, static_cast<size_t>(column_.size)) != 0 &&
        CompareValues(key, value, field_.Type, field_.KeySize) != 0) {
      Fault(offset, r, "record " + Num(r) + " is filed under a value it does not hold");
      return false;
    }
    if (Skipped(value)) {
      Fault(offset, r, "record " + Num(r) + " is filed under an empty value, which this key skips");
      return false;
    }
    if (filed_[r] < kFiledMany) ++filed_[r];
    if (filed_[r] == 2) Fault(offset, r, "record " + Num(r) + " is filed twice under its value");
    return true;
  }

  // After every entry: the live records never filed.
  void Missing() {
    for (uint32_t r = 1; r < records_.slots; ++r) {
      if (filed_[r] == 0 && !records_.IsDeleted(r) && !Skipped(column_.Of(r))) {
        Fault(-1, r, "live record " + Num(r) + " is missing from the key");
      }
    }
  }

  bool Unique() const { return (field_.Kind & KEY_UNIQUE) != 0; }
  const TztDatabaseField& field() const { return field_; }

 private:
  bool Skipped(const uint8_t* value) const {
    return (field_.Kind & KEY_SKIP_NULL) && IsNullValue(value, field_.Type, field_.KeySize);
  }

  const Records& records_;
  const Column& column_;
  const TztDatabaseField& field_;
  int32_t index_;
  std::string file_;
  Faults* faults_;
  std::unique_ptr<uint8_t[]> filed_;
};

// ---- Tree keys --------------------------------------------------------------------

class TreeCheck {
 public:
  TreeCheck(const Bytes& file, Filing* filing, KeyFigures* figures)
      : file_(file),
        filing_(filing),
        figures_(figures),
        keySize_(filing->field().KeySize),
        nodeSize_(TreeNodeSize(filing->field().KeySize)) {}

  int32_t Run() {
    if (file_.size < static_cast<uint64_t>(nodeSize_)) {
      filing_->Fault(0, 0,
                     "the file (" + Num(file_.size) + " bytes) is shorter than its root node");
      filing_->Missing();
      return DB_OK;
    }
    if (!seen_.Allocate(file_.size)) return DB_NO_MEMORY;
    Walk();
    filing_->Missing();
    Figures();
    return DB_OK;
  }

 private:
  // A node on the way down, with the nearest ancestors that bound its key
  // from below and above (kNoBound: none).
  struct Step {
    uint32_t node;
    int64_t low;
    int64_t high;
    uint32_t depth;  // nodes from the root, both counted
  };
  static constexpr int64_t kNoBound = -1;

  TreeNode Words(uint32_t node) const { return DecodeTreeNode(file_.at(node) + keySize_); }
  const uint8_t* Key(int64_t node) const { return file_.at(static_cast<uint64_t>(node)); }
  int64_t WordAt(uint32_t node, int32_t word) const { return int64_t{node} + keySize_ + word; }

  int32_t Compare(int64_t a, int64_t b) const {
    return CompareValues(Key(a), Key(b), filing_->field().Type, keySize_);
  }

  // The child a word of parent names, checked; false when it cannot be
  // entered.
  bool Enter(uint32_t parent, int32_t word, uint32_t child, const Step& bounds) {
    if (child == 0) return false;
    const char* side = word == TREE_NODE_LEFT ? "left" : "right";
    if (uint64_t{child} + static_cast<uint64_t>(nodeSize_) > file_.size) {
      filing_->Fault(WordAt(parent, word), 0,
                     std::string(side) + " child word " + Num(child) + " points past the end");
      return false;
    }
    if (!seen_.Mark(child)) {
      filing_->Fault(WordAt(parent, word), 0,
                     std::string(side) + " child word " + Num(child) +
                         " names a node or link met before (a cycle or a shared node)");
      return false;
    }
    const uint32_t expected = parent == TREE_ROOT ? 0 : parent;
    const uint32_t stored = Words(child).parent;
    if (stored != expected) {
      filing_->Fault(WordAt(child, TREE_NODE_PARENT), 0,
                     "parent word " + Num(stored) + ", but the node hangs under node " +
                         Num(parent) + " (expected " + Num(expected) + ")");
    }
    if ((bounds.low != kNoBound && Compare(child, bounds.low) <= 0) ||
        (bounds.high != kNoBound && Compare(child, bounds.high) >= 0)) {
      const int64_t other =
          bounds.low != kNoBound && Compare(child, bounds.low) <= 0 ? bounds.low : bounds.high;
      filing_->Fault(child, 0,
                     "node out of order: its key does not lie " +
                         std::string(other == bounds.low ? "above" : "below") +
                         " the key of node " + Num(other) + " it hangs under");
    }
    return true;
  }

  // Down the tree without recursion: the stack holds the nodes whose right
  // subtrees are still to come. Each node is entered once (seen_), so the
  // walk ends on any file.
  void Walk() {
    seen_.Mark(TREE_ROOT);
    if (Words(TREE_ROOT).parent != 0) {
      filing_->Fault(WordAt(TREE_ROOT, TREE_NODE_PARENT), 0, "the root's parent word is not 0");
    }
    std::vector<Step> stack;
    Step at{TREE_ROOT, kNoBound, kNoBound, 1};
    bool have = true;
    while (have || !stack.empty()) {
      while (have) {
        stack.push_back(at);
        const TreeNode words = Words(at.node);
        const Step down{words.left, at.low, at.node, at.depth + 1};
        have = Enter(at.node, TREE_NODE_LEFT, words.left, down);
        if (have) at = down;
      }
      at = stack.back();
      stack.pop_back();
      const TreeNode words = Words(at.node);
      Chain(at.node, words);
      ++nodes_;
      depths_ += at.depth;
      figures_->height = std::max(figures_->height, at.depth);
      const Step down{words.right, at.node, at.high, at.depth + 1};
      have = Enter(at.node, TREE_NODE_RIGHT, words.right, down);
      if (have) at = down;
    }
  }

  // The chain of node: linked both ways, ending where tail says, each link
  // met once; and the records it files.
  void Chain(uint32_t node, const TreeNode& words) {
    if ((words.head == 0) != (words.tail == 0)) {
      filing_->Fault(WordAt(node, TREE_NODE_HEAD), 0,
                     "head word " + Num(words.head) + " and tail word " + Num(words.tail) +
                         " disagree about an empty chain");
    }
    uint32_t previous = 0;
    uint32_t standing = 0;
    uint64_t length = 0, filed = 0;
    bool whole = true;
    int64_t previousWord = WordAt(node, TREE_NODE_HEAD);
    for (uint32_t link = words.head; link != 0;) {
      if (uint64_t{link} + TREE_LINK_SIZE > file_.size) {
        filing_->Fault(previousWord, 0,
                       "link word " + Num(link) + " points past the end (chain cut)");
        whole = false;
        break;
      }
      if (!seen_.Mark(link)) {
        filing_->Fault(previousWord, 0,
                       "link word " + Num(link) +
                           " names a node or link met before (a cycle or a link in two chains)");
        whole = false;
        break;
      }
      const TreeLink l = DecodeTreeLink(file_.at(link));
      ++length;
      filed += l.record != 0 ? 1 : 0;
      if (l.prev != previous) {
        filing_->Fault(int64_t{link} + TREE_LINK_PREV, l.record,
                       "prev word " + Num(l.prev) + ", expected " + Num(previous));
      }
      if (filing_->Entry(Key(node), l.record, int64_t{link} + TREE_LINK_RECORD)) {
        if (++standing == 2 && filing_->Unique()) {
          filing_->Fault(int64_t{link} + TREE_LINK_RECORD, l.record,
                         "record " + Num(l.record) +
                             " holds a value that another record holds, "
                             "under a unique key (node " +
                             Num(node) + ")");
        }
      }
      previous = link;
      previousWord = int64_t{link} + TREE_LINK_NEXT;
      link = l.next;
    }
    if (whole && previous != words.tail) {
      filing_->Fault(WordAt(node, TREE_NODE_TAIL), 0,
                     "tail word " + Num(words.tail) + ", but the chain ends at " + Num(previous));
    }
    figures_->entries += filed;
    figures_->emptied += length - filed;
    figures_->longestChain = std::max(figures_->longestChain, length);
    if (filed > 0) {
      ++figures_->distinct;
      rootFiled_ = rootFiled_ || node == TREE_ROOT;
    }
  }

  // A rebuilt file holds the root, a node per value and a link per entry;
  // the root keeps an emptied link when it files nothing.
  void Figures() {
    figures_->fileSize = file_.size;
    figures_->meanDepth = nodes_ > 0 ? static_cast<double>(depths_) / nodes_ : 0;
    const uint64_t nodes = 1 + figures_->distinct - (rootFiled_ ? 1 : 0);
    const uint64_t links = figures_->entries + (rootFiled_ ? 0 : 1);
    const uint64_t compact = nodes * static_cast<uint64_t>(nodeSize_) + links * TREE_LINK_SIZE;
    figures_->reclaimable = file_.size > compact ? file_.size - compact : 0;
  }

  const Bytes& file_;
  Filing* filing_;
  KeyFigures* figures_;
  int32_t keySize_;
  int32_t nodeSize_;
  Seen seen_;
  uint64_t nodes_ = 0;   // nodes reached
  uint64_t depths_ = 0;  // the sum of their depths
  bool rootFiled_ = false;
};

// ---- Hash keys --------------------------------------------------------------------

// Two passes: the chains walked bucket by bucket, which notes each entry's
// bucket; then the entries in file order, which is record order in a file
// the engine wrote, for the filing rules, so that the records' data is read
// in order rather than at random.
class HashCheck {
 public:
  HashCheck(const Bytes& file, Filing* filing, KeyFigures* figures)
      : file_(file),
        filing_(filing),
        figures_(figures),
        field_(filing->field()),
        entrySize_(field_.KeySize + HASH_ENTRY_WORDS_SIZE),
        order_(field_.Type, field_.KeySize) {}

  int32_t Run() {
    const int32_t header = HashHeaderSize(field_.Kind);
    const uint32_t buckets = static_cast<uint32_t>(field_.BucketCount);
    if (file_.size < static_cast<uint64_t>(header)) {
      filing_->Fault(0, 0, "the file is shorter than its header");
      filing_->Missing();
      return DB_OK;
    }
    const int64_t stored = header == HASH_WIDE_HEADER ? static_cast<int32_t>(Load32(file_.at(0)))
                                                      : Load16(file_.at(0));
    if (stored != int64_t{buckets}) {
      filing_->Fault(
          HASH_HEADER_AT, 0,
          "the header holds " + std::to_string(stored) + " buckets, the key has " + Num(buckets));
    }
    tableEnd_ = static_cast<uint64_t>(header) + uint64_t{HASH_SLOT_SIZE} * buckets;
    if (buckets == 0 || tableEnd_ > file_.size) {
      filing_->Fault(header, 0, "the slot table of " + Num(buckets) + " buckets runs past the end");
      filing_->Missing();
      return DB_OK;
    }
    entries_ = (file_.size - tableEnd_) / static_cast<uint64_t>(entrySize_);
    home_ = NewArray<uint32_t>(entries_);
    if (!home_) return DB_NO_MEMORY;
    std::fill(home_.get(), home_.get() + entries_, kNoBucket);
    if (filing_->Unique() && !crowded_.Allocate(buckets)) return DB_NO_MEMORY;
    for (uint32_t i = 0; i < buckets; ++i) {
      Chain(i, static_cast<uint64_t>(header) + uint64_t{HASH_SLOT_SIZE} * i);
    }
    File(buckets);
    if (filing_->Unique()) Duplicates();
    filing_->Missing();
    Figures(buckets);
    return DB_OK;
  }

 private:
  static constexpr uint32_t kNoBucket = 0xffffffffu;

  uint64_t At(uint64_t index) const {
    return tableEnd_ + index * static_cast<uint64_t>(entrySize_);
  }
  HashEntry Words(uint64_t entry) const {
    return DecodeHashEntry(file_.at(entry) + field_.KeySize);
  }

  // Checks the entry a word names; false when it cannot be followed.
  bool Follow(uint32_t entry, int64_t word) {
    if (entry < tableEnd_) {
      filing_->Fault(word, 0, "entry word " + Num(entry) + " points into the header or slot table");
      return false;
    }
    if (uint64_t{entry} + static_cast<uint64_t>(entrySize_) > file_.size) {
      filing_->Fault(word, 0, "entry word " + Num(entry) + " points past the end (chain cut)");
      return false;
    }
    if ((entry - tableEnd_) % static_cast<uint64_t>(entrySize_) != 0) {
      filing_->Fault(word, 0, "entry word " + Num(entry) + " is not on an entry boundary");
      return false;
    }
    if (home_[(entry - tableEnd_) / static_cast<uint64_t>(entrySize_)] != kNoBucket) {
      filing_->Fault(word, 0,
                     "entry word " + Num(entry) +
                         " names an entry met before (a cycle or an entry in two chains)");
      return false;
    }
    return true;
  }

  // The first pass over one bucket: the chain's words, each entry met once.
  void Chain(uint32_t bucket, uint64_t slotAt) {
    const HashSlot slot = DecodeHashSlot(file_.at(slotAt));
    if ((slot.head == 0) != (slot.tail == 0)) {
      filing_->Fault(static_cast<int64_t>(slotAt), 0,
                     "bucket " + Num(bucket) + ": head " + Num(slot.head) + " and tail " +
                         Num(slot.tail) + " disagree about an empty chain");
    }
    uint32_t previous = 0;
    uint32_t filed = 0;
    uint64_t length = 0;
    bool whole = true;
    int64_t word = static_cast<int64_t>(slotAt) + HASH_SLOT_HEAD_AT;
    for (uint32_t entry = slot.head; entry != 0;) {
      if (!Follow(entry, word)) {
        whole = false;
        break;
      }
      home_[(entry - tableEnd_) / static_cast<uint64_t>(entrySize_)] = bucket;
      const HashEntry e = Words(entry);
      ++length;
      figures_->entries += e.record != 0 ? 1 : 0;
      figures_->emptied += e.record != 0 ? 0 : 1;
      // Only a chain of two entries or more can hold a value twice.
      if (e.record != 0 && ++filed == 2 && filing_->Unique()) crowded_.Mark(bucket);
      const int64_t words = int64_t{entry} + field_.KeySize;
      if (e.prev != previous) {
        filing_->Fault(words + HASH_ENTRY_PREV_AT, e.record,
                       "prev word " + Num(e.prev) + ", expected " + Num(previous));
      }
      previous = entry;
      word = words + HASH_ENTRY_NEXT_AT;
      entry = e.next;
    }
    figures_->longestChain = std::max(figures_->longestChain, length);
    figures_->emptyBuckets += length == 0 ? 1 : 0;
    if (whole && previous != slot.tail) {
      filing_->Fault(static_cast<int64_t>(slotAt) + HASH_SLOT_TAIL_AT, 0,
                     "bucket " + Num(bucket) + ": tail " + Num(slot.tail) +
                         ", but the chain ends at " + Num(previous));
    }
  }

  // A rebuilt file holds the table and an entry per filed record.
  void Figures(uint32_t buckets) {
    figures_->fileSize = file_.size;
    figures_->buckets = buckets;
    const uint64_t used = buckets - figures_->emptyBuckets;
    figures_->meanChain =
        used > 0 ? static_cast<double>(figures_->entries + figures_->emptied) / used : 0;
    const uint64_t compact = tableEnd_ + figures_->entries * static_cast<uint64_t>(entrySize_);
    figures_->reclaimable = file_.size > compact ? file_.size - compact : 0;
  }

  // The second pass: every entry a chain reached, in file order, in the
  // bucket its value hashes to and filed by the rules.
  void File(uint32_t buckets) {
    for (uint64_t i = 0; i < entries_; ++i) {
      const uint32_t bucket = home_[i];
      if (bucket == kNoBucket) continue;
      const uint64_t entry = At(i);
      const uint8_t* key = file_.at(entry);
      const uint32_t record = Words(entry).record;
      const int64_t recordWord =
          static_cast<int64_t>(entry) + field_.KeySize + HASH_ENTRY_RECORD_AT;
      if (record == 0) continue;
      uint32_t hashed = bucket;
      if (HashBucketOf(key, field_.Type, field_.Count, field_.KeySize, buckets, &hashed) == DB_OK &&
          hashed != bucket) {
        filing_->Fault(static_cast<int64_t>(entry), record,
                       "entry of record " + Num(record) + " is in bucket " + Num(bucket) +
                           ", its value hashes to bucket " + Num(hashed));
      } else if (filing_->Entry(key, record, recordWord) && filing_->Unique() &&
                 crowded_.Marked(bucket)) {
        standing_.push_back(uint64_t{bucket} << 32 | i);
      }
    }
  }

  // Two standing entries of one bucket with equal values: grouped by
  // bucket, then sorted by the word order, a total order even where
  // CompareValues is none.
  void Duplicates() {
    std::sort(standing_.begin(), standing_.end());
    auto key = [this](uint64_t item) { return file_.at(At(item & 0xffffffffu)); };
    for (size_t first = 0; first < standing_.size();) {
      size_t end = first + 1;
      while (end < standing_.size() && standing_[end] >> 32 == standing_[first] >> 32) ++end;
      if (end - first > 1) {
        std::stable_sort(
            standing_.begin() + static_cast<std::ptrdiff_t>(first),
            standing_.begin() + static_cast<std::ptrdiff_t>(end),
            [&](uint64_t a, uint64_t b) { return order_.Compare(key(a), key(b)) < 0; });
        for (size_t i = first + 1; i < end; ++i) {
          if (order_.Compare(key(standing_[i - 1]), key(standing_[i])) != 0) continue;
          const uint64_t entry = At(standing_[i] & 0xffffffffu);
          const uint32_t record = Words(entry).record;
          filing_->Fault(static_cast<int64_t>(entry), record,
                         "record " + Num(record) +
                             " holds a value that another record holds, "
                             "under a unique key");
        }
      }
      first = end;
    }
  }

  const Bytes& file_;
  Filing* filing_;
  KeyFigures* figures_;
  const TztDatabaseField& field_;
  int32_t entrySize_;
  KeyOrder order_;
  uint64_t tableEnd_ = 0;
  uint64_t entries_ = 0;
  std::unique_ptr<uint32_t[]> home_;  // each entry's bucket, kNoBucket until a chain reaches it
  std::vector<uint64_t> standing_;    // unique keys: bucket << 32 | entry index
  Seen crowded_;                      // unique keys: buckets of two filed entries or more
};

// ---- List keys --------------------------------------------------------------------

class ListCheck {
 public:
  ListCheck(TztDatabase* parent, const Records& records, const Column& anchors, int32_t index,
            Faults* faults)
      : parent_(parent), records_(records), anchors_(anchors), index_(index), faults_(faults) {}

  int32_t Run() {
    const std::string name = parent_->KeyFileName(anchors_.field);
    file_ = name + LIST_RECORD_FILE_EXTENSION;
    parentFile_ = parent_->Path + RECORD_FILE_EXTENSION;
    std::unique_ptr<TztDatabase> child(new (std::nothrow) TztDatabase);
    if (!child) return DB_NO_MEMORY;
    int32_t opened = child->OpenCatalogue(name);
    if (opened == DB_OK) opened = child->Open(name, 0, OPEN_READ_ONLY);
    if (opened == DB_OK &&
        (child->Fields[0]->Type != TYPE_LINK || child->Fields[0]->KeySize < LINK_SIZE)) {
      opened = DB_FORMAT_MISMATCH;
    }
    if (opened != DB_OK) {
      Fault(-1, 0,
            "the list database " + name + " cannot be opened (" + std::to_string(opened) + " " +
                StatusMessage(opened) + ")");
      child->Close();
      return DB_OK;
    }
    const int32_t result = Check(child.get());
    child->Close();
    return result;
  }

 private:
  enum : uint8_t { kNowhere = 0, kListed = 1, kFree = 2 };

  // A fault in the child's list file.
  void Fault(int64_t offset, uint32_t record, std::string what) {
    faults_->Add({VerifyArea::kKey, index_, file_, offset, record, std::move(what), false});
  }
  // A fault of an anchor, in the parent's record file.
  void AnchorFault(int64_t offset, uint32_t record, std::string what) {
    faults_->Add({VerifyArea::kKey, index_, parentFile_, offset, record, std::move(what), false});
  }
  // A fault of the word that led to an entry: an anchor's first-entry word,
  // or the next-entry word of the entry before.
  void WordFault(uint32_t previous, int64_t anchorAt, uint32_t record, std::string what) {
    if (previous == 0) {
      AnchorFault(anchorAt + ANCHOR_FIRST_ENTRY_AT, record, std::move(what));
    } else {
      Fault(LinkAt(previous, LINK_NEXT_ENTRY_AT), record, std::move(what));
    }
  }

  int64_t LinkAt(uint32_t entry, int32_t word) const { return int64_t{entry} * childSize_ + word; }

  int32_t Check(TztDatabase* child) {
    childSize_ = child->RecordSize;
    Records entries;
    if (child->RecordSlots(&entries.slots) != DB_OK) return DB_READ_ERROR;
    entries.deleted = NewArray<uint8_t>(entries.slots);
    member_ = NewArray<uint8_t>(entries.slots);
    if (!entries.deleted || !member_) return DB_NO_MEMORY;
    std::memset(member_.get(), kNowhere, entries.slots);
    int32_t result = AddColumn(child->Fields[0].get(), true, entries.slots, &entries);
    if (result != DB_OK) return result;
    child->RebuildActive = true;
    result = ScanRecords(child, &entries);
    const bool stopped = !Active(child) || !Active(parent_);
    child->RebuildActive = false;
    if (result != DB_OK) return result;
    if (stopped) return DB_ABORTED;
    uint8_t header[LIST_HEADER_BYTES] = {};
    if (entries.slots > 0 && ReadListLink(child, 0, header) != DB_OK) return DB_READ_ERROR;
    const bool serials = parent_->StatusField()->Type == TYPE_REC_INFO_EX;
    const Column* status = records_.ColumnOf(parent_->StatusField());
    for (uint32_t p = 1; p < records_.slots; ++p) {
      const uint8_t* anchor = anchors_.Of(p);
      const uint32_t serial = serials && status ? Load32(status->Of(p) + SERIAL_OFFSET) : 0;
      List(entries, p, DecodeAnchor(anchor), serials, serial);
    }
    FreeList(entries, DecodeListHeader(header));
    for (uint32_t e = 1; e < entries.slots; ++e) {
      if (member_[e] != kNowhere || entries.IsDeleted(e)) continue;
      const ListLink link = DecodeListLink(entries.columns[0].Of(e));
      Fault(LinkAt(e, LINK_PARENT_RECORD_AT), e,
            "live entry " + Num(e) + " is in no list (it names parent record " +
                Num(link.parentRecord) + ")");
    }
    return DB_OK;
  }

  // The list of parent record p: walked from its first entry, each entry
  // met once, the links agreeing both ways with the anchor's ends and count.
  void List(const Records& entries, uint32_t p, const ListAnchor& anchor, bool serials,
            uint32_t serial) {
    const int64_t anchorAt = int64_t{p} * parent_->RecordSize + anchors_.field->RecordOffset;
    uint32_t previous = 0;
    uint32_t count = 0;
    bool whole = true;
    for (uint32_t e = anchor.firstEntry; e != 0;) {
      if (!entries.Inside(e)) {
        WordFault(previous, anchorAt, p,
                  "the list of parent record " + Num(p) + " leads to entry " + Num(e) +
                      ", past the end of the list file");
        whole = false;
        break;
      }
      if (member_[e] != kNowhere) {
        WordFault(previous, anchorAt, e,
                  "entry " + Num(e) + " is met again in the list of parent record " + Num(p) +
                      " (a cycle or an entry in two lists)");
        whole = false;
        break;
      }
      member_[e] = kListed;
      ++count;
      const ListLink link = DecodeListLink(entries.columns[0].Of(e));
      if (entries.IsDeleted(e)) {
        Fault(LinkAt(e, 0), e,
              "freed entry " + Num(e) + " is in the list of parent record " + Num(p));
      }
      if (link.parentRecord != p) {
        Fault(LinkAt(e, LINK_PARENT_RECORD_AT), e,
              "entry " + Num(e) + " is in the list of parent record " + Num(p) +
                  " but names parent record " + Num(link.parentRecord));
      } else if (serials && link.parentSerial != serial) {
        Fault(LinkAt(e, LINK_PARENT_SERIAL_AT), e,
              "entry " + Num(e) + " carries parent serial " + Num(link.parentSerial) +
                  ", parent record " + Num(p) + " has serial " + Num(serial));
      }
      if (link.prevEntry != previous) {
        Fault(LinkAt(e, LINK_PREV_ENTRY_AT), e,
              "entry " + Num(e) + ": previous-entry word " + Num(link.prevEntry) + ", expected " +
                  Num(previous));
      }
      previous = e;
      e = link.nextEntry;
    }
    if (whole && previous != anchor.lastEntry) {
      AnchorFault(anchorAt + ANCHOR_LAST_ENTRY_AT, p,
                  "parent record " + Num(p) + ": last entry " + Num(anchor.lastEntry) +
                      ", but its list ends at " + Num(previous));
    }
    if (whole && count != anchor.entryCount) {
      AnchorFault(anchorAt + ANCHOR_ENTRY_COUNT_AT, p,
                  "parent record " + Num(p) + ": count " + Num(anchor.entryCount) +
                      ", but its list holds " + Num(count));
    }
  }

  // The free list: freed entries only, each once, as many as its count.
  void FreeList(const Records& entries, const ListHeader& header) {
    uint32_t count = 0;
    for (uint32_t e = header.freeFirst; e != 0;) {
      if (!entries.Inside(e)) {
        Fault(LIST_FREE_FIRST_AT, 0,
              "the free list leads to entry " + Num(e) + ", past the end of the list file");
        return;
      }
      if (member_[e] == kListed) {
        Fault(LinkAt(e, 0), e, "entry " + Num(e) + " is in the free list and in a parent's list");
        return;
      }
      if (member_[e] == kFree) {
        Fault(LinkAt(e, 0), e, "entry " + Num(e) + " is met again in the free list (a cycle)");
        return;
      }
      member_[e] = kFree;
      ++count;
      if (!entries.IsDeleted(e)) {
        Fault(LinkAt(e, 0), e, "live entry " + Num(e) + " is in the free list");
      }
      e = DecodeListLink(entries.columns[0].Of(e)).nextEntry;
    }
    if (count != header.freeCount) {
      Fault(LIST_FREE_COUNT_AT, 0,
            "the free list holds " + Num(count) + " entries, its count says " +
                Num(header.freeCount));
    }
  }

  TztDatabase* parent_;
  const Records& records_;
  const Column& anchors_;
  int32_t index_;
  Faults* faults_;
  std::string file_;
  std::string parentFile_;
  int64_t childSize_ = 0;
  std::unique_ptr<uint8_t[]> member_;
};

// ---- Delete list and format file --------------------------------------------------

void CheckDeleteList(const Bytes& list, const Records& records, const std::string& file,
                     Faults* faults) {
  auto fault = [&](int64_t offset, uint32_t record, std::string what, bool leftover = false) {
    faults->Add({VerifyArea::kDeleteList, -1, file, offset, record, std::move(what), leftover});
  };
  const uint64_t whole = list.size - list.size % DELETE_ENTRY_SIZE;
  if (whole != list.size) {
    fault(static_cast<int64_t>(whole), 0,
          "the length " + Num(list.size) + " is not a multiple of " + Num(DELETE_ENTRY_SIZE) +
              " (a cut write; the next new record empties the list)");
  }
  std::unique_ptr<uint8_t[]> listed = NewArray<uint8_t>(records.slots);
  if (!listed) return;
  std::memset(listed.get(), 0, records.slots);
  for (uint64_t at = 0; at < whole; at += DELETE_ENTRY_SIZE) {
    const uint32_t r = DecodeDeleteEntry(list.at(at));
    const int64_t offset = static_cast<int64_t>(at);
    if (!records.Inside(r)) {
      fault(offset, r,
            r == 0 ? std::string("entry 0 names no record")
                   : "entry names record " + Num(r) + ", past the end of the record file");
    } else if (!records.IsDeleted(r)) {
      fault(offset, r, "entry names live record " + Num(r));
    } else if (listed[r]++ != 0) {
      fault(offset, r, "record " + Num(r) + " is listed twice");
    }
  }
  for (uint32_t r = 1; r < records.slots; ++r) {
    if (records.IsDeleted(r) && listed[r] == 0) {
      fault(-1, r,
            "deleted record " + Num(r) +
                " is not in the delete list (a slot a stopped writer left, or a lost entry; a "
                "rebuild of the delete list lists it)",
            true);
    }
  }
}

void CheckFormat(TztDatabase* db, Faults* faults) {
  const std::string name = db->Path + FORMAT_EXTENSION;
  auto fault = [&](int64_t offset, std::string what) {
    faults->Add({VerifyArea::kFormat, -1, name, offset, 0, std::move(what), false});
  };
  Tztdb file;
  Bytes bytes;
  int32_t result = file.Open(name, OPEN_READ_ONLY);
  if (result == DB_OK) result = ReadWhole(&file, &bytes);
  file.Close();
  FormatImage image;
  if (result == DB_OK) result = DecodeFormat(bytes.data.get(), bytes.size, &image);
  if (result != DB_OK) {
    fault(-1, "the catalogue cannot be read (" + std::to_string(result) + " " +
                  StatusMessage(result) + ")");
    return;
  }
  if (image.Signature != db->Signature()) {
    fault(FORMAT_SIGNATURE_AT, "the definition signature " + Num(image.Signature) +
                                   " is stale (the list names give " + Num(db->Signature()) +
                                   "; the next open for writing rewrites it)");
  }
}

// ---- The driver ---------------------------------------------------------------------

int32_t ChooseKeys(const TztDatabase* db, const VerifyOptions& options,
                   std::vector<int32_t>* keys) {
  if (options.keys.empty()) {
    for (int32_t i = 0; i < db->FieldCount; ++i) {
      if (KeyKind(db->Fields[i]->Kind) != KIND_NONE) keys->push_back(i);
    }
    return DB_OK;
  }
  for (int32_t i : options.keys) {
    if (i < 0 || i >= db->FieldCount) return DB_NOT_A_FIELD;
    if (KeyKind(db->Fields[i]->Kind) == KIND_NONE) return DB_NOT_KEY_FIELD;
    if (std::find(keys->begin(), keys->end(), i) == keys->end()) keys->push_back(i);
  }
  std::sort(keys->begin(), keys->end());
  return DB_OK;
}

bool IsListField(const TztDatabaseField& f) {
  return f.Kind == KIND_LIST && f.Type == TYPE_LIST && f.KeySize >= ANCHOR_BYTES;
}

int32_t CheckKey(TztDatabase* db, int32_t index, const Records& records, Faults* faults,
                 VerifyReport* report) {
  TztDatabaseField* field = db->Fields[index].get();
  const Column* column = records.ColumnOf(field);
  if (KeyKind(field->Kind) == KIND_LIST) {
    if (!IsListField(*field)) {
      faults->Add({VerifyArea::kKey, index, db->Path + FORMAT_EXTENSION, -1, 0,
                   "a list key whose field holds no anchor", false});
      return DB_OK;
    }
    ListCheck check(db, records, *column, index, faults);
    return check.Run();
  }
  Bytes file;
  const int32_t read = ReadWhole(field->KeyFile.get(), &file);
  if (read != DB_OK) return read;
  Filing filing(records, *column, index, db->KeyFileName(field), faults);
  if (!filing.Allocate()) return DB_NO_MEMORY;
  KeyFigures figures;
  figures.field = index;
  int32_t result = DB_OK;
  if (KeyKind(field->Kind) == KIND_HASH) {
    HashCheck check(file, &filing, &figures);
    result = check.Run();
  } else {
    TreeCheck check(file, &filing, &figures);
    result = check.Run();
  }
  report->figures.push_back(figures);
  return result;
}

int32_t Verify(TztDatabase* db, const VerifyOptions& options, VerifyReport* report) {
  std::vector<int32_t> keys;
  int32_t result = ChooseKeys(db, options, &keys);
  if (result != DB_OK) return result;
  report->checkedKeys = keys;
  const bool everything = options.keys.empty();
  const bool listDatabase = db->Fields[0]->Type == TYPE_LINK;
  Faults faults(report, options.maxFaults);

  Records records;
  if (db->RecordSlots(&records.slots) != DB_OK) return DB_READ_ERROR;
  records.deleted = NewArray<uint8_t>(records.slots);
  if (!records.deleted) return DB_NO_MEMORY;
  if (records.slots > 0) records.deleted[0] = 0;
  if (!bulk::FieldInsideRecord(db, db->StatusField())) return DB_FORMAT_MISMATCH;
  for (int32_t i : keys) {
    const TztDatabaseField* field = db->Fields[i].get();
    if (!bulk::FieldInsideRecord(db, field)) return DB_FORMAT_MISMATCH;
    const bool list = KeyKind(field->Kind) == KIND_LIST;
    if (list && !IsListField(*field)) continue;
    result = AddColumn(field, list, records.slots, &records);
    if (result != DB_OK) return result;
  }
  if (std::any_of(keys.begin(), keys.end(),
                  [db](int32_t i) { return KeyKind(db->Fields[i]->Kind) == KIND_LIST; }) &&
      db->StatusField()->Type == TYPE_REC_INFO_EX) {
    result = AddColumn(db->StatusField(), true, records.slots, &records);
    if (result != DB_OK) return result;
  }
  result = ScanRecords(db, &records);
  if (result != DB_OK) return result;
  if (!Active(db)) return DB_ABORTED;
  for (uint32_t r = 1; r < records.slots; ++r) report->live += records.IsDeleted(r) ? 0 : 1;
  report->records = records.slots > 0 ? records.slots - 1 : 0;

  if (everything) CheckFormat(db, &faults);
  for (int32_t i : keys) {
    result = CheckKey(db, i, records, &faults, report);
    if (result != DB_OK) return result;
    if (!Active(db)) return DB_ABORTED;
  }
  if (everything && !listDatabase && db->DeleteListFile) {
    Bytes list;
    result = ReadWhole(db->DeleteListFile.get(), &list);
    if (result != DB_OK) return result;
    CheckDeleteList(list, records, db->Path + DELETE_LIST_EXTENSION, &faults);
    report->deleteListEntries = static_cast<int64_t>(list.size / DELETE_ENTRY_SIZE);
  }
  std::sort(report->faultyKeys.begin(), report->faultyKeys.end());
  return DB_OK;
}

}  // namespace

int32_t VerifyDatabase(TztDatabase* db, const VerifyOptions& options, VerifyReport* report) {
  if (db == nullptr || report == nullptr || !db->IsOpen || db->FieldCount < 1) return DB_NOT_OPEN;
  if (db->IsRemote()) return DB_NOT_SUPPORTED;
  *report = VerifyReport{};
  db->RebuildActive = true;
  int32_t result = DB_NO_MEMORY;
  try {
    result = Verify(db, options, report);
  } catch (const std::bad_alloc&) {
    result = DB_NO_MEMORY;
  }
  db->RebuildActive = false;
  return result;
}

}  // namespace zt
