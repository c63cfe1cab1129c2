/*
 * Builds a key file's tree by plain insertion, holding the whole tree in vectors until the file is
 * written. Run takes the data through four steps that must keep their order: Create fills tree_
 * from the filed records, Walk lists its nodes in key order in walk_, Sort turns that list into
 * the shape held by source_, left_, right_ and parent_, and Write encodes nodes and chains. Nodes
 * and links are plain indexes in memory and become file offsets in the last step. A cleared
 * RebuildActive ends the work between or inside steps, and Run then returns DB_OK.
 */
#include "rebuild/Bulkstepwise.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/Dbstatus.h"
#include "core/Database.h"
#include "core/Dbmain.h"
#include "keys/Treeformat.h"
#include "rebuild/Bulkread.h"
#include "rebuild/Bulksort.h"
#include "rebuild/Rebuild.h"
#include "rebuild/Rebuildreport.h"

namespace zt::bulk {

namespace {

using rebuild::Active;
using rebuild::FailStage;
using rebuild::ScaledProgress;

constexpr uint32_t kNone = 0;  // no child; the root is nobody's child
// Zero cannot mark the end of a chain, because link 0 is a real one: the root's emptied first
// link.
constexpr uint32_t kEndOfChain = UINT32_MAX;

// A binary tree of keys with a chain of records per node, as the tree file
// holds it; node 0 is the root with the empty key.
class MemoryTree {
 public:
  MemoryTree(const TztDatabaseField* field, size_t keySize, size_t keyCopy)
      : type_(field->Type), keySize_(keySize), keyCopy_(keyCopy) {}

  // The root and its emptied first link.
  void Reset(size_t capacity) {
    // A record adds at most one node, so one key per record plus the root's is the most that can
    // be needed.
    keys_.reserve((capacity + 1) * keySize_);
    AddNode(nullptr, kNone);
    // This link counts in length[0], so a root without records of its own has length 1, not 0.
    AppendLink(0, 0);
  }
  uint32_t AddNode(const uint8_t* value, uint32_t parent) {
    const uint32_t id = static_cast<uint32_t>(left.size());
    // The new bytes are zero, which gives the root its empty key and leaves zeros behind the
    // keyCopy_ bytes of other keys. Growing may move the array, so a pointer from KeyOf does not
    // outlast the next AddNode.
    keys_.resize(keys_.size() + keySize_, 0);
    if (value != nullptr && keyCopy_ > 0) std::memcpy(KeyOf(id), value, keyCopy_);
    left.push_back(kNone);
    right.push_back(kNone);
    this->parent.push_back(parent);
    head_.push_back(kEndOfChain);
    tail_.push_back(kEndOfChain);
    length.push_back(0);
    return id;
  }
  // Appending at the tail keeps a chain in the order of filing. The tail index saves a walk along
  // the chain for each record with a repeated key.
  void AppendLink(uint32_t node, uint32_t record) {
    const uint32_t link = static_cast<uint32_t>(records_.size());
    records_.push_back(record);
    next_.push_back(kEndOfChain);
    if (tail_[node] == kEndOfChain) {
      head_[node] = link;
    } else {
      next_[tail_[node]] = link;
    }
    tail_[node] = link;
    ++length[node];
  }
  // CompareValues of two keys, as the tree stages compare them.
  int32_t Compare(const uint8_t* a, const uint8_t* b) const {
    return CompareValues(a, b, type_, static_cast<int32_t>(keySize_));
  }
  uint8_t* KeyOf(uint32_t node) { return keys_.data() + node * keySize_; }
  const uint8_t* KeyOf(uint32_t node) const { return keys_.data() + node * keySize_; }
  uint32_t Nodes() const { return static_cast<uint32_t>(left.size()); }
  uint32_t Head(uint32_t node) const { return head_[node]; }
  uint32_t Next(uint32_t link) const { return next_[link]; }
  uint32_t Record(uint32_t link) const { return records_[link]; }

  // Indexed by node id and grown together in AddNode; Insert sets the child links directly.
  std::vector<uint32_t> left, right, parent, length;

 private:
  int32_t type_;
  size_t keySize_;
  size_t keyCopy_;
  std::vector<uint8_t> keys_;
  std::vector<uint32_t> head_, tail_, records_, next_;
};

class StepwiseBuild {
 public:
  StepwiseBuild(TztDatabase* db, TztDatabaseField* field, const StepwiseInput& in)
      : db_(db), field_(field), in_(in), keySize_(static_cast<size_t>(std::max(field->KeySize, 0))),
        nodeSize_(static_cast<uint64_t>(TreeNodeSize(field->KeySize))),
        tree_(field, keySize_,
              static_cast<size_t>(std::clamp<int64_t>(KeyCopySize(field->Type, field->Count), 0,
                                                      static_cast<int64_t>(keySize_)))) {}

  int32_t Run(uint8_t* buffer, size_t capacity);

 private:
  const uint8_t* Image(uint32_t record) const { return in_.images + (record - 1) * keySize_; }
  bool Insert(uint32_t record);
  uint32_t Create();
  bool Walk(uint32_t nodeCount);
  bool Successor(uint32_t* node) const;
  // Entry 0 is the root, entry i the node walk_[i - 1]. When the walk began with the root, entries
  // 0 and 1 are the same node.
  const uint8_t* EntryKey(uint32_t i) const { return tree_.KeyOf(i == 0 ? 0 : walk_[i - 1]); }
  bool InsertEntry(uint32_t i);
  void Sort();
  int32_t Write(uint8_t* buffer, size_t capacity);
  bool WriteNodes(FileWriter* out, uint64_t linkBase);
  bool WriteLinks(FileWriter* out, uint64_t linkBase);

  TztDatabase* db_;
  TztDatabaseField* field_;
  // A reference: the input and its arrays must outlive the build.
  const StepwiseInput& in_;
  // Must stay declared before tree_, whose initialiser reads it.
  size_t keySize_;
  uint64_t nodeSize_;
  MemoryTree tree_;
  std::vector<uint32_t> walk_;  // node-order entries 1.., as nodes of tree_
  // The output tree in insertion order: its node's source in tree_.
  std::vector<uint32_t> source_, left_, right_, parent_;
};

// ---- Creating Tree ------------------------------------------------------------------

// TreeInsert of one record; true when it added a node.
bool StepwiseBuild::Insert(uint32_t record) {
  const uint8_t* value = Image(record);
  uint32_t pos = 0;
  for (;;) {
    // Negative means the node's key orders before the value, so the descent goes right.
    const int32_t c = tree_.Compare(tree_.KeyOf(pos), value);
    if (c == 0) {
      tree_.AppendLink(pos, record);
      return false;
    }
    const uint32_t next = c < 0 ? tree_.right[pos] : tree_.left[pos];
    if (next == kNone) {
      // AddNode can move left and right, so the parent's link is set by index after it returns.
      const uint32_t id = tree_.AddNode(value, pos);
      (c < 0 ? tree_.right : tree_.left)[pos] = id;
      tree_.AppendLink(id, record);
      return true;
    }
    pos = next;
  }
}

// Files every record; the node count CreateTree reports: every insertion
// that did not add just one link, the first one always.
uint32_t StepwiseBuild::Create() {
  tree_.Reset(in_.filed);
  // With 2 records skipped and keys A, A, B filed, none of them empty, the count is 2 + 1 + 0 + 1
  // = 4. It serves as the scale of the progress in Walk.
  uint64_t counted = in_.skipped;
  for (uint64_t k = 0; k < in_.filed; ++k) {
    if (k % 1024 == 0 && !Active(db_)) return 0;
    const bool node = Insert(ItemRecord(in_.items[k]));
    // A first record with the empty key adds just a link to the root, so Insert returns false and
    // the second condition counts it.
    if (node || (k == 0 && in_.firstLiveFiled)) ++counted;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(counted, UINT32_MAX));
}

// ---- Ordering Nodes -----------------------------------------------------------------

// NextNode from *node: down the right and to the left end, or up while the
// key lies beyond the ancestor's; false at the end of the walk, or when
// the node reached is not beyond (the stepwise walk fails there).
bool StepwiseBuild::Successor(uint32_t* node) const {
  const uint32_t from = *node;
  const uint8_t* key = tree_.KeyOf(from);
  uint32_t at = tree_.right[from];
  if (at != kNone) {
    while (tree_.left[at] != kNone) at = tree_.left[at];
  } else {
    // The climb is steered by keys, not by which child it came from. If 5 hangs right of the root
    // and 3 left of 5, the climb from 3 stops at 5, and the one from 5 passes the root and ends
    // the walk.
    at = from;
    int32_t c = 0;
    do {
      if (at == 0) return false;
      at = tree_.parent[at];
      c = tree_.Compare(key, tree_.KeyOf(at));
    } while (c > 0);
  }
  *node = at;
  return true;
}

// The walk of OrderNodes: every node whose chain holds a record, the root
// only as the first node. False when the stage fails.
bool StepwiseBuild::Walk(uint32_t nodeCount) {
  rebuild::Stage(db_, STAGE_ORDERING_NODES);
  ScaledProgress ordering(db_, TREE_PROGRESS_ORDERING, std::max<uint32_t>(nodeCount, 1));
  uint32_t node = 0;
  while (tree_.left[node] != kNone) node = tree_.left[node];
  const uint32_t limit = tree_.Nodes() + 1;
  for (uint32_t steps = 0; Active(db_); ++steps) {
    if (steps > limit) return false;  // a cycle
    // The emptied link makes up 1 of the root's length, so only a greater length means records.
    const bool live = node != 0 || tree_.length[0] > 1;
    // When keys order below the empty one, the root is reached later and gets no entry here. Its
    // chain is still written, since Sort starts the output tree with node 0.
    if (live && (steps == 0 || node != 0)) {
      ordering.At(walk_.size());
      walk_.push_back(node);
    }
    const uint32_t from = node;
    if (!Successor(&node)) return true;
    // An ancestor with an equal key also stops the climb in Successor; this test turns that, and a
    // step backwards, into a failure.
    if (tree_.Compare(tree_.KeyOf(node), tree_.KeyOf(from)) <= 0) return false;
  }
  // An abort also returns true, so that false means a failed walk; Run checks Active afterwards.
  return true;
}

// ---- Sorting Keys -------------------------------------------------------------------

// InsertNode of entry i into the output tree; true when it was inserted.
bool StepwiseBuild::InsertEntry(uint32_t i) {
  const uint8_t* key = EntryKey(i);
  uint32_t pos = 0;
  int32_t c = 0;
  for (;;) {
    c = tree_.Compare(tree_.KeyOf(source_[pos]), key);
    // An equal key is already in the tree. This lets the final pass of Sort offer all entries
    // again, and drops entry 1 when it repeats the root.
    if (c == 0) return false;
    const uint32_t next = c < 0 ? right_[pos] : left_[pos];
    if (next == kNone) break;
    pos = next;
  }
  const uint32_t id = static_cast<uint32_t>(source_.size());
  (c < 0 ? right_ : left_)[pos] = id;
  source_.push_back(i == 0 ? 0 : walk_[i - 1]);
  left_.push_back(kNone);
  right_.push_back(kNone);
  parent_.push_back(pos);
  return true;
}

// Inserts the entries at halving strides, then offers all of them in ascending order to fill the
// gaps. With n = 10 the first pass takes entry 5, the second 2 and 7, and the third stops because
// half is 1; the final pass adds 1, 3, 4, 6, 8 and 9, or leaves out 1 if it is the root again.
void StepwiseBuild::Sort() {
  source_.assign(1, 0);
  left_.assign(1, kNone);
  right_.assign(1, kNone);
  parent_.assign(1, kNone);
  const uint32_t n = static_cast<uint32_t>(walk_.size()) + 1;
  if (n < 2) return;
  rebuild::Stage(db_, STAGE_SORTING_KEYS);
  ScaledProgress sorting(db_, TREE_PROGRESS_SORTING, n);
  uint32_t done = 0;
  for (uint32_t step = n, half = n;; step = half) {
    half /= 2;
    if (half <= 1 || !Active(db_)) break;
    sorting.At(done);
    for (uint32_t i = half; i < n; i += step) {
      if (InsertEntry(i)) ++done;
      if (n - i <= step) break;  // i + step would pass n (or wrap)
    }
  }
  for (uint32_t i = 0; i < n && Active(db_); ++i) {
    sorting.At(done);
    if (InsertEntry(i)) ++done;
  }
}

// ---- Adding Links -------------------------------------------------------------------

bool StepwiseBuild::WriteNodes(FileWriter* out, uint64_t linkBase) {
  const uint32_t nodes = static_cast<uint32_t>(source_.size());
  ScaledProgress links(db_, TREE_PROGRESS_LINKING, nodes);
  // Chains lie one after another in node order, so this running offset is right only while
  // WriteLinks goes through source_ in the same order.
  uint64_t chain = linkBase;
  for (uint32_t id = 0; id < nodes; ++id) {
    if (!Active(db_)) return false;
    links.At(id);
    uint8_t* node = out->Reserve(nodeSize_);
    if (node == nullptr) return false;
    std::memcpy(node, tree_.KeyOf(source_[id]), keySize_);
    const uint64_t length = tree_.length[source_[id]];
    // An id times nodeSize_ is the node's offset, so kNone stays 0. The length is at least 1, as
    // each node is created with a link, so length - 1 cannot wrap; a chain of 3 ends 2 link sizes
    // past its start.
    EncodeTreeNode(TreeNode{static_cast<uint32_t>(left_[id] * nodeSize_),
                            static_cast<uint32_t>(right_[id] * nodeSize_),
                            static_cast<uint32_t>(parent_[id] * nodeSize_),
                            static_cast<uint32_t>(chain),
                            static_cast<uint32_t>(chain + (length - 1) * TREE_LINK_SIZE)},
                   node + keySize_);
    chain += length * TREE_LINK_SIZE;
  }
  return true;
}

bool StepwiseBuild::WriteLinks(FileWriter* out, uint64_t linkBase) {
  uint64_t at = linkBase;
  for (uint32_t source : source_) {
    for (uint32_t link = tree_.Head(source); link != kEndOfChain; link = tree_.Next(link)) {
      uint8_t* bytes = out->Reserve(TREE_LINK_SIZE);
      if (bytes == nullptr) return false;
      const bool first = link == tree_.Head(source);
      const bool last = tree_.Next(link) == kEndOfChain;
      // Neighbours in a chain are adjacent in the file, so the offsets follow from at alone. Zero
      // can mark both ends because the root node occupies offset 0.
      EncodeTreeLink(TreeLink{first ? 0 : static_cast<uint32_t>(at - TREE_LINK_SIZE),
                              last ? 0 : static_cast<uint32_t>(at + TREE_LINK_SIZE),
                              tree_.Record(link)},
                     bytes);
      at += TREE_LINK_SIZE;
    }
  }
  return true;
}

int32_t StepwiseBuild::Write(uint8_t* buffer, size_t capacity) {
  rebuild::Stage(db_, STAGE_ADDING_LINKS);
  const uint64_t linkBase = source_.size() * nodeSize_;
  uint64_t links = 0;
  // Counts the chains of the output tree's nodes, the same ones WriteLinks writes, so the size set
  // below matches what follows.
  for (uint32_t source : source_) links += tree_.length[source];
  const uint64_t total = linkBase + links * TREE_LINK_SIZE;
  // Tested before the file is resized and before offsets are cut to 32 bits.
  if (!FitsInFile(0, total)) {
    rebuild::Position(db_, TREE_PROGRESS_RANGE);
    db_->FullFile = field_->KeyFile->Name();
    FailStage(db_, ERROR_ENTERING_KEY + StatusMessage(DB_FILE_FULL_STATUS) + "] " +
                       FileFullMessage(db_->FullFile));
    return DB_WRITE_ERROR;
  }
  FileWriter out(field_->KeyFile.get(), buffer, capacity);
  const bool ok = field_->KeyFile->SetSize(static_cast<uint32_t>(total)) == DB_OK &&
                  WriteNodes(&out, linkBase) && WriteLinks(&out, linkBase) && out.Flush();
  rebuild::Position(db_, TREE_PROGRESS_RANGE);
  // The writers also return false on an abort, which is not a write error and must not be reported
  // as one.
  if (ok || !Active(db_)) return DB_OK;
  FailStage(db_);
  return DB_WRITE_ERROR;
}

int32_t StepwiseBuild::Run(uint8_t* buffer, size_t capacity) {
  const uint32_t nodeCount = Create();
  // Has to precede Walk: an aborted Create returns 0 and leaves a partial tree.
  if (!Active(db_)) return DB_OK;
  if (!Walk(nodeCount)) {
    FailStage(db_);
    return DB_OK;
  }
  if (!Active(db_)) return DB_OK;
  Sort();
  if (!Active(db_)) return DB_OK;
  return Write(buffer, capacity);
}

}  // namespace

int32_t BuildStepwiseInMemory(TztDatabase* db, TztDatabaseField* field, const StepwiseInput& in,
                              uint8_t* buffer, size_t capacity) {
  // The vectors can throw at any growth. The build is local to this block, so its memory is
  // released before the handler reports the failure.
  try {
    StepwiseBuild build(db, field, in);
    return build.Run(buffer, capacity);
  } catch (const std::bad_alloc&) {
    FailStage(db);
    return DB_NO_MEMORY;
  }
}

}  // namespace zt::bulk
