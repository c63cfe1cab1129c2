// The tree stages of the index rebuild. CreateTree files every live record
// in an empty tree file; ReorganiseTree copies the nodes in key order into
// the node-order work file (".b"), inserts them middle entries first into
// the output work file (".o"), copies every chain behind the nodes in
// consecutive slots and puts the output in place of the key file.
// Layout of the result: docs/rebuild.md.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/Database.h"
#include "core/Dbmain.h"
#include "rebuild/Rebuild.h"
#include "rebuild/Rebuildreport.h"
#include "keys/Dbtree.h"

namespace zt {

namespace {

using rebuild::Active;
using rebuild::FailStage;
using rebuild::Retry;

uint32_t NodeSize(const TztDatabaseField* f) {
  return static_cast<uint32_t>(TreeNodeSize(f->KeySize));
}

// ---- Plain transfers on the work files ---------------------------------------

// Whole transfers at an offset; the data file retries a bounded number of
// times, so false means the transfer keeps failing.
bool ReadAt(Tztdb* file, void* buffer, uint32_t count, uint32_t offset) {
  const int32_t n = static_cast<int32_t>(count);
  return file->ReadAt(buffer, n, static_cast<int32_t>(offset)) == n;
}

bool WriteAt(Tztdb* file, const void* buffer, uint32_t count, uint32_t offset) {
  const int32_t n = static_cast<int32_t>(count);
  return n == 0 || file->WriteAt(buffer, n, static_cast<int32_t>(offset)) == n;
}

// The file's length, or -1 when it cannot be read.
int64_t LengthOf(Tztdb* file) {
  int32_t size = -1;
  Retry([&] {
    size = file->Size();
    return size == -1 ? DB_READ_ERROR : DB_OK;
  });
  return size == -1 ? -1 : static_cast<int64_t>(static_cast<uint32_t>(size));
}

bool WriteWords(Tztdb* file, const TreeNode& n, uint32_t offset) {
  uint8_t words[TREE_NODE_WORDS_SIZE];
  EncodeTreeNode(n, words);
  return WriteAt(file, words, TREE_NODE_WORDS_SIZE, offset);
}

// ---- Fresh files ---------------------------------------------------------------

// A root node at offset 0: the empty key in its record form, then left 0,
// right 0, parent 0, head E, tail E.
bool InitTreeFile(TztDatabase* db, Tztdb* file, TztDatabaseField* field, uint32_t e) {
  uint8_t* slice = db->RecordBuffer.get() + field->RecordOffset;
  std::memset(slice, 0, static_cast<size_t>(field->KeySize));
  if (field->Value) std::memset(field->Value, 0, static_cast<size_t>(field->KeySize));
  db->FieldToBuffer(field);
  return WriteAt(file, slice, static_cast<uint32_t>(field->KeySize), 0) &&
         WriteWords(file, TreeNode{0, 0, 0, e, e}, static_cast<uint32_t>(field->KeySize));
}

// The emptied link at offset E that a fresh tree's root chain starts with.
bool WriteEmptyItem(Tztdb* file, uint32_t e) {
  const uint8_t link[TREE_LINK_SIZE] = {};
  return WriteAt(file, link, TREE_LINK_SIZE, e);
}

// ---- CreateTree ------------------------------------------------------------------

int32_t InsertRecords(TztDatabase* db, TztDatabaseField* field, uint32_t slots,
                      uint32_t* nodeCount) {
  int64_t lastSize = 0;
  for (uint32_t r = 1; r < slots && Active(db); ++r) {
    rebuild::Position(db, rebuild::TreePosition(TREE_PROGRESS_CREATING, r, slots));
    bool deleted = false;
    if (!rebuild::ReadKeyAndStatus(db, field, r, &deleted)) {
      rebuild::Error(db, ERROR_READING_RECORDS);
      FailStage(db);
      return DB_READ_ERROR;
    }
    if (deleted) continue;
    const int32_t c = TreeInsert(db, field, r);
    if (c != DB_OK) {
      rebuild::Error(db, ERROR_ENTERING_KEY + StatusMessage(c) + "]" +
                             (db->FullFile.empty() ? "" : " " + FileFullMessage(db->FullFile)));
      FailStage(db);
      return DB_NOT_KEY_FIELD;
    }
    // A duplicate adds one link; anything else added a node.
    const int64_t size = LengthOf(field->KeyFile.get());
    if (size != lastSize + TREE_LINK_SIZE) ++*nodeCount;
    lastSize = size;
  }
  return DB_OK;
}

// ---- OrderNodes ------------------------------------------------------------------

// Whether the chain of the cursor's node (cursor on its head) holds a live
// record. Position moves along the chain; CurrentNode stays.
int32_t ChainIsLive(TztDatabase* db, TztDatabaseField* field, int64_t maxLinks,
                    bool* live) {
  *live = false;
  for (int64_t steps = 0; field->Position != 0; ++steps) {
    if (steps > maxLinks) return DB_KEY_LINK_ERROR;
    TreeLink link;
    const int32_t status = ReadLink(db, field, &link);
    if (status != DB_OK) return status;
    if (link.record != 0) {
      *live = true;
      return DB_OK;
    }
    field->Position = static_cast<int32_t>(link.next);
  }
  return DB_OK;
}

// Copies into the node-order file, in ascending key order, every node whose
// chain holds a live record, the root only when it is the first node of the
// walk. A walk of the records by KEY_FIRST_KEY and KEY_NEXT_KEY takes the
// same nodes from a tree fresh from CreateTree (whose only emptied link is
// the root's first): it reaches the root's live records only when the root
// is the smallest key, through the follow-up of KEY_FIRST_KEY, and passes
// the root over when it climbs to it later. The copy of the root is never
// inserted (its key equals the output root's), but it counts in the
// entries, which decide the stride passes of SortKeys.
int32_t OrderNodes(TztDatabase* db, TztDatabaseField* field, Tztdb* nodes,
                   uint32_t nodeCount) {
  rebuild::Stage(db, STAGE_ORDERING_NODES);
  const uint32_t e = NodeSize(field);
  const int64_t keySize = LengthOf(field->KeyFile.get());
  if (keySize < 0) return DB_READ_ERROR;
  uint32_t c = 0;
  uint32_t at = e;  // behind the node-order file's own root
  bool first = true;
  int32_t status = FirstNode(db, field);
  for (int64_t steps = 0; status == DB_OK && Active(db); ++steps) {
    if (steps > keySize / e) return DB_KEY_NODE_ERROR;
    bool live = false;
    status = ChainIsLive(db, field, keySize / TREE_LINK_SIZE, &live);
    if (status != DB_OK) return status;
    if (live && (first || field->CurrentNode != static_cast<int32_t>(TREE_ROOT))) {
      rebuild::Position(db, rebuild::TreePosition(TREE_PROGRESS_ORDERING, c, nodeCount));
      ++c;
      if (!WriteAt(nodes, field->NodeBuffer.get(), e, at)) return DB_WRITE_ERROR;
      at += e;
    }
    // NextNode climbs by comparing Value with the ancestors' keys.
    std::memcpy(field->Value, field->NodeBuffer.get(), static_cast<size_t>(field->KeySize));
    status = NextNode(db, field);
    first = false;
  }
  return status == DB_END_OF_FILE ? DB_OK : status;
}

// ---- SortKeys and InsertNode -----------------------------------------------------

enum class Inserted { kYes, kPresent, kFailed };

// Inserts the node entry into the output tree, whose length is *outSize,
// as a leaf. stored is a work buffer of E bytes.
Inserted InsertNode(uint8_t* entry, Tztdb* out, const TztDatabaseField* field,
                    uint32_t e, uint8_t* stored, uint32_t* outSize) {
  const uint32_t k = static_cast<uint32_t>(field->KeySize);
  TreeNode mine = DecodeTreeNode(entry + k);
  mine.left = mine.right = 0;
  uint32_t pos = TREE_ROOT, parent = TREE_ROOT;
  TreeNode node;
  int32_t c = 0;
  for (uint32_t steps = 0;; ++steps) {
    if (steps > *outSize / e || !ReadAt(out, stored, e, pos)) return Inserted::kFailed;
    node = DecodeTreeNode(stored + k);
    c = CompareValues(stored, entry, field->Type, field->KeySize);
    if (c == 0) return Inserted::kPresent;
    parent = pos;
    pos = c < 0 ? node.right : node.left;
    if (pos == 0) break;
  }
  const uint32_t newPos = *outSize;
  (c < 0 ? node.right : node.left) = newPos;
  mine.parent = parent;
  EncodeTreeNode(mine, entry + k);
  if (!WriteWords(out, node, parent + k) || !WriteAt(out, entry, e, newPos)) {
    return Inserted::kFailed;
  }
  *outSize += e;
  return Inserted::kYes;
}

struct SortState {
  Tztdb* nodes;
  Tztdb* out;
  uint8_t* entry;
  uint8_t* stored;
  uint32_t n;
  uint32_t outSize;
  uint32_t done = 0;
};

bool InsertEntry(const TztDatabaseField* field, uint32_t i, SortState* s) {
  const uint32_t e = NodeSize(field);
  if (!ReadAt(s->nodes, s->entry, e, i * e)) return false;
  const Inserted r = InsertNode(s->entry, s->out, field, e, s->stored, &s->outSize);
  if (r == Inserted::kYes) ++s->done;
  return r != Inserted::kFailed;
}

// Stride passes (the middle entry, then the middles of the halves, ...)
// and a final pass over every entry.
bool InsertEntries(TztDatabase* db, const TztDatabaseField* field, SortState* s) {
  const auto report = [&] {
    rebuild::Position(db, rebuild::TreePosition(TREE_PROGRESS_SORTING, s->done, s->n));
  };
  for (uint32_t step = s->n, half = s->n;; step = half) {
    half /= 2;
    if (half <= 1 || !Active(db)) break;
    report();
    for (uint32_t i = half; i < s->n; i += step) {
      if (!InsertEntry(field, i, s)) return false;
    }
  }
  for (uint32_t i = 0; i < s->n && Active(db); ++i) {
    report();
    if (!InsertEntry(field, i, s)) return false;
  }
  return true;
}

// The output root: the empty key with the words of the key file's root,
// without children, so that it keeps the root's chain.
bool WriteOutputRoot(TztDatabase* db, TztDatabaseField* field, Tztdb* out,
                     uint8_t* buffer) {
  field->Position = TREE_ROOT;
  field->CursorState = AT_NODE;
  TreeNode root;
  if (Retry([&] { return ReadNode(db, field, &root); }) != DB_OK) return false;
  root.left = root.right = 0;
  const uint32_t k = static_cast<uint32_t>(field->KeySize);
  std::memset(buffer, 0, k);
  EncodeTreeNode(root, buffer + k);
  return WriteAt(out, buffer, NodeSize(field), TREE_ROOT);
}

// false when the stage must fail.
bool SortKeys(TztDatabase* db, TztDatabaseField* field, Tztdb* out, Tztdb* nodes) {
  const uint32_t e = NodeSize(field);
  std::unique_ptr<uint8_t[]> buffers(new (std::nothrow) uint8_t[2 * static_cast<size_t>(e)]);
  if (!buffers || !WriteOutputRoot(db, field, out, buffers.get())) return false;
  const int64_t size = LengthOf(nodes);
  if (size < 0) return false;
  SortState s{nodes, out, buffers.get(), buffers.get() + e,
              static_cast<uint32_t>(size / e), e};
  if (s.n < 2) return true;
  rebuild::Stage(db, STAGE_SORTING_KEYS);
  return InsertEntries(db, field, &s);
}

// ---- AddLinks --------------------------------------------------------------------

// Copies the chain of output node i, read from the key file, to the end of
// the output file and points the node at the copy.
bool CopyChain(TztDatabase* db, TztDatabaseField* field, Tztdb* out, uint32_t i,
               int64_t maxLinks, uint32_t* outSize) {
  const uint32_t e = NodeSize(field);
  const uint32_t k = static_cast<uint32_t>(field->KeySize);
  uint8_t* node = field->NodeBuffer.get();
  if (!ReadAt(out, node, e, i * e)) return false;
  TreeNode words = DecodeTreeNode(node + k);
  if (words.head == 0) return true;
  uint32_t cursor = words.head;
  words.head = *outSize;
  int64_t steps = 0;
  do {
    if (++steps > maxLinks) return false;
    const uint32_t at = *outSize;
    field->Position = static_cast<int32_t>(cursor);
    field->CursorState = AT_LINK;
    TreeLink link;
    if (Retry([&] { return ReadLink(db, field, &link); }) != DB_OK) return false;
    cursor = link.next;
    if (link.prev != 0) link.prev = at - TREE_LINK_SIZE;
    if (link.next != 0) link.next = at + TREE_LINK_SIZE;
    uint8_t bytes[TREE_LINK_SIZE];
    EncodeTreeLink(link, bytes);
    if (!WriteAt(out, bytes, TREE_LINK_SIZE, at)) return false;
    *outSize += TREE_LINK_SIZE;
    words.tail = at;
  } while (cursor != 0);
  return WriteWords(out, words, i * e + k);
}

void AddLinks(TztDatabase* db, TztDatabaseField* field, Tztdb* out) {
  const int64_t size = LengthOf(out);
  const int64_t keySize = LengthOf(field->KeyFile.get());
  const uint32_t n = size < 0 ? 0 : static_cast<uint32_t>(size / NodeSize(field));
  rebuild::Stage(db, STAGE_ADDING_LINKS);
  if (size < 0 || keySize < 0) FailStage(db);
  uint32_t outSize = static_cast<uint32_t>(size);
  for (uint32_t i = 0; i < n && Active(db); ++i) {
    rebuild::Position(db, rebuild::TreePosition(TREE_PROGRESS_LINKING, i, n));
    if (!CopyChain(db, field, out, i, keySize / TREE_LINK_SIZE, &outSize)) FailStage(db);
  }
  rebuild::Position(db, TREE_PROGRESS_RANGE);
}

// ---- Work files ------------------------------------------------------------------

// A work file beside the key file. Closing releases the handle even when
// the close fails, so that the file can then be deleted or renamed.
class WorkFile {
 public:
  explicit WorkFile(std::string name) : name_(std::move(name)) {}
  ~WorkFile() { Close(); }

  bool Make() {
    file_.reset(new (std::nothrow) Tztdb);
    if (file_ && file_->Create(name_) == DB_OK) return true;
    Remove();
    return false;
  }
  void Close() {
    if (file_ && file_->IsOpen()) file_->Close();
    file_.reset();
  }
  void Remove() {
    Close();
    Tztdb().Delete(name_);
  }
  Tztdb* get() const { return file_.get(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::unique_ptr<Tztdb> file_;
};

// Closes the key file of CreateTree, deletes it and renames the output
// tree to its name, then opens the new file through the key-file object.
void SwapIn(TztDatabase* db, TztDatabaseField* field, const std::string& keyName,
            WorkFile* out) {
  out->Close();
  field->KeyFile->Close();
  // A failed close keeps its handle, which would block the delete.
  if (field->KeyFile->IsOpen()) field->KeyFile.reset(new (std::nothrow) Tztdb);
  Tztdb files;
  const int32_t moved = Retry([&] {
    files.Delete(keyName);
    return files.Rename(out->name(), keyName);
  });
  if (moved != DB_OK) {
    // The key file may be gone: the previous one must come back.
    FailStage(db);
    out->Remove();
    return;
  }
  if (field->KeyFile) field->KeyFile->Open(keyName);
}

}  // namespace

int32_t CreateTree(TztDatabase* db, TztDatabaseField* field, uint32_t* nodeCount) {
  uint32_t counted = 0;
  uint32_t slots = 0;
  Tztdb* key = field->KeyFile.get();
  const uint32_t e = NodeSize(field);
  int32_t result = db->RecordSlots(&slots) == DB_OK ? DB_OK : DB_READ_ERROR;
  if (result != DB_OK) {
    rebuild::Error(db, ERROR_READING_RECORDS);
  } else if (Retry([&] { return key->SetSize(0) == DB_OK ? DB_OK : DB_WRITE_ERROR; }) != DB_OK ||
             !InitTreeFile(db, key, field, e) || !WriteEmptyItem(key, e)) {
    result = DB_WRITE_ERROR;
  } else {
    rebuild::Stage(db, STAGE_CREATING_TREE);
    rebuild::Range(db, TREE_PROGRESS_RANGE);
    result = InsertRecords(db, field, slots, &counted);
  }
  if (result != DB_OK) FailStage(db);
  if (nodeCount) *nodeCount = counted;
  return result;
}

int32_t ReorganiseTree(TztDatabase* db, TztDatabaseField* field, uint32_t nodeCount) {
  const std::string keyName = db->KeyFileName(field);
  // Without work files the tree of CreateTree stays: correct, unbalanced.
  WorkFile nodes(keyName + TREE_NODE_ORDER_EXTENSION);
  if (!nodes.Make()) return DB_OK;
  WorkFile out(keyName + TREE_OUTPUT_EXTENSION);
  if (!out.Make()) {
    nodes.Remove();
    return DB_OK;
  }
  const uint32_t e = NodeSize(field);
  if (!InitTreeFile(db, nodes.get(), field, e) || !InitTreeFile(db, out.get(), field, e)) {
    FailStage(db);
  }
  if (Active(db) && OrderNodes(db, field, nodes.get(), nodeCount) != DB_OK) FailStage(db);
  if (Active(db) && !SortKeys(db, field, out.get(), nodes.get())) FailStage(db);
  nodes.Remove();
  if (Active(db)) AddLinks(db, field, out.get());
  if (Active(db)) {
    SwapIn(db, field, keyName, &out);
  } else {
    out.Remove();
  }
  return DB_OK;
}

}  // namespace zt
