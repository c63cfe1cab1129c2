#include "keys/Dbtree.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/Database.h"
#include "core/Databasefield.h"
#include "core/Db.h"
#include "core/Dbmain.h"
#include "base/Dbstatus.h"
#include "core/Dbtypes.h"
#include "core/Dbwait.h"
#include "base/Endian.h"

namespace zt {

namespace {

// ---- Field helpers ---------------------------------------------------------

int32_t NodeSize(const TztDatabaseField* f) { return TreeNodeSize(f->KeySize); }

// Offsets are unsigned 32-bit; the cursor member keeps their bit pattern.
uint32_t Pos(const TztDatabaseField* f) { return static_cast<uint32_t>(f->Position); }
void SetPos(TztDatabaseField* f, uint32_t p) { f->Position = static_cast<int32_t>(p); }
uint32_t Current(const TztDatabaseField* f) { return static_cast<uint32_t>(f->CurrentNode); }

// The key file is open and the buffers fit a node.
bool Ready(const TztDatabaseField* f) {
  return f->KeyFile && f->NodeBuffer && f->SaveBuffer && f->Value &&
         f->KeySize >= 0 && f->BufferSize >= NodeSize(f);
}

bool IsTreeKey(const TztDatabaseField* f) { return KeyKind(f->Kind) == KIND_TREE; }

bool ValueIsNull(const TztDatabaseField* f) {
  return IsNullValue(f->Value, f->Type, f->KeySize) != 0;
}

// KEY_SKIP_NULL keys file nothing and write nothing for a null value.
bool SkipsNull(const TztDatabaseField* f) {
  return (f->Kind & KEY_SKIP_NULL) && ValueIsNull(f);
}

int32_t Compare(const TztDatabaseField* f, const uint8_t* a, const uint8_t* b) {
  return CompareValues(a, b, f->Type, f->KeySize);
}

// The key of the node last read.
const uint8_t* NodeKey(const TztDatabaseField* f) { return f->NodeBuffer.get(); }

// File length, or -1.
int64_t FileSize(const TztDatabaseField* f) {
  int32_t size = f->KeyFile->Size();
  return size == -1 ? -1 : static_cast<int64_t>(static_cast<uint32_t>(size));
}

// ---- Retries and locks -----------------------------------------------------

// Repeats op while it fails, at most kRetryBudget times in all, and returns
// its last status. Another holder's lock inside op is waited out by the data
// file itself; what reaches here is a failure that may not heal.
template <typename Op>
int32_t Repeat(Op op) {
  return RetryBounded(op);
}

// Takes the one-byte lock at offset, waiting as long as another holder has
// it; any other failure is retried a bounded number of times.
int32_t LockByte(TztDatabaseField* f, uint32_t offset) {
  return WaitLockByte(f->KeyFile.get(), offset);
}

int32_t UnlockByte(TztDatabaseField* f, uint32_t offset) {
  return Repeat([&] { return f->KeyFile->Unlock(static_cast<int32_t>(offset), 1); });
}

// Counts the steps of a walk and fails it once it has taken more steps than
// the file has slots of one size: in a sound file no walk visits a node or
// a link twice, so more steps mean a cycle.
class StepGuard {
 public:
  // passes: how often a walk may pass one slot.
  StepGuard(const TztDatabaseField* f, int32_t slot, int64_t passes = 1)
      : f_(f), slot_(slot), passes_(passes) {}

  bool Step() {
    if (++steps_ <= limit_) return true;
    // The file may have grown since the limit was taken.
    int64_t size = FileSize(f_);
    limit_ = (size < 0 ? 0 : size / slot_) * passes_ + 1;
    return steps_ <= limit_;
  }

 private:
  const TztDatabaseField* f_;
  int64_t slot_;
  int64_t passes_;
  int64_t steps_ = 0;
  int64_t limit_ = 0;
};

// Counts one step along a chain in ChainSteps, which lasts between calls:
// positive for steps forward, negative backward, begun again on a turn, so
// that browsing to and fro is never cut short but a chain that loops is.
// False once the steps one way pass capacity, the links the file can hold.
bool CountChainStep(TztDatabaseField* f, bool forward, int64_t capacity) {
  if (forward != (f->ChainSteps >= 0)) f->ChainSteps = 0;
  f->ChainSteps += forward ? 1 : -1;
  return (f->ChainSteps < 0 ? -f->ChainSteps : f->ChainSteps) <= capacity;
}

// ---- Raw transfers ---------------------------------------------------------

// Under the writers' lock no other process changes the tree: the read need
// not ask for a reader's node lock.
int32_t ReadBytes(const TztDatabase* db, TztDatabaseField* f, uint32_t offset, void* buffer,
                  int32_t count) {
  Tztdb* file = f->KeyFile.get();
  const int32_t at = static_cast<int32_t>(offset);
  const int32_t done = db != nullptr && db->WritersLockHeld
                           ? file->ReadAtUnguarded(buffer, count, at)
                           : file->ReadAt(buffer, count, at);
  return done == count ? DB_OK : DB_READ_ERROR;
}

int32_t WriteBytes(TztDatabase* db, TztDatabaseField* f, uint32_t offset,
                   const void* buffer, int32_t count) {
  Tztdb* file = f->KeyFile.get();
  if (file->Seek(static_cast<int32_t>(offset), SEEK_FROM_START) !=
      static_cast<int32_t>(offset)) {
    return DB_LSEEK_ERROR;
  }
  int32_t done = file->WriteHere(db->WriteThrough ? 1 : 0, buffer,
                                 static_cast<uint32_t>(count));
  return done == count ? DB_OK : DB_WRITE_ERROR;
}

// True when [offset, offset + count) lies wholly inside the file. A tree
// file only grows while open, so a length seen once answers most asks.
bool InsideFile(const TztDatabaseField* f, uint32_t offset, int32_t count) {
  return count >= 0 && f->KeyFile->Reaches(uint64_t{offset} + static_cast<uint32_t>(count));
}

// ---- Cursor helpers --------------------------------------------------------

// Puts the cursor on the head of the node at Position, whose words are n.
int32_t EnterChain(TztDatabaseField* f, const TreeNode& n) {
  f->CurrentNode = f->Position;
  f->ChainSteps = 0;
  SetPos(f, n.head);
  f->CursorState = AT_LINK;
  return DB_OK;
}

// Follows left (or right) words from the node n at Position to the end.
// -2 for a node that cannot be read, -21 for a cycle.
int32_t FollowToEnd(TztDatabase* db, TztDatabaseField* f, TreeNode* n,
                    bool left, StepGuard* guard) {
  for (uint32_t next = left ? n->left : n->right; next != 0;
       next = left ? n->left : n->right) {
    if (!guard->Step()) return DB_KEY_NODE_ERROR;
    SetPos(f, next);
    if (ReadNode(db, f, n) != DB_OK) return DB_READ_ERROR;
  }
  return DB_OK;
}

// The descent of SearchNode; -2 when a node cannot be read, so that callers
// can tell it from a cycle (-21).
int32_t Descend(TztDatabase* db, TztDatabaseField* f, TreeNode* node) {
  if (f->CursorState != AT_NODE) return DB_TREE_NOT_LIST;
  StepGuard guard(f, NodeSize(f));
  uint32_t last = Pos(f);
  TreeNode n;
  do {
    if (!guard.Step()) return DB_KEY_NODE_ERROR;
    last = Pos(f);
    if (ReadNode(db, f, &n) != DB_OK) return DB_READ_ERROR;
    if (node) *node = n;
    int32_t c = Compare(f, NodeKey(f), f->Value);
    if (c == 0) return DB_OK;
    SetPos(f, c < 0 ? n.right : n.left);
  } while (Pos(f) != 0);
  SetPos(f, last);
  return DB_END_OF_FILE;
}

// NextNode (forward) and PrevNode.
int32_t StepNode(TztDatabase* db, TztDatabaseField* f, bool forward) {
  if (f->CursorState == AT_LINK) {
    f->CursorState = AT_NODE;
    f->Position = f->CurrentNode;
  }
  TreeNode n;
  if (ReadNode(db, f, &n) != DB_OK) return DB_READ_ERROR;
  // The node reached must lie strictly beyond this one: a node that links to
  // itself or back would otherwise be met again on every move.
  std::memcpy(f->SaveBuffer.get(), NodeKey(f), static_cast<size_t>(f->KeySize));
  const auto beyond = [&] {
    const int32_t c = Compare(f, NodeKey(f), f->SaveBuffer.get());
    return forward ? c > 0 : c < 0;
  };
  StepGuard guard(f, NodeSize(f));
  uint32_t down = forward ? n.right : n.left;
  if (down != 0) {
    SetPos(f, down);
    if (ReadNode(db, f, &n) != DB_OK) return DB_READ_ERROR;
    int32_t status = FollowToEnd(db, f, &n, forward, &guard);
    if (status != DB_OK) return status;
    return beyond() ? EnterChain(f, n) : DB_KEY_NODE_ERROR;
  }
  // Climb while the cursor's key lies beyond the ancestor's. The children of
  // the root store parent 0, which is the root's own offset, so only the
  // root itself ends the climb.
  int32_t c;
  do {
    if (Pos(f) == TREE_ROOT) return DB_END_OF_FILE;
    if (!guard.Step()) return DB_KEY_NODE_ERROR;
    SetPos(f, n.parent);
    if (ReadNode(db, f, &n) != DB_OK) return DB_READ_ERROR;
    c = Compare(f, f->Value, NodeKey(f));
  } while (forward ? c > 0 : c < 0);
  return beyond() ? EnterChain(f, n) : DB_KEY_NODE_ERROR;
}

// FirstNode (leftmost) and LastNode.
int32_t EndNode(TztDatabase* db, TztDatabaseField* f, bool first) {
  SetPos(f, TREE_ROOT);
  f->CursorState = AT_NODE;
  TreeNode n;
  if (ReadNode(db, f, &n) != DB_OK) return DB_READ_ERROR;
  StepGuard guard(f, NodeSize(f));
  int32_t status = FollowToEnd(db, f, &n, first, &guard);
  return status != DB_OK ? status : EnterChain(f, n);
}

// NextLink (forward) and PrevLink: one link read under the node lock.
int32_t StepLink(TztDatabase* db, TztDatabaseField* f, bool forward) {
  if (f->CursorState != AT_LINK) return DB_LIST_NOT_TREE;
  int32_t status = LockByte(f, Current(f));
  if (status != DB_OK) return status;
  TreeLink l;
  int32_t read = ReadLink(db, f, &l);
  UnlockByte(f, Current(f));
  if (read != DB_OK) return DB_READ_ERROR;
  uint32_t to = forward ? l.next : l.prev;
  if (to == 0) return forward ? DB_END_OF_FILE : DB_BEGIN_OF_FILE;
  const uint32_t from = Pos(f);
  if (to == from || !CountChainStep(f, forward, FileSize(f) / TREE_LINK_SIZE)) {
    return DB_KEY_LINK_ERROR;
  }
  SetPos(f, to);
  // The link reached must link back: a chain bent back on itself does not.
  read = ReadLink(db, f, &l);
  if (read != DB_OK) return read;
  return (forward ? l.prev : l.next) == from ? DB_OK : DB_KEY_LINK_ERROR;
}

// FirstLink (backward to the start) and LastLink.
int32_t EndLink(TztDatabase* db, TztDatabaseField* f, bool first) {
  if (f->CursorState != AT_LINK) return DB_LIST_NOT_TREE;
  StepGuard guard(f, TREE_LINK_SIZE);
  const int32_t end = first ? DB_BEGIN_OF_FILE : DB_END_OF_FILE;
  for (;;) {
    if (!guard.Step()) return DB_KEY_LINK_ERROR;
    int32_t status = StepLink(db, f, !first);
    if (status == end) return DB_OK;
    if (status != DB_OK) return status;
  }
}

enum class Relation { kGreater, kLess, kGreaterEqual, kLessEqual };

int32_t SearchRelative(TztDatabase* db, TztDatabaseField* f, Relation rel) {
  f->CursorState = AT_NODE;
  SetPos(f, TREE_ROOT);
  TreeNode n;
  int32_t status = Descend(db, f, &n);
  if (status != DB_OK && status != DB_END_OF_FILE) return status;
  f->CurrentNode = f->Position;
  int32_t c = Compare(f, f->Value, NodeKey(f));
  bool stay = false;
  switch (rel) {
    case Relation::kGreater: stay = c < 0; break;
    case Relation::kLess: stay = c > 0; break;
    case Relation::kGreaterEqual: stay = c <= 0; break;
    case Relation::kLessEqual: stay = c >= 0; break;
  }
  if (stay) return EnterChain(f, n);
  bool forward = rel == Relation::kGreater || rel == Relation::kGreaterEqual;
  return StepNode(db, f, forward);
}

// ---- Insert and remove -----------------------------------------------------

// A node's key as it is stored: Value's key copy, zero-padded to KeySize.
void KeyImage(const TztDatabaseField* f, uint8_t* key) {
  std::memset(key, 0, static_cast<size_t>(f->KeySize));
  if (KeyCopySize(f->Type, f->Count) <= f->KeySize) {
    KeyCopy(key, f->Value, f->Type, f->Count);
  } else {
    std::memcpy(key, f->Value, static_cast<size_t>(f->KeySize));
  }
}

// Writes the key of the node at p from Value, once, with its first link.
int32_t WriteKey(TztDatabase* db, TztDatabaseField* f, uint32_t p) {
  if (f->KeySize == 0) return DB_OK;
  uint8_t* key = f->NodeBuffer.get();
  KeyImage(f, key);
  return Repeat([&] { return WriteBytes(db, f, p, key, f->KeySize); });
}

// Steps 3 to 7 of AddLink, under the node lock: append the link, hook it
// behind the old tail (or write the key of a new node), then the node.
int32_t AppendToChain(TztDatabase* db, TztDatabaseField* f, TreeNode* node,
                      uint32_t record, uint32_t p) {
  f->CursorState = AT_LINK;
  uint32_t l = 0;
  int32_t status = AppendSlot(db, f, &l);
  if (status != DB_OK) return status;
  const uint32_t oldTail = node->tail;
  TreeLink tail;
  if (oldTail != 0) {
    SetPos(f, oldTail);
    status = Repeat([&] { return ReadLink(db, f, &tail); });
    if (status != DB_OK) return status;
    tail.next = l;
  } else {
    node->head = l;
  }
  TreeLink fresh{oldTail, 0, record};
  node->tail = l;
  SetPos(f, l);
  status = Repeat([&] { return WriteLink(db, f, fresh); });
  if (status != DB_OK) return status;
  if (oldTail != 0) {
    SetPos(f, oldTail);
    status = Repeat([&] { return WriteLink(db, f, tail); });
  } else {
    status = WriteKey(db, f, p);
  }
  if (status != DB_OK) return status;
  f->CursorState = AT_NODE;
  SetPos(f, p);
  return Repeat([&] { return WriteNode(db, f, *node); });
}

// Walks from the root to Value's place. -21 for a cycle, -2 for a node
// that stays unreadable.
int32_t Locate(TztDatabase* db, TztDatabaseField* f, TreePlace* place) {
  SetPos(f, TREE_ROOT);
  f->CursorState = AT_NODE;
  StepGuard guard(f, NodeSize(f));
  do {
    if (!guard.Step()) return DB_KEY_NODE_ERROR;
    place->at = Pos(f);
    int32_t status = Repeat([&] { return ReadNode(db, f, &place->node); });
    if (status != DB_OK) return status;
    const int32_t c = Compare(f, NodeKey(f), f->Value);
    if (c == 0) {
      place->found = true;
      return DB_OK;
    }
    place->right = c < 0;
    SetPos(f, place->right ? place->node.right : place->node.left);
  } while (Pos(f) != 0);
  return DB_OK;
}

// A new node for Value with its one link, in one write at the end of the
// file (the node, then the link at node + E, as two appends would lay them
// out); nothing points to it until its parent's words are written last.
int32_t AppendNode(TztDatabase* db, TztDatabaseField* f, TreePlace* place, uint32_t record) {
  int64_t size = -1;
  int32_t status = Repeat([&] {
    size = FileSize(f);
    return size < 0 ? DB_READ_ERROR : DB_OK;
  });
  if (status != DB_OK) return status;
  const int32_t e = NodeSize(f);
  if (!FitsInFile(static_cast<uint64_t>(size), static_cast<uint64_t>(e) + TREE_LINK_SIZE)) {
    db->FullFile = f->KeyFile->Name();
    return DB_FILE_FULL_STATUS;
  }
  const uint32_t fresh = static_cast<uint32_t>(size);
  const uint32_t link = fresh + static_cast<uint32_t>(e);
  const int32_t n = e + TREE_LINK_SIZE;
  std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[static_cast<size_t>(n)]());
  if (!image) return DB_NO_MEMORY;
  KeyImage(f, image.get());
  // A child of the root gets parent 0, the root's offset.
  EncodeTreeNode(TreeNode{0, 0, place->at, link, link}, image.get() + f->KeySize);
  EncodeTreeLink(TreeLink{0, 0, record}, image.get() + e);
  status = Repeat([&] { return WriteBytes(db, f, fresh, image.get(), n); });
  if (status != DB_OK) return status;
  (place->right ? place->node.right : place->node.left) = fresh;
  f->CursorState = AT_NODE;
  SetPos(f, place->at);
  return Repeat([&] { return WriteNode(db, f, place->node); });
}

// Files record at place, under the tree lock.
int32_t InsertAt(TztDatabase* db, TztDatabaseField* f, TreePlace* place, uint32_t record) {
  if (!place->found) return AppendNode(db, f, place, record);
  f->CursorState = AT_NODE;
  SetPos(f, place->at);
  return AddLink(db, f, &place->node, record);
}

// TreeInsert under the tree lock.
int32_t InsertLocked(TztDatabase* db, TztDatabaseField* f, uint32_t record) {
  TreePlace place;
  const int32_t status = Locate(db, f, &place);
  return status != DB_OK ? status : InsertAt(db, f, &place, record);
}

// TreeRemove under the tree lock.
int32_t RemoveLocked(TztDatabase* db, TztDatabaseField* f, uint32_t record) {
  int32_t status = SearchNode(db, f, nullptr);
  if (status == DB_END_OF_FILE) return DB_NOT_KEY_FIELD;
  if (status != DB_OK) return status;
  const uint32_t p = Pos(f);
  TreeNode n;
  status = Repeat([&] { return ReadNode(db, f, &n); });
  if (status != DB_OK) return status;
  SetPos(f, n.head);
  f->CursorState = AT_LINK;
  StepGuard guard(f, TREE_LINK_SIZE);
  while (Pos(f) != 0) {
    if (!guard.Step()) return DB_KEY_LINK_ERROR;
    TreeLink l;
    status = Repeat([&] { return ReadLink(db, f, &l); });
    if (status != DB_OK) return status;
    if (l.record == record) {
      l.record = 0;
      status = Repeat([&] { return WriteLink(db, f, l); });
      if (status != DB_OK) return status;
      break;
    }
    SetPos(f, l.next);
  }
  SetPos(f, p);
  f->CursorState = AT_NODE;
  return DB_OK;
}

// ---- The dispatcher --------------------------------------------------------

int32_t Positioning(TztDatabase* db, TztDatabaseField* f, int32_t command) {
  switch (command) {
    case KEY_EQUAL: return FindKey(db, f, nullptr);
    case KEY_GREATER: return SearchGreater(db, f);
    case KEY_LESS: return SearchLess(db, f);
    case KEY_GREATER_EQUAL: return SearchGreaterEqual(db, f);
    case KEY_LESS_EQUAL: return SearchLessEqual(db, f);
    case KEY_NEXT: return MoveNext(db, f);
    case KEY_PREVIOUS: return MovePrevious(db, f);
    case KEY_LAST: return MoveLast(db, f);
    case KEY_FIRST: return MoveFirst(db, f);
    case KEY_NEXT_DUPLICATE: return NextLink(db, f);
    case KEY_PREVIOUS_DUPLICATE: return PrevLink(db, f);
    case KEY_FIRST_DUPLICATE: return FirstLink(db, f);
    case KEY_LAST_DUPLICATE: return LastLink(db, f);
    case KEY_NEXT_KEY: return NextNode(db, f);
    case KEY_PREVIOUS_KEY: return PrevNode(db, f);
    case KEY_FIRST_KEY: return FirstNode(db, f);
    case KEY_LAST_KEY: return LastNode(db, f);
    default: return DB_UNKNOWN_COMMAND;
  }
}

// The command that moves past an emptied link reached by command.
int32_t FollowUp(int32_t command) {
  switch (command) {
    case KEY_EQUAL: return KEY_NEXT_DUPLICATE;
    case KEY_GREATER_EQUAL: return KEY_NEXT;
    case KEY_LESS_EQUAL: return KEY_PREVIOUS;
    case KEY_LAST: return KEY_PREVIOUS;
    case KEY_FIRST: return KEY_NEXT;
    case KEY_FIRST_DUPLICATE: return KEY_NEXT_DUPLICATE;
    case KEY_LAST_DUPLICATE: return KEY_PREVIOUS_DUPLICATE;
    case KEY_FIRST_KEY: return KEY_NEXT;
    case KEY_LAST_KEY: return KEY_PREVIOUS_KEY;
    default: return command;  // searches and key moves go on from the key reached
  }
}

// Commands that name "the first record of a key" but whose follow-up leaves
// the key: they look along the rest of its chain for a live link first, so
// that a key whose first link is emptied is not skipped.
bool LooksAlongChain(int32_t command) {
  switch (command) {
    case KEY_GREATER:
    case KEY_LESS:
    case KEY_LESS_EQUAL:
    case KEY_NEXT_KEY:
    case KEY_PREVIOUS_KEY:
    case KEY_LAST_KEY:
      return true;
    default:
      return false;
  }
}

// Whether link l of the chain of CurrentNode names a record that still
// holds the node's key. The key is read again into SaveBuffer (also for an
// emptied link, whose walk goes on from that key), as NodeBuffer
// may have been filled by other work on the field since the cursor came here.
int32_t LinkStands(TztDatabase* db, TztDatabaseField* f, const TreeLink& l, bool* stands) {
  *stands = false;
  if (!InsideFile(f, Current(f), f->KeySize)) return DB_KEY_NODE_ERROR;
  int32_t status = ReadBytes(db, f, Current(f), f->SaveBuffer.get(), f->KeySize);
  if (status != DB_OK) return status;
  return db->KeyEntryStands(l.record, f, f->SaveBuffer.get(), stands);
}

// Moves on from the link l that does not stand along its chain to the first
// link that does, or to the chain's last link when there is none.
int32_t SkipEmptied(TztDatabase* db, TztDatabaseField* f, TreeLink* l, bool* stands,
                    StepGuard* guard) {
  int32_t status = LinkStands(db, f, *l, stands);
  while (status == DB_OK && !*stands && l->next != 0) {
    if (!guard->Step() || l->next == Pos(f)) return DB_KEY_LINK_ERROR;
    SetPos(f, l->next);
    status = ReadLink(db, f, l);
    if (status == DB_OK) status = LinkStands(db, f, *l, stands);
  }
  return status;
}

int32_t ReadLoop(TztDatabase* db, TztDatabaseField* f, int32_t command,
                 uint32_t* record) {
  // A link may be passed twice: forward by a chain walk and back by the
  // KEY_PREVIOUS that follows KEY_LESS_EQUAL.
  StepGuard guard(f, TREE_LINK_SIZE, 2);
  for (;;) {
    if (!guard.Step()) return DB_KEY_LINK_ERROR;
    int32_t status = Positioning(db, f, command);
    if (status != DB_OK) return status;
    TreeLink l;
    status = ReadLink(db, f, &l);
    if (status != DB_OK) return status;
    bool stands = false;
    status = LooksAlongChain(command) ? SkipEmptied(db, f, &l, &stands, &guard)
                                      : LinkStands(db, f, l, &stands);
    if (status != DB_OK) return status;
    if (stands) {
      *record = l.record;
      return DB_OK;
    }
    // Go on from the key of the passed-over link's node (LinkStands read it).
    std::memcpy(f->Value, f->SaveBuffer.get(), static_cast<size_t>(f->KeySize));
    command = FollowUp(command);
  }
}

// ---- Files -----------------------------------------------------------------

int32_t AllocateBuffers(TztDatabaseField* f) {
  f->BufferSize = NodeSize(f);
  size_t n = static_cast<size_t>(f->BufferSize);
  if (!f->NodeBuffer) f->NodeBuffer.reset(new (std::nothrow) uint8_t[n]());
  if (!f->SaveBuffer) f->SaveBuffer.reset(new (std::nothrow) uint8_t[n]());
  return f->NodeBuffer && f->SaveBuffer ? DB_OK : DB_NO_MEMORY;
}

// Lays out a fresh tree in an empty file: the root with the all-zero key and
// one emptied link. Under the tree lock, so that two openers cannot both
// find the file empty once one of them has begun to use it.
int32_t LayOutIfEmpty(TztDatabase* db, TztDatabaseField* f) {
  int32_t status = LockByte(f, TREE_ROOT);
  if (status != DB_OK) return status;
  int64_t size = -1;
  status = Repeat([&] {
    size = FileSize(f);
    return size < 0 ? DB_READ_ERROR : DB_OK;
  });
  if (status == DB_OK && size == 0) {
    const int32_t e = NodeSize(f);
    std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[TreeFreshFileSize(f->KeySize)]());
    if (!image) {
      status = DB_NO_MEMORY;
    } else {
      TreeNode root{0, 0, 0, static_cast<uint32_t>(e), static_cast<uint32_t>(e)};
      EncodeTreeNode(root, image.get() + f->KeySize);
      EncodeTreeLink(TreeLink{}, image.get() + e);
      status = Repeat([&] {
        return WriteBytes(db, f, TREE_ROOT, image.get(), TreeFreshFileSize(f->KeySize));
      });
    }
  }
  int32_t unlocked = UnlockByte(f, TREE_ROOT);
  return status != DB_OK ? status : unlocked;
}

int32_t OpenTreeFile(TztDatabase* db, TztDatabaseField* f, int32_t mode) {
  if (AllocateBuffers(f) != DB_OK) return DB_NO_MEMORY;
  f->KeyFile.reset(new (std::nothrow) Tztdb);
  if (!f->KeyFile) return DB_NO_MEMORY;
  const std::string name = db->KeyFileName(f);
  int32_t status = f->KeyFile->Open(name, mode);
  // Only a missing file is created: a file that exists but cannot be opened
  // (shared elsewhere, say) must not be truncated under its other users.
  if (status == DB_FILE_NOT_FOUND && !(mode & OPEN_READ_ONLY)) {
    status = f->KeyFile->Create(name);
  }
  if (status != DB_OK) {
    f->KeyFile.reset();
    return status;
  }
  f->Position = 0;
  return (mode & OPEN_READ_ONLY) ? DB_OK : LayOutIfEmpty(db, f);
}

}  // namespace

// ---- Nodes and links ---------------------------------------------------------

int32_t ReadNode(TztDatabase* db, TztDatabaseField* f, TreeNode* node) {
  if (!Ready(f)) return DB_NOT_OPEN;
  if (f->CursorState == AT_LINK) return DB_TREE_NOT_LIST;
  if (!InsideFile(f, Pos(f), NodeSize(f))) return DB_KEY_NODE_ERROR;
  int32_t status = ReadBytes(db, f, Pos(f), f->NodeBuffer.get(), NodeSize(f));
  if (status != DB_OK) return status;
  if (node) *node = DecodeTreeNode(f->NodeBuffer.get() + f->KeySize);
  return DB_OK;
}

int32_t WriteNode(TztDatabase* db, TztDatabaseField* f, const TreeNode& node) {
  if (!Ready(f)) return DB_NOT_OPEN;
  if (f->CursorState == AT_LINK) return DB_TREE_NOT_LIST;
  if (SkipsNull(f)) return DB_OK;
  if (!InsideFile(f, Pos(f), NodeSize(f))) return DB_KEY_NODE_ERROR;
  uint8_t words[TREE_NODE_WORDS_SIZE];
  EncodeTreeNode(node, words);
  return WriteBytes(db, f, Pos(f) + static_cast<uint32_t>(f->KeySize), words,
                    TREE_NODE_WORDS_SIZE);
}

int32_t ReadLink(TztDatabase* db, TztDatabaseField* f, TreeLink* link) {
  if (!Ready(f)) return DB_NOT_OPEN;
  if (f->CursorState == AT_NODE) return DB_LIST_NOT_TREE;
  if (Pos(f) == TREE_ROOT || !InsideFile(f, Pos(f), TREE_LINK_SIZE)) {
    return DB_KEY_LINK_ERROR;
  }
  uint8_t bytes[TREE_LINK_SIZE];
  int32_t status = ReadBytes(db, f, Pos(f), bytes, TREE_LINK_SIZE);
  if (status != DB_OK) return status;
  if (link) *link = DecodeTreeLink(bytes);
  return DB_OK;
}

int32_t WriteLink(TztDatabase* db, TztDatabaseField* f, const TreeLink& link) {
  if (!Ready(f)) return DB_NOT_OPEN;
  if (f->CursorState == AT_NODE) return DB_LIST_NOT_TREE;
  if (SkipsNull(f)) return DB_OK;
  if (Pos(f) == TREE_ROOT || !InsideFile(f, Pos(f), TREE_LINK_SIZE)) {
    return DB_KEY_LINK_ERROR;
  }
  uint8_t bytes[TREE_LINK_SIZE];
  EncodeTreeLink(link, bytes);
  return WriteBytes(db, f, Pos(f), bytes, TREE_LINK_SIZE);
}

int32_t AppendSlot(TztDatabase* db, TztDatabaseField* f, uint32_t* offset) {
  if (!Ready(f)) return DB_NOT_OPEN;
  const int64_t grow = f->CursorState == AT_LINK ? TREE_LINK_SIZE : NodeSize(f);
  int64_t size = -1;
  int32_t status = Repeat([&] {
    size = FileSize(f);
    return size < 0 ? DB_READ_ERROR : DB_OK;
  });
  if (status != DB_OK) return status;
  if (!FitsInFile(static_cast<uint64_t>(size), static_cast<uint64_t>(grow))) {
    db->FullFile = f->KeyFile->Name();
    return DB_FILE_FULL_STATUS;
  }
  Tztdb* file = f->KeyFile.get();
  status = Repeat([&] {
    return file->SetSize(static_cast<uint32_t>(size + grow)) == 0 ? DB_OK : DB_WRITE_ERROR;
  });
  if (status != DB_OK) return status;
  status = Repeat([&] {
    return file->FlushIf(db->WriteThrough ? 1 : 0) == 0 ? DB_OK : DB_WRITE_ERROR;
  });
  if (status != DB_OK) return status;
  if (offset) *offset = static_cast<uint32_t>(size);
  return DB_OK;
}

int32_t SearchNode(TztDatabase* db, TztDatabaseField* f, TreeNode* node) {
  int32_t status = Descend(db, f, node);
  return status == DB_READ_ERROR ? DB_KEY_NODE_ERROR : status;
}

int32_t AddLink(TztDatabase* db, TztDatabaseField* f, TreeNode* node,
                uint32_t record) {
  if (f->CursorState != AT_NODE) return DB_TREE_NOT_LIST;
  if (SkipsNull(f)) return DB_OK;
  const uint32_t p = Pos(f);
  f->CurrentNode = f->Position;
  // The root's first byte is the tree lock, which the caller holds.
  if (p != TREE_ROOT) {
    int32_t status = LockByte(f, p);
    if (status != DB_OK) return status;
  }
  int32_t result = AppendToChain(db, f, node, record, p);
  f->CursorState = AT_NODE;
  SetPos(f, p);
  if (p != TREE_ROOT) {
    int32_t unlocked = UnlockByte(f, p);
    if (result == DB_OK) result = unlocked;
  }
  return result;
}

int32_t FindKey(TztDatabase* db, TztDatabaseField* f, TreeNode* node) {
  SetPos(f, TREE_ROOT);
  f->CursorState = AT_NODE;
  TreeNode n;
  int32_t status = SearchNode(db, f, &n);
  if (status != DB_OK) return status;
  EnterChain(f, n);
  if (node) *node = n;
  return DB_OK;
}

// ---- Moves -------------------------------------------------------------------

int32_t NextLink(TztDatabase* db, TztDatabaseField* f) { return StepLink(db, f, true); }
int32_t PrevLink(TztDatabase* db, TztDatabaseField* f) { return StepLink(db, f, false); }
int32_t FirstLink(TztDatabase* db, TztDatabaseField* f) { return EndLink(db, f, true); }
int32_t LastLink(TztDatabase* db, TztDatabaseField* f) { return EndLink(db, f, false); }

int32_t FirstNode(TztDatabase* db, TztDatabaseField* f) { return EndNode(db, f, true); }
int32_t LastNode(TztDatabase* db, TztDatabaseField* f) { return EndNode(db, f, false); }
int32_t NextNode(TztDatabase* db, TztDatabaseField* f) { return StepNode(db, f, true); }
int32_t PrevNode(TztDatabase* db, TztDatabaseField* f) { return StepNode(db, f, false); }

int32_t SearchGreater(TztDatabase* db, TztDatabaseField* f) {
  return SearchRelative(db, f, Relation::kGreater);
}
int32_t SearchLess(TztDatabase* db, TztDatabaseField* f) {
  return SearchRelative(db, f, Relation::kLess);
}
int32_t SearchGreaterEqual(TztDatabase* db, TztDatabaseField* f) {
  return SearchRelative(db, f, Relation::kGreaterEqual);
}
int32_t SearchLessEqual(TztDatabase* db, TztDatabaseField* f) {
  return SearchRelative(db, f, Relation::kLessEqual);
}

int32_t MoveNext(TztDatabase* db, TztDatabaseField* f) {
  if (f->Position == 0) return DB_END_OF_FILE;
  if (f->CursorState == AT_LINK) {
    int32_t status = NextLink(db, f);
    if (status != DB_END_OF_FILE) return status;
  }
  return NextNode(db, f);
}

int32_t MovePrevious(TztDatabase* db, TztDatabaseField* f) {
  if (f->Position == 0) return DB_END_OF_FILE;
  if (f->CursorState == AT_LINK) {
    int32_t status = PrevLink(db, f);
    if (status != DB_BEGIN_OF_FILE) return status;
  }
  int32_t status = PrevNode(db, f);
  return status != DB_OK ? status : LastLink(db, f);
}

int32_t MoveFirst(TztDatabase* db, TztDatabaseField* f) { return FirstNode(db, f); }

int32_t MoveLast(TztDatabase* db, TztDatabaseField* f) {
  int32_t status = LastNode(db, f);
  return status != DB_OK ? status : LastLink(db, f);
}

// ---- Public operations -------------------------------------------------------

int32_t TreeRead(TztDatabase* db, TztDatabaseField* f, int32_t command) {
  int32_t result = DB_NO_RESULT;
  uint32_t record = 0;
  if (!Ready(f)) {
    result = DB_NOT_OPEN;
  } else if ((f->Kind & KEY_NOT_NULL) && command == KEY_EQUAL && ValueIsNull(f)) {
    result = DB_END_OF_FILE;
  } else {
    result = ReadLoop(db, f, command, &record);
  }
  if (result == DB_OK) db->CurrentRecord = static_cast<int32_t>(record);
  db->LastStatus = result;
  return result;
}

int32_t TreeInsert(TztDatabase* db, TztDatabaseField* f, uint32_t record) {
  if (!Ready(f)) return DB_NOT_OPEN;
  if (SkipsNull(f)) return DB_OK;
  SetPos(f, TREE_ROOT);
  f->CursorState = AT_NODE;
  int32_t result = LockByte(f, TREE_ROOT);
  if (result != DB_OK) return result;
  result = InsertLocked(db, f, record);
  int32_t unlocked = UnlockByte(f, TREE_ROOT);
  return result != DB_OK ? result : unlocked;
}

int32_t TreeRemove(TztDatabase* db, TztDatabaseField* f, uint32_t record) {
  if (!Ready(f)) return DB_NOT_OPEN;
  SetPos(f, TREE_ROOT);
  f->CursorState = AT_NODE;
  int32_t result = LockByte(f, TREE_ROOT);
  if (result != DB_OK) return result;
  result = RemoveLocked(db, f, record);
  int32_t unlocked = UnlockByte(f, TREE_ROOT);
  return result != DB_OK ? result : unlocked;
}

namespace {

// KEY_UNIQUE: no live link of the chain the cursor is on (at its head)
// belongs to another record than db->CurrentRecord.
int32_t ChainHoldsOther(TztDatabase* db, TztDatabaseField* f) {
  int32_t status = DB_OK;
  const uint32_t self = static_cast<uint32_t>(db->CurrentRecord);
  StepGuard guard(f, TREE_LINK_SIZE);
  while (f->Position != 0) {
    if (!guard.Step()) return DB_KEY_LINK_ERROR;
    TreeLink l;
    status = Repeat([&] { return ReadLink(db, f, &l); });
    if (status != DB_OK) return status;
    bool stands = false;
    status = LinkStands(db, f, l, &stands);
    if (status != DB_OK) return status;
    if (stands && l.record != self) return DB_DUPLICATE_KEY;
    SetPos(f, l.next);
  }
  return status;
}

int32_t CheckUnique(TztDatabase* db, TztDatabaseField* f) {
  const int32_t status = FindKey(db, f, nullptr);
  if (status == DB_END_OF_FILE) return DB_OK;
  return status != DB_OK ? status : ChainHoldsOther(db, f);
}

// Whether the chain of Value already holds a link of record: one left by
// an update that ended half way, which a second link would show twice.
int32_t HasLink(TztDatabase* db, TztDatabaseField* f, uint32_t record, bool* has) {
  *has = false;
  int32_t status = FindKey(db, f, nullptr);
  if (status == DB_END_OF_FILE) return DB_OK;
  StepGuard guard(f, TREE_LINK_SIZE);
  while (status == DB_OK && f->Position != 0 && !*has) {
    if (!guard.Step()) return DB_KEY_LINK_ERROR;
    TreeLink l;
    status = Repeat([&] { return ReadLink(db, f, &l); });
    *has = status == DB_OK && l.record == record;
    SetPos(f, l.next);
  }
  return status;
}

// Calls step(f, old) for every tree key whose Value differs from old, its
// value in the before image db->SavedRecord; stops at the first failure.
template <typename Step>
int32_t ForEachChanged(TztDatabase* db, Step step) {
  for (int32_t i = 0; i < db->FieldCount; ++i) {
    TztDatabaseField* f = db->Fields[i].get();
    if (!IsTreeKey(f)) continue;
    if (!Ready(f) || !db->SavedRecord ||
        static_cast<int64_t>(f->RecordOffset) + f->KeySize > db->RecordSize) {
      return DB_NOT_OPEN;
    }
    const uint8_t* old = db->SavedRecord.get() + f->RecordOffset;
    if (Compare(f, f->Value, old) == 0) continue;
    const int32_t status = step(f, old);
    if (status != DB_OK) return status;
  }
  return DB_OK;
}

}  // namespace

int32_t TreeCheckRecord(TztDatabase* db) {
  for (int32_t i = 0; i < db->FieldCount; ++i) {
    TztDatabaseField* f = db->Fields[i].get();
    if (!IsTreeKey(f)) continue;
    if (!Ready(f)) return DB_NOT_OPEN;
    if ((f->Kind & KEY_NOT_NULL) && ValueIsNull(f)) return DB_NULL_KEY;
    if (f->Kind & KEY_UNIQUE) {
      int32_t status = CheckUnique(db, f);
      if (status != DB_OK) return status;
    }
  }
  return DB_OK;
}

int32_t TreePlanRecord(TztDatabase* db, std::vector<TreePlace>* plan) {
  plan->clear();
  for (int32_t i = 0; i < db->FieldCount; ++i) {
    TztDatabaseField* f = db->Fields[i].get();
    if (!IsTreeKey(f)) continue;
    if (!Ready(f)) return DB_NOT_OPEN;
    if ((f->Kind & KEY_NOT_NULL) && ValueIsNull(f)) return DB_NULL_KEY;
    TreePlace place;
    place.skip = SkipsNull(f);
    int32_t status = place.skip ? DB_OK : Locate(db, f, &place);
    if (status == DB_OK && place.found && (f->Kind & KEY_UNIQUE)) {
      SetPos(f, place.at);
      EnterChain(f, place.node);
      status = ChainHoldsOther(db, f);
    }
    if (status != DB_OK) return status;
    plan->push_back(place);
  }
  return DB_OK;
}

int32_t TreeInsertPlanned(TztDatabase* db, std::vector<TreePlace>* plan) {
  const uint32_t record = static_cast<uint32_t>(db->CurrentRecord);
  size_t next = 0;
  for (int32_t i = 0; i < db->FieldCount; ++i) {
    TztDatabaseField* f = db->Fields[i].get();
    if (!IsTreeKey(f)) continue;
    if (next >= plan->size()) return DB_NOT_OPEN;
    TreePlace& place = (*plan)[next++];
    if (place.skip) continue;
    int32_t status = LockByte(f, TREE_ROOT);
    if (status != DB_OK) return status;
    status = InsertAt(db, f, &place, record);
    const int32_t unlocked = UnlockByte(f, TREE_ROOT);
    if (status == DB_OK) status = unlocked;
    if (status != DB_OK) return status;
  }
  return DB_OK;
}

int32_t TreeInsertRecord(TztDatabase* db) {
  for (int32_t i = 0; i < db->FieldCount; ++i) {
    TztDatabaseField* f = db->Fields[i].get();
    if (!IsTreeKey(f)) continue;
    int32_t status = TreeInsert(db, f, static_cast<uint32_t>(db->CurrentRecord));
    if (status != DB_OK) return status;
  }
  return DB_OK;
}

int32_t TreeRoomForRecord(TztDatabase* db) {
  for (int32_t i = 0; i < db->FieldCount; ++i) {
    TztDatabaseField* f = db->Fields[i].get();
    if (!IsTreeKey(f) || !f->KeyFile) continue;
    const int32_t status = db->RoomFor(f->KeyFile.get(), static_cast<uint64_t>(NodeSize(f)) + TREE_LINK_SIZE);
    if (status != DB_OK) return status;
  }
  return DB_OK;
}

int32_t TreeFileChanged(TztDatabase* db) {
  const uint32_t record = static_cast<uint32_t>(db->CurrentRecord);
  return ForEachChanged(db, [&](TztDatabaseField* f, const uint8_t*) {
    if (SkipsNull(f)) return DB_OK;
    bool has = false;
    int32_t status = HasLink(db, f, record, &has);
    if (status == DB_OK && !has) status = TreeInsert(db, f, record);
    return status;
  });
}

int32_t TreeUnfileChanged(TztDatabase* db) {
  const uint32_t record = static_cast<uint32_t>(db->CurrentRecord);
  return ForEachChanged(db, [&](TztDatabaseField* f, const uint8_t* old) {
    const size_t n = static_cast<size_t>(f->KeySize);
    std::memcpy(f->SaveBuffer.get(), f->Value, n);
    std::memcpy(f->Value, old, n);
    // An old value that was never filed has no link to empty; a link left
    // behind would only be passed over.
    if (!SkipsNull(f)) TreeRemove(db, f, record);
    std::memcpy(f->Value, f->SaveBuffer.get(), n);
    return DB_OK;
  });
}

int32_t TreeUpdateRecord(TztDatabase* db) {
  const int32_t status = TreeFileChanged(db);
  return status != DB_OK ? status : TreeUnfileChanged(db);
}

int32_t OpenTreeFiles(TztDatabase* db, int32_t mode) {
  for (int32_t i = 0; i < db->FieldCount; ++i) {
    TztDatabaseField* f = db->Fields[i].get();
    if (!IsTreeKey(f)) continue;
    int32_t status = OpenTreeFile(db, f, mode);
    if (status != DB_OK) return status;
  }
  return DB_OK;
}

int32_t CreateTreeFiles(TztDatabase* db) {
  for (int32_t i = 0; i < db->FieldCount; ++i) {
    TztDatabaseField* f = db->Fields[i].get();
    if (!IsTreeKey(f)) continue;
    f->KeyFile.reset(new (std::nothrow) Tztdb);
    if (!f->KeyFile) return DB_NO_MEMORY;
    int32_t status = f->KeyFile->Create(db->KeyFileName(f));
    if (status != DB_OK) {
      f->KeyFile.reset();
      return status;
    }
  }
  return DB_OK;
}

int32_t CloseTreeFiles(TztDatabase* db) {
  for (int32_t i = 0; i < db->FieldCount; ++i) {
    TztDatabaseField* f = db->Fields[i].get();
    if (!IsTreeKey(f) || !f->KeyFile) continue;
    f->KeyFile->Close();
    f->KeyFile.reset();
  }
  return DB_OK;
}

}  // namespace zt
