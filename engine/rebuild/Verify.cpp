// The index check (Verify.h): one pass over the record file gathers each
// record's deleted mark and, when they fit the budget, the value of every
// key checked (else each value is read from the record file when an entry
// names it); then each key file is walked through a cache of its blocks,
// every walk marking what it has seen so that nothing is followed twice.
//
// Memory: bitmaps of a bit or two per record, per key entry and per
// smallest part of a key file, which the budget pays for first; the
// values when they fit in half of what remains; the caches of blocks take
// the rest. Faults kept in the report, and the entries a unique key files
// under one hash bucket, are beyond it.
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
#include "rebuild/Fileblocks.h"
#include "rebuild/Rebuildreport.h"

namespace zt {

namespace {

using bulk::FileBlocks;
using bulk::NewArray;
using rebuild::Active;

// One read moves at most this much.
constexpr uint64_t kReadPiece = uint64_t{1} << 26;
// The blocks of the delete list, which is read once from start to end.
constexpr uint64_t kDeleteListBlocks = uint64_t{1} << 20;

std::string Num(uint64_t n) { return std::to_string(n); }

// ---- Memory ----------------------------------------------------------------------

// The bytes of the check's large arrays: those held now, the most held at
// once, and what the budget leaves.
class Ledger {
 public:
  explicit Ledger(uint64_t budget) : budget_(budget) {}
  void Add(uint64_t n) {
    now_ += n;
    peak_ = std::max(peak_, now_);
  }
  void Sub(uint64_t n) { now_ -= n; }
  uint64_t Peak() const { return peak_; }
  uint64_t Spare() const { return budget_ > now_ ? budget_ - now_ : 0; }

 private:
  uint64_t budget_;
  uint64_t now_ = 0;
  uint64_t peak_ = 0;
};

// Bytes noted in a ledger for as long as this lives.
class Held {
 public:
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { Drop(); }
  void Note(Ledger* ledger, uint64_t n) {
    Drop();
    ledger_ = ledger;
    n_ = n;
    ledger_->Add(n);
  }

 private:
  void Drop() {
    if (ledger_ != nullptr) ledger_->Sub(n_);
    ledger_ = nullptr;
  }
  Ledger* ledger_ = nullptr;
  uint64_t n_ = 0;
};

// The length of an open local file. 0 or -2.
int32_t LengthOf(Tztdb* file, uint64_t* length) {
  return file != nullptr && file->PeekSize(length) == DB_OK ? DB_OK : DB_READ_ERROR;
}

// The whole of an open (small) file. 0, -2 or -24.
int32_t ReadWhole(Tztdb* file, std::unique_ptr<uint8_t[]>* data, uint64_t* size) {
  if (LengthOf(file, size) != DB_OK) return DB_READ_ERROR;
  *data = NewArray<uint8_t>(*size);
  if (!*data) return DB_NO_MEMORY;
  for (uint64_t done = 0; done < *size;) {
    const uint64_t n = std::min(*size - done, kReadPiece);
    if (file->ReadAt(data->get() + done, static_cast<int32_t>(n), static_cast<int32_t>(done)) !=
        static_cast<int32_t>(n)) {
      return DB_READ_ERROR;
    }
    done += n;
  }
  return DB_OK;
}

// One bit per item, cleared.
class Bits {
 public:
  // n items, the bytes noted in ledger.
  bool Allocate(uint64_t n, Ledger* ledger) {
    words_ = n / 64 + 1;
    bits_ = NewArray<uint64_t>(words_);
    if (!bits_) return false;
    Clear();
    held_.Note(ledger, words_ * sizeof(uint64_t));
    return true;
  }
  static uint64_t BytesFor(uint64_t n) { return (n / 64 + 1) * sizeof(uint64_t); }
  void Clear() { std::memset(bits_.get(), 0, words_ * sizeof(uint64_t)); }
  // Sets bit i; false when it was set before.
  bool Mark(uint64_t i) {
    uint64_t& word = bits_[i / 64];
    const uint64_t bit = uint64_t{1} << (i % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  }
  bool Marked(uint64_t i) const { return (bits_[i / 64] >> (i % 64)) & 1; }

 private:
  uint64_t words_ = 0;
  std::unique_ptr<uint64_t[]> bits_;
  Held held_;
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

// The value of one field for every record, as the key code compares it:
// gathered by the pass over the record file when the values fit the
// budget, else read from the record file's blocks when asked for.
class Column {
 public:
  Column(const TztDatabaseField* field, bool raw) : field_(field), raw_(raw) {}
  const TztDatabaseField* field() const { return field_; }
  int32_t Size() const { return size_; }

  // 0 or -24.
  int32_t Prepare() {
    if (raw_) {
      size_ = field_->KeySize;
    } else {
      image_.reset(new (std::nothrow) bulk::ValueImage(field_, true));
      if (!image_) return DB_NO_MEMORY;
      size_ = image_->Size();
    }
    stored_ = NewArray<uint8_t>(static_cast<size_t>(field_->KeySize));
    made_ = NewArray<uint8_t>(static_cast<size_t>(size_));
    return stored_ && made_ ? DB_OK : DB_NO_MEMORY;
  }
  uint64_t BytesFor(uint32_t slots) const { return uint64_t{slots} * static_cast<uint64_t>(size_); }
  // Keeps every record's value in memory. 0 or -24.
  int32_t Keep(uint32_t slots, Ledger* ledger) {
    values_ = NewArray<uint8_t>(BytesFor(slots));
    if (!values_) return DB_NO_MEMORY;
    held_.Note(ledger, BytesFor(slots));
    return DB_OK;
  }
  // Reads the values from the record file's blocks instead.
  void ReadFrom(FileBlocks* records, int64_t slotSize) {
    records_ = records;
    slotSize_ = slotSize;
  }

  // The value of record r; valid until the next call.
  const uint8_t* Of(uint32_t record) const {
    if (values_) return values_.get() + uint64_t{record} * static_cast<uint64_t>(size_);
    const uint64_t at = uint64_t{record} * static_cast<uint64_t>(slotSize_) +
                        static_cast<uint64_t>(field_->RecordOffset);
    records_->Read(at, stored_.get(), static_cast<size_t>(field_->KeySize));
    if (raw_) return stored_.get();
    image_->Make(stored_.get(), made_.get());
    return made_.get();
  }
  // Notes record r's value from its slot, when the values are kept.
  void Take(uint32_t record, const uint8_t* slot) {
    if (!values_) return;
    uint8_t* out = values_.get() + uint64_t{record} * static_cast<uint64_t>(size_);
    if (raw_) {
      std::memcpy(out, slot + field_->RecordOffset, static_cast<size_t>(size_));
    } else {
      image_->Make(slot + field_->RecordOffset, out);
    }
  }

 private:
  const TztDatabaseField* field_;
  bool raw_;  // the stored bytes (an anchor), not the value image
  int32_t size_ = 0;
  std::unique_ptr<bulk::ValueImage> image_;
  std::unique_ptr<uint8_t[]> values_;
  Held held_;
  FileBlocks* records_ = nullptr;
  int64_t slotSize_ = 0;
  std::unique_ptr<uint8_t[]> stored_;  // a record's field, read from its blocks
  std::unique_ptr<uint8_t[]> made_;    // its value image
};

struct Records {
  uint32_t slots = 0;  // slot 0 included
  Bits deleted;
  std::vector<std::unique_ptr<Column>> columns;
  std::unique_ptr<FileBlocks> blocks;  // when the values are read from the file
  bool IsDeleted(uint32_t r) const { return deleted.Marked(r); }
  bool Inside(uint32_t r) const { return r >= 1 && r < slots; }
  const Column* ColumnOf(const TztDatabaseField* f) const {
    for (const auto& c : columns) {
      if (c->field() == f) return c.get();
    }
    return nullptr;
  }
  // True when a value read from the record file's blocks failed.
  bool Failed() const { return blocks && blocks->Failed(); }
};

int32_t AddColumn(const TztDatabaseField* field, bool raw, Records* records) {
  std::unique_ptr<Column> column(new (std::nothrow) Column(field, raw));
  if (!column) return DB_NO_MEMORY;
  const int32_t result = column->Prepare();
  if (result != DB_OK) return result;
  records->columns.push_back(std::move(column));
  return DB_OK;
}

// The deleted marks of db's slots, and where the columns' values are to
// come from: kept, each column that fits in half of what the budget leaves
// then, else the record file's blocks, which take half of what is left
// after the kept ones. 0, -2 or -24.
int32_t PlaceValues(TztDatabase* db, Records* records, Ledger* ledger) {
  if (!records->deleted.Allocate(records->slots, ledger)) return DB_NO_MEMORY;
  std::vector<Column*> unkept;
  for (const auto& c : records->columns) {
    if (c->BytesFor(records->slots) > ledger->Spare() / 2) {
      unkept.push_back(c.get());
      continue;
    }
    const int32_t result = c->Keep(records->slots, ledger);
    if (result != DB_OK) return result;
  }
  if (unkept.empty()) return DB_OK;
  uint64_t length = 0;
  if (LengthOf(db->RecordFile.get(), &length) != DB_OK) return DB_READ_ERROR;
  const uint64_t slotSize = static_cast<uint64_t>(db->RecordSize);
  records->blocks.reset(new (std::nothrow) FileBlocks(
      db->RecordFile.get(), std::min(length, uint64_t{records->slots} * slotSize),
      ledger->Spare() / 2));
  if (!records->blocks || !records->blocks->Allocate()) return DB_NO_MEMORY;
  ledger->Add(records->blocks->Bytes());
  for (Column* c : unkept) c->ReadFrom(records->blocks.get(), db->RecordSize);
  return DB_OK;
}

// One slot read through the record buffer, field by field (a chunk that
// met another process's record lock).
int32_t ReadSlotFields(TztDatabase* db, uint32_t r, Records* records) {
  int32_t result = db->ReadField(r, db->StatusField());
  for (const auto& c : records->columns) {
    if (result == DB_OK) result = db->ReadField(r, c->field());
  }
  return result == DB_OK ? DB_OK : DB_READ_ERROR;
}

// Every slot's deleted mark and the kept columns' values, in one pass.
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
          if (db->IsDeletedImage(slot)) records->deleted.Mark(r);
          for (const auto& c : records->columns) c->Take(r, slot);
        }
        return static_cast<int32_t>(DB_OK);
      });
}

// Room for a key of keySize bytes copied out of a file's blocks (never
// none, so that its data is never null).
size_t KeyRoom(int32_t keySize) { return static_cast<size_t>(std::max(keySize, 1)); }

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
        field_(*column.field()),
        index_(index),
        file_(std::move(file)),
        faults_(faults) {}

  bool Allocate(Ledger* ledger) {
    return filed_.Allocate(records_.slots, ledger) && twice_.Allocate(records_.slots, ledger);
  }
  static uint64_t BytesFor(uint32_t slots) { return 2 * Bits::BytesFor(slots); }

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
    if (std::memcmp(key, value, static_cast<size_t>(column_.Size())) != 0 &&
        CompareValues(key, value, field_.Type, field_.KeySize) != 0) {
      Fault(offset, r, "record " + Num(r) + " is filed under a value it does not hold");
      return false;
    }
    if (Skipped(value)) {
      Fault(offset, r, "record " + Num(r) + " is filed under an empty value, which this key skips");
      return false;
    }
    if (!filed_.Mark(r) && twice_.Mark(r)) {
      Fault(offset, r, "record " + Num(r) + " is filed twice under its value");
    }
    return true;
  }

  // After every entry: the live records never filed.
  void Missing() {
    for (uint32_t r = 1; r < records_.slots; ++r) {
      if (!filed_.Marked(r) && !records_.IsDeleted(r) && !Skipped(column_.Of(r))) {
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
  Bits filed_;  // records filed once or more
  Bits twice_;  // records filed twice or more
};

// ---- Tree keys --------------------------------------------------------------------

class TreeCheck {
 public:
  TreeCheck(FileBlocks* file, Filing* filing, KeyFigures* figures)
      : file_(*file),
        filing_(filing),
        figures_(figures),
        keySize_(filing->field().KeySize),
        nodeSize_(TreeNodeSize(filing->field().KeySize)),
        keyA_(KeyRoom(keySize_)),
        keyB_(KeyRoom(keySize_)),
        chainKey_(KeyRoom(keySize_)) {}

  // One bit per part of the smallest size, a link's: two nodes or links
  // that do not overlap never share one, so a part met twice is one met
  // before (a damaged file can point into the middle of a part, which then
  // counts as the part met before).
  static uint64_t SeenBytes(uint64_t fileSize) {
    return Bits::BytesFor(fileSize / TREE_LINK_SIZE);
  }

  int32_t Run(Ledger* ledger) {
    if (file_.Size() < static_cast<uint64_t>(nodeSize_)) {
      filing_->Fault(0, 0,
                     "the file (" + Num(file_.Size()) + " bytes) is shorter than its root node");
      filing_->Missing();
      return DB_OK;
    }
    if (!seen_.Allocate(file_.Size() / TREE_LINK_SIZE, ledger)) return DB_NO_MEMORY;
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

  bool Mark(uint32_t at) { return seen_.Mark(at / TREE_LINK_SIZE); }
  TreeNode Words(uint32_t node) {
    uint8_t words[TREE_NODE_WORDS_SIZE];
    file_.Read(uint64_t{node} + static_cast<uint64_t>(keySize_), words, sizeof words);
    return DecodeTreeNode(words);
  }
  // The key of node, copied to key.
  const uint8_t* Key(int64_t node, std::vector<uint8_t>* key) {
    file_.Read(static_cast<uint64_t>(node), key->data(), static_cast<size_t>(keySize_));
    return key->data();
  }
  int64_t WordAt(uint32_t node, int32_t word) const { return int64_t{node} + keySize_ + word; }

  int32_t Compare(int64_t a, int64_t b) {
    return CompareValues(Key(a, &keyA_), Key(b, &keyB_), filing_->field().Type, keySize_);
  }

  // The records node files, for a fault's text: " (node N files records
  // 3, 7)", the first few of its chain, read without following a link
  // that leaves the file.
  std::string Filed(int64_t node) {
    constexpr int kShown = 3;
    std::string records;
    uint32_t shown = 0;
    uint32_t link = uint64_t(node) + static_cast<uint64_t>(nodeSize_) <= file_.Size()
                        ? Words(static_cast<uint32_t>(node)).head
                        : 0;
    for (int steps = 0; link != 0 && steps < 64 && shown < kShown; ++steps) {
      if (uint64_t{link} + TREE_LINK_SIZE > file_.Size()) break;
      uint8_t bytes[TREE_LINK_SIZE];
      file_.Read(link, bytes, sizeof bytes);
      const TreeLink l = DecodeTreeLink(bytes);
      if (l.record != 0) {
        records += (shown++ == 0 ? "" : ", ") + Num(l.record);
      }
      link = l.next;
    }
    return " (node " + Num(static_cast<uint64_t>(node)) + " files " +
           (shown == 0 ? std::string("no record") : (shown == 1 ? "record " : "records ") + records) +
           ")";
  }

  // The child a word of parent names, checked; false when it cannot be
  // entered.
  bool Enter(uint32_t parent, int32_t word, uint32_t child, const Step& bounds) {
    if (child == 0) return false;
    const char* side = word == TREE_NODE_LEFT ? "left" : "right";
    if (uint64_t{child} + static_cast<uint64_t>(nodeSize_) > file_.Size()) {
      const std::string held = Filed(parent);
      filing_->Fault(WordAt(parent, word), 0,
                     std::string(side) + " child word " + Num(child) + " points past the end" +
                         held);
      return false;
    }
    if (!Mark(child)) {
      const std::string held = Filed(parent);
      filing_->Fault(WordAt(parent, word), 0,
                     std::string(side) + " child word " + Num(child) +
                         " names a node or link met before (a cycle or a shared node)" + held +
                         "; the node named" + Filed(child));
      return false;
    }
    const uint32_t expected = parent == TREE_ROOT ? 0 : parent;
    const uint32_t stored = Words(child).parent;
    if (stored != expected) {
      const std::string held = Filed(child);
      filing_->Fault(WordAt(child, TREE_NODE_PARENT), 0,
                     "parent word " + Num(stored) + ", but the node hangs under node " +
                         Num(parent) + " (expected " + Num(expected) + ")" + held);
    }
    if ((bounds.low != kNoBound && Compare(child, bounds.low) <= 0) ||
        (bounds.high != kNoBound && Compare(child, bounds.high) >= 0)) {
      const int64_t other =
          bounds.low != kNoBound && Compare(child, bounds.low) <= 0 ? bounds.low : bounds.high;
      const std::string held = Filed(child);
      filing_->Fault(child, 0,
                     "node out of order: its key does not lie " +
                         std::string(other == bounds.low ? "above" : "below") +
                         " the key of node " + Num(other) + " it hangs under" + held +
                         "; the other" + Filed(other));
    }
    return true;
  }

  // Down the tree without recursion: the stack holds the nodes whose right
  // subtrees are still to come. Each node is entered once (seen_), so the
  // walk ends on any file.
  void Walk() {
    Mark(TREE_ROOT);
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
    const uint8_t* key = Key(node, &chainKey_);
    for (uint32_t link = words.head; link != 0;) {
      if (uint64_t{link} + TREE_LINK_SIZE > file_.Size()) {
        filing_->Fault(previousWord, 0,
                       "link word " + Num(link) + " points past the end (chain cut)");
        whole = false;
        break;
      }
      if (!Mark(link)) {
        const std::string held = Filed(node);
        filing_->Fault(previousWord, 0,
                       "link word " + Num(link) +
                           " names a node or link met before (a cycle or a link in two chains)" +
                           held);
        whole = false;
        break;
      }
      uint8_t bytes[TREE_LINK_SIZE];
      file_.Read(link, bytes, sizeof bytes);
      const TreeLink l = DecodeTreeLink(bytes);
      ++length;
      filed += l.record != 0 ? 1 : 0;
      if (l.prev != previous) {
        filing_->Fault(int64_t{link} + TREE_LINK_PREV, l.record,
                       "prev word " + Num(l.prev) + ", expected " + Num(previous));
      }
      if (filing_->Entry(key, l.record, int64_t{link} + TREE_LINK_RECORD)) {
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
    figures_->fileSize = file_.Size();
    figures_->meanDepth = nodes_ > 0 ? static_cast<double>(depths_) / nodes_ : 0;
    const uint64_t nodes = 1 + figures_->distinct - (rootFiled_ ? 1 : 0);
    const uint64_t links = figures_->entries + (rootFiled_ ? 0 : 1);
    const uint64_t compact = nodes * static_cast<uint64_t>(nodeSize_) + links * TREE_LINK_SIZE;
    figures_->reclaimable = file_.Size() > compact ? file_.Size() - compact : 0;
  }

  FileBlocks& file_;
  Filing* filing_;
  KeyFigures* figures_;
  int32_t keySize_;
  int32_t nodeSize_;
  std::vector<uint8_t> keyA_, keyB_, chainKey_;  // keys copied out of the blocks
  Bits seen_;
  uint64_t nodes_ = 0;   // nodes reached
  uint64_t depths_ = 0;  // the sum of their depths
  bool rootFiled_ = false;
};

// ---- Hash keys --------------------------------------------------------------------

// Two passes: the chains walked bucket by bucket, which marks each entry
// reached and notes the few that lie in a bucket their value does not hash
// to; then the entries in file order, which is record order in a file the
// engine wrote, for the filing rules, so that the records' data is read in
// order rather than at random. A unique key then walks the chains once
// more, the same way, for the values held twice in a bucket.
class HashCheck {
 public:
  HashCheck(FileBlocks* file, Filing* filing, KeyFigures* figures)
      : file_(*file),
        filing_(filing),
        figures_(figures),
        field_(filing->field()),
        entrySize_(field_.KeySize + HASH_ENTRY_WORDS_SIZE),
        order_(field_.Type, field_.KeySize),
        entry_(static_cast<size_t>(entrySize_)),
        other_(static_cast<size_t>(entrySize_)) {}

  // Bits of the entries a file of fileSize bytes can hold.
  static uint64_t BitsBytes(uint64_t fileSize, int32_t entrySize) {
    return 2 * Bits::BytesFor(fileSize / static_cast<uint64_t>(std::max(entrySize, 1)));
  }

  int32_t Run(Ledger* ledger) {
    const int32_t header = HashHeaderSize(field_.Kind);
    const uint32_t buckets = static_cast<uint32_t>(field_.BucketCount);
    if (file_.Size() < static_cast<uint64_t>(header)) {
      filing_->Fault(0, 0, "the file is shorter than its header");
      filing_->Missing();
      return DB_OK;
    }
    uint8_t head[4] = {};
    file_.Read(0, head, static_cast<size_t>(std::min(header, 4)));
    const int64_t stored =
        header == HASH_WIDE_HEADER ? static_cast<int32_t>(Load32(head)) : Load16(head);
    if (stored != int64_t{buckets}) {
      filing_->Fault(
          HASH_HEADER_AT, 0,
          "the header holds " + std::to_string(stored) + " buckets, the key has " + Num(buckets));
    }
    tableEnd_ = static_cast<uint64_t>(header) + uint64_t{HASH_SLOT_SIZE} * buckets;
    if (buckets == 0 || tableEnd_ > file_.Size()) {
      filing_->Fault(header, 0, "the slot table of " + Num(buckets) + " buckets runs past the end");
      filing_->Missing();
      return DB_OK;
    }
    entries_ = (file_.Size() - tableEnd_) / static_cast<uint64_t>(entrySize_);
    if (!reached_.Allocate(entries_, ledger)) return DB_NO_MEMORY;
    if (filing_->Unique() &&
        (!standing_.Allocate(entries_, ledger) || !crowded_.Allocate(buckets, ledger))) {
      return DB_NO_MEMORY;
    }
    for (uint32_t i = 0; i < buckets; ++i) Chain(i, SlotAt(header, i));
    std::sort(misplaced_.begin(), misplaced_.end());
    File();
    if (filing_->Unique() && crowdedAny_) Duplicates(header, buckets);
    filing_->Missing();
    Figures(buckets);
    return DB_OK;
  }

 private:
  // An entry its chain holds in a bucket its value does not hash to.
  struct Misplaced {
    uint64_t index;
    uint32_t bucket;
    uint32_t hashed;
    bool operator<(const Misplaced& o) const { return index < o.index; }
  };

  static uint64_t SlotAt(int32_t header, uint32_t bucket) {
    return static_cast<uint64_t>(header) + uint64_t{HASH_SLOT_SIZE} * bucket;
  }
  uint64_t At(uint64_t index) const {
    return tableEnd_ + index * static_cast<uint64_t>(entrySize_);
  }
  uint64_t IndexOf(uint32_t entry) const {
    return (entry - tableEnd_) / static_cast<uint64_t>(entrySize_);
  }
  // The entry at offset (key and words), copied to *bytes.
  const uint8_t* Read(uint64_t entry, std::vector<uint8_t>* bytes) {
    file_.Read(entry, bytes->data(), bytes->size());
    return bytes->data();
  }
  HashEntry Words(const uint8_t* entry) const { return DecodeHashEntry(entry + field_.KeySize); }

  // Why the entry a word names cannot be followed, or null when it can.
  // reached: the entries met so far.
  const char* Unfollowable(uint32_t entry, const Bits& reached) const {
    if (entry < tableEnd_) return " points into the header or slot table";
    if (uint64_t{entry} + static_cast<uint64_t>(entrySize_) > file_.Size()) {
      return " points past the end (chain cut)";
    }
    if ((entry - tableEnd_) % static_cast<uint64_t>(entrySize_) != 0) {
      return " is not on an entry boundary";
    }
    if (reached.Marked(IndexOf(entry))) {
      return " names an entry met before (a cycle or an entry in two chains)";
    }
    return nullptr;
  }

  // The first pass over one bucket: the chain's words, each entry met once.
  void Chain(uint32_t bucket, uint64_t slotAt) {
    uint8_t slotBytes[HASH_SLOT_SIZE];
    file_.Read(slotAt, slotBytes, sizeof slotBytes);
    const HashSlot slot = DecodeHashSlot(slotBytes);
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
      if (const char* why = Unfollowable(entry, reached_)) {
        filing_->Fault(word, 0, "entry word " + Num(entry) + why);
        whole = false;
        break;
      }
      reached_.Mark(IndexOf(entry));
      const uint8_t* bytes = Read(entry, &entry_);
      const HashEntry e = Words(bytes);
      ++length;
      figures_->entries += e.record != 0 ? 1 : 0;
      figures_->emptied += e.record != 0 ? 0 : 1;
      // Only a chain of two entries or more can hold a value twice.
      if (e.record != 0 && ++filed == 2 && filing_->Unique()) {
        crowded_.Mark(bucket);
        crowdedAny_ = true;
      }
      uint32_t hashed = bucket;
      if (e.record != 0 &&
          HashBucketOf(bytes, field_.Type, field_.Count, field_.KeySize, Buckets(), &hashed) ==
              DB_OK &&
          hashed != bucket) {
        misplaced_.push_back({IndexOf(entry), bucket, hashed});
      }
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

  uint32_t Buckets() const { return static_cast<uint32_t>(field_.BucketCount); }

  // A rebuilt file holds the table and an entry per filed record.
  void Figures(uint32_t buckets) {
    figures_->fileSize = file_.Size();
    figures_->buckets = buckets;
    const uint64_t used = buckets - figures_->emptyBuckets;
    figures_->meanChain =
        used > 0 ? static_cast<double>(figures_->entries + figures_->emptied) / used : 0;
    const uint64_t compact = tableEnd_ + figures_->entries * static_cast<uint64_t>(entrySize_);
    figures_->reclaimable = file_.Size() > compact ? file_.Size() - compact : 0;
  }

  // The second pass: every entry a chain reached, in file order, in the
  // bucket its value hashes to and filed by the rules.
  void File() {
    size_t next = 0;  // the next misplaced entry
    for (uint64_t i = 0; i < entries_; ++i) {
      if (!reached_.Marked(i)) continue;
      const uint64_t entry = At(i);
      const uint8_t* key = Read(entry, &entry_);
      const uint32_t record = Words(key).record;
      const int64_t recordWord =
          static_cast<int64_t>(entry) + field_.KeySize + HASH_ENTRY_RECORD_AT;
      if (record == 0) continue;
      while (next < misplaced_.size() && misplaced_[next].index < i) ++next;
      if (next < misplaced_.size() && misplaced_[next].index == i) {
        filing_->Fault(static_cast<int64_t>(entry), record,
                       "entry of record " + Num(record) + " is in bucket " +
                           Num(misplaced_[next].bucket) + ", its value hashes to bucket " +
                           Num(misplaced_[next].hashed));
      } else if (filing_->Entry(key, record, recordWord) && filing_->Unique()) {
        standing_.Mark(i);
      }
    }
  }

  // Two standing entries of one bucket with equal values. The chains are
  // walked again as the first pass walked them (so each ends where it ended
  // then); a crowded bucket's standing entries, in file order, are sorted
  // by the word order, a total order even where CompareValues is none.
  void Duplicates(int32_t header, uint32_t buckets) {
    Bits& reached = reached_;
    reached.Clear();
    std::vector<uint64_t> group;
    for (uint32_t b = 0; b < buckets; ++b) {
      uint8_t slotBytes[HASH_SLOT_SIZE];
      file_.Read(SlotAt(header, b), slotBytes, sizeof slotBytes);
      group.clear();
      for (uint32_t entry = DecodeHashSlot(slotBytes).head;
           entry != 0 && Unfollowable(entry, reached) == nullptr;) {
        const uint64_t i = IndexOf(entry);
        reached.Mark(i);
        if (standing_.Marked(i)) group.push_back(i);
        entry = Words(Read(entry, &entry_)).next;
      }
      if (crowded_.Marked(b) && group.size() > 1) Report(&group);
    }
  }

  // The values held twice among one bucket's standing entries.
  void Report(std::vector<uint64_t>* group) {
    std::sort(group->begin(), group->end());
    std::stable_sort(group->begin(), group->end(), [&](uint64_t a, uint64_t b) {
      return order_.Compare(Read(At(a), &entry_), Read(At(b), &other_)) < 0;
    });
    for (size_t i = 1; i < group->size(); ++i) {
      if (order_.Compare(Read(At((*group)[i - 1]), &entry_), Read(At((*group)[i]), &other_)) !=
          0) {
        continue;
      }
      const uint64_t entry = At((*group)[i]);
      const uint32_t record = Words(other_.data()).record;
      filing_->Fault(static_cast<int64_t>(entry), record,
                     "record " + Num(record) +
                         " holds a value that another record holds, "
                         "under a unique key");
    }
  }

  FileBlocks& file_;
  Filing* filing_;
  KeyFigures* figures_;
  const TztDatabaseField& field_;
  int32_t entrySize_;
  KeyOrder order_;
  uint64_t tableEnd_ = 0;
  uint64_t entries_ = 0;
  std::vector<uint8_t> entry_, other_;  // entries copied out of the blocks
  Bits reached_;                        // entries a chain reached
  Bits standing_;                       // unique keys: entries that stand, filed by the rules
  std::vector<Misplaced> misplaced_;
  Bits crowded_;  // unique keys: buckets of two filed entries or more
  bool crowdedAny_ = false;
};

// ---- List keys --------------------------------------------------------------------

class ListCheck {
 public:
  ListCheck(TztDatabase* parent, const Records& records, const Column& anchors, int32_t index,
            Faults* faults, Ledger* ledger)
      : parent_(parent),
        records_(records),
        anchors_(anchors),
        index_(index),
        faults_(faults),
        ledger_(ledger) {}

  int32_t Run() {
    const std::string name = parent_->KeyFileName(anchors_.field());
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
    if (!listed_.Allocate(entries.slots, ledger_) || !free_.Allocate(entries.slots, ledger_)) {
      return DB_NO_MEMORY;
    }
    int32_t result = AddColumn(child->Fields[0].get(), true, &entries);
    if (result == DB_OK) result = AddOrderColumn(child, &entries);
    if (result == DB_OK) result = PlaceValues(child, &entries, ledger_);
    if (result != DB_OK) return result;
    order_ = order_ != nullptr ? entries.ColumnOf(order_->field()) : nullptr;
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
      const ListAnchor anchor = DecodeAnchor(anchors_.Of(p));
      const uint32_t serial = serials && status ? Load32(status->Of(p) + SERIAL_OFFSET) : 0;
      List(entries, p, anchor, serials, serial);
    }
    FreeList(entries, DecodeListHeader(header));
    for (uint32_t e = 1; e < entries.slots; ++e) {
      if (listed_.Marked(e) || free_.Marked(e) || entries.IsDeleted(e)) continue;
      const ListLink link = DecodeListLink(entries.columns[0]->Of(e));
      Fault(LinkAt(e, LINK_PARENT_RECORD_AT), e,
            "live entry " + Num(e) + " is in no list (it names parent record " +
                Num(link.parentRecord) + ")");
    }
    return entries.Failed() || records_.Failed() ? DB_READ_ERROR : DB_OK;
  }

  // The order field of an ordered list, kept as the record file holds it
  // (as the list operations compare it); no column for a list without one.
  int32_t AddOrderColumn(TztDatabase* child, Records* entries) {
    int32_t options = 0;
    int32_t order = 0;
    if (parent_->GetListInfo(index_, nullptr, &options, &order) != DB_OK || order <= 0 ||
        order >= child->FieldCount) {
      return DB_OK;
    }
    const int32_t result = AddColumn(child->Fields[order].get(), true, entries);
    if (result == DB_OK) order_ = entries->columns.back().get();
    return result;
  }

  // An ordered list holds its entries in descending order of the order
  // field: entry e, after previous, must not order above it.
  void CheckOrder(uint32_t p, uint32_t previous, uint32_t e, std::vector<uint8_t>* before) {
    if (order_ == nullptr) return;
    const TztDatabaseField* f = order_->field();
    const uint8_t* value = order_->Of(e);
    if (previous != 0 && CompareValues(value, before->data(), f->Type, f->KeySize) > 0) {
      Fault(LinkAt(e, LINK_PREV_ENTRY_AT), e,
            "the list of parent record " + Num(p) + " is out of order: entry " + Num(e) +
                " orders above entry " + Num(previous) + " before it");
    }
    before->assign(value, value + f->KeySize);
  }

  // The list of parent record p: walked from its first entry, each entry
  // met once, the links agreeing both ways with the anchor's ends and count.
  void List(const Records& entries, uint32_t p, const ListAnchor& anchor, bool serials,
            uint32_t serial) {
    const int64_t anchorAt = int64_t{p} * parent_->RecordSize + anchors_.field()->RecordOffset;
    uint32_t previous = 0;
    uint32_t count = 0;
    bool whole = true;
    std::vector<uint8_t> before;  // the previous entry's order value
    for (uint32_t e = anchor.firstEntry; e != 0;) {
      if (!entries.Inside(e)) {
        WordFault(previous, anchorAt, p,
                  "the list of parent record " + Num(p) + " leads to entry " + Num(e) +
                      ", past the end of the list file");
        whole = false;
        break;
      }
      if (listed_.Marked(e) || free_.Marked(e)) {
        WordFault(previous, anchorAt, e,
                  "entry " + Num(e) + " is met again in the list of parent record " + Num(p) +
                      " (a cycle or an entry in two lists)");
        whole = false;
        break;
      }
      listed_.Mark(e);
      ++count;
      const ListLink link = DecodeListLink(entries.columns[0]->Of(e));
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
      CheckOrder(p, previous, e, &before);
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
      if (listed_.Marked(e)) {
        Fault(LinkAt(e, 0), e, "entry " + Num(e) + " is in the free list and in a parent's list");
        return;
      }
      if (free_.Marked(e)) {
        Fault(LinkAt(e, 0), e, "entry " + Num(e) + " is met again in the free list (a cycle)");
        return;
      }
      free_.Mark(e);
      ++count;
      if (!entries.IsDeleted(e)) {
        Fault(LinkAt(e, 0), e, "live entry " + Num(e) + " is in the free list");
      }
      e = DecodeListLink(entries.columns[0]->Of(e)).nextEntry;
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
  Ledger* ledger_;
  int64_t childSize_ = 0;
  Bits listed_;  // entries met in a parent's list
  Bits free_;    // entries met in the free list
  const Column* order_ = nullptr;  // an ordered list's order field
};

// ---- Delete list and format file --------------------------------------------------

// 0, -2 or -24.
int32_t CheckDeleteList(FileBlocks* list, const Records& records, const std::string& file,
                        Faults* faults, Ledger* ledger) {
  auto fault = [&](int64_t offset, uint32_t record, std::string what, bool leftover = false) {
    faults->Add({VerifyArea::kDeleteList, -1, file, offset, record, std::move(what), leftover});
  };
  const uint64_t size = list->Size();
  const uint64_t whole = size - size % DELETE_ENTRY_SIZE;
  if (whole != size) {
    fault(static_cast<int64_t>(whole), 0,
          "the length " + Num(size) + " is not a multiple of " + Num(DELETE_ENTRY_SIZE) +
              " (a cut write; the next new record empties the list)");
  }
  Bits listed;
  if (!listed.Allocate(records.slots, ledger)) return DB_NO_MEMORY;
  for (uint64_t at = 0; at < whole; at += DELETE_ENTRY_SIZE) {
    uint8_t entry[DELETE_ENTRY_SIZE];
    list->Read(at, entry, sizeof entry);
    const uint32_t r = DecodeDeleteEntry(entry);
    const int64_t offset = static_cast<int64_t>(at);
    if (!records.Inside(r)) {
      fault(offset, r,
            r == 0 ? std::string("entry 0 names no record")
                   : "entry names record " + Num(r) + ", past the end of the record file");
    } else if (!records.IsDeleted(r)) {
      fault(offset, r, "entry names live record " + Num(r));
    } else if (!listed.Mark(r)) {
      fault(offset, r, "record " + Num(r) + " is listed twice");
    }
  }
  for (uint32_t r = 1; r < records.slots; ++r) {
    if (records.IsDeleted(r) && !listed.Marked(r)) {
      fault(-1, r,
            "deleted record " + Num(r) +
                " is not in the delete list (a slot a stopped writer left, or a lost entry; a "
                "rebuild of the delete list lists it)",
            true);
    }
  }
  return list->Failed() ? DB_READ_ERROR : DB_OK;
}

void CheckFormat(TztDatabase* db, Faults* faults) {
  const std::string name = db->Path + FORMAT_EXTENSION;
  auto fault = [&](int64_t offset, std::string what) {
    faults->Add({VerifyArea::kFormat, -1, name, offset, 0, std::move(what), false});
  };
  Tztdb file;
  std::unique_ptr<uint8_t[]> bytes;
  uint64_t size = 0;
  int32_t result = file.Open(name, OPEN_READ_ONLY);
  if (result == DB_OK) result = ReadWhole(&file, &bytes, &size);
  file.Close();
  FormatImage image;
  if (result == DB_OK) result = DecodeFormat(bytes.get(), size, &image);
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
                 Ledger* ledger, VerifyReport* report) {
  TztDatabaseField* field = db->Fields[index].get();
  const Column* column = records.ColumnOf(field);
  if (KeyKind(field->Kind) == KIND_LIST) {
    if (!IsListField(*field)) {
      faults->Add({VerifyArea::kKey, index, db->Path + FORMAT_EXTENSION, -1, 0,
                   "a list key whose field holds no anchor", false});
      return DB_OK;
    }
    ListCheck check(db, records, *column, index, faults, ledger);
    return check.Run();
  }
  uint64_t size = 0;
  if (LengthOf(field->KeyFile.get(), &size) != DB_OK) return DB_READ_ERROR;
  const bool hash = KeyKind(field->Kind) == KIND_HASH;
  // The bitmaps first; the blocks take what the budget leaves.
  const uint64_t bits =
      Filing::BytesFor(records.slots) +
      (hash ? HashCheck::BitsBytes(size, field->KeySize + HASH_ENTRY_WORDS_SIZE)
            : TreeCheck::SeenBytes(size));
  const uint64_t spare = ledger->Spare();
  FileBlocks file(field->KeyFile.get(), size, spare > bits ? spare - bits : 0);
  if (!file.Allocate()) return DB_NO_MEMORY;
  Held blocks;
  blocks.Note(ledger, file.Bytes());
  Filing filing(records, *column, index, db->KeyFileName(field), faults);
  if (!filing.Allocate(ledger)) return DB_NO_MEMORY;
  KeyFigures figures;
  figures.field = index;
  int32_t result = DB_OK;
  if (hash) {
    HashCheck check(&file, &filing, &figures);
    result = check.Run(ledger);
  } else {
    TreeCheck check(&file, &filing, &figures);
    result = check.Run(ledger);
  }
  report->figures.push_back(figures);
  if (result == DB_OK && (file.Failed() || records.Failed())) result = DB_READ_ERROR;
  return result;
}

// A partial record at the end of the record file, what a write cut short
// (a full disk) leaves: reads and counts pass over it and the next add or
// load cuts or fills it, so it is a leftover. 0 or -2.
int32_t CheckRecordFileEnd(TztDatabase* db, Faults* faults) {
  uint64_t length = 0;
  if (LengthOf(db->RecordFile.get(), &length) != DB_OK) return DB_READ_ERROR;
  const uint64_t partial = length % static_cast<uint32_t>(db->RecordSize);
  if (partial == 0) return DB_OK;
  faults->Add({VerifyArea::kDeleteList, -1, db->RecordFile->Name(),
               static_cast<int64_t>(length - partial), 0,
               "the record file ends in a partial record of " + std::to_string(partial) +
                   " bytes",
               true});
  return DB_OK;
}

int32_t Verify(TztDatabase* db, const VerifyOptions& options, VerifyReport* report) {
  std::vector<int32_t> keys;
  int32_t result = ChooseKeys(db, options, &keys);
  if (result != DB_OK) return result;
  report->checkedKeys = keys;
  const bool everything = options.keys.empty();
  const bool listDatabase = db->Fields[0]->Type == TYPE_LINK;
  Faults faults(report, options.maxFaults);
  Ledger ledger(options.memoryBudget);

  Records records;
  if (db->RecordSlots(&records.slots) != DB_OK) return DB_READ_ERROR;
  if (!bulk::FieldInsideRecord(db, db->StatusField())) return DB_FORMAT_MISMATCH;
  for (int32_t i : keys) {
    const TztDatabaseField* field = db->Fields[i].get();
    if (!bulk::FieldInsideRecord(db, field)) return DB_FORMAT_MISMATCH;
    const bool list = KeyKind(field->Kind) == KIND_LIST;
    if (list && !IsListField(*field)) continue;
    result = AddColumn(field, list, &records);
    if (result != DB_OK) return result;
  }
  if (std::any_of(keys.begin(), keys.end(),
                  [db](int32_t i) { return KeyKind(db->Fields[i]->Kind) == KIND_LIST; }) &&
      db->StatusField()->Type == TYPE_REC_INFO_EX) {
    result = AddColumn(db->StatusField(), true, &records);
    if (result != DB_OK) return result;
  }
  result = PlaceValues(db, &records, &ledger);
  if (result == DB_OK) result = ScanRecords(db, &records);
  if (result != DB_OK) return result;
  if (!Active(db)) return DB_ABORTED;
  for (uint32_t r = 1; r < records.slots; ++r) report->live += records.IsDeleted(r) ? 0 : 1;
  report->records = records.slots > 0 ? records.slots - 1 : 0;

  if (everything) CheckFormat(db, &faults);
  if (everything && CheckRecordFileEnd(db, &faults) != DB_OK) return DB_READ_ERROR;
  for (int32_t i : keys) {
    result = CheckKey(db, i, records, &faults, &ledger, report);
    report->memoryPeak = ledger.Peak();
    if (result != DB_OK) return result;
    if (!Active(db)) return DB_ABORTED;
  }
  if (everything && !listDatabase && db->DeleteListFile) {
    uint64_t size = 0;
    if (LengthOf(db->DeleteListFile.get(), &size) != DB_OK) return DB_READ_ERROR;
    // Read once, in order: a few blocks are as good as many.
    FileBlocks list(db->DeleteListFile.get(), size, std::min(kDeleteListBlocks, ledger.Spare()));
    if (!list.Allocate()) return DB_NO_MEMORY;
    Held blocks;
    blocks.Note(&ledger, list.Bytes());
    result = CheckDeleteList(&list, records, db->Path + DELETE_LIST_EXTENSION, &faults, &ledger);
    if (result != DB_OK) return result;
    report->deleteListEntries = static_cast<int64_t>(size / DELETE_ENTRY_SIZE);
  }
  report->memoryPeak = ledger.Peak();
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
