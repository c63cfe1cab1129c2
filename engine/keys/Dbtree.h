// Tree keys: one file per tree key holding an unbalanced binary search tree
// of nodes (one per distinct key value), each with a doubly linked chain of
// links (one per record filed under that value). Files only grow; removal
// empties a link in place and the index rebuild compacts and rebalances.
// Layout: docs/tree-file.md; the encoding of nodes and links:
// keys/Treeformat.h.
//
// The cursor of a tree lives in its key field (Position, CurrentNode,
// CursorState, NodeBuffer). Processes coordinate through one-byte locks on
// the file: the tree lock (byte 0) and the node lock (the node's first byte).
// A lock held by another process is waited for without limit (yielding the
// processor); any other failure is retried at most kRetryBudget times and
// then reported. Walks are bounded by what the file can hold, so a damaged
// file gives a status code instead of a hang.
//
// The search value is always the field's Value buffer; callers set it first.
// Every operation returns a status code (Dbstatus.h) unless said otherwise.
//
// Thread safety: a database object and its fields serve one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "keys/Treeformat.h"

namespace zt {

class TztDatabase;
class TztDatabaseField;

// Cursor states of a key field.
constexpr int32_t AT_NODE = 1;  // Position is a node
constexpr int32_t AT_LINK = 2;  // Position is a link

// The dispatcher of the key commands (KEY_EQUAL .. KEY_LAST_KEY) on the tree
// of field, searching for field->Value. Links that do not stand (emptied,
// or naming a record that is deleted or no longer holds the node's key,
// TztDatabase::KeyEntryStands) are passed over in the command's direction;
// -20 for a link naming a record past the end of the record file, -21 for
// a move that does not get beyond the node it came from (a cycle). On
// success the record found becomes db->CurrentRecord (left unchanged on
// failure). Sets db->LastStatus. -18 for an unknown command; -46 when the
// tree file is not open.
int32_t TreeRead(TztDatabase* db, TztDatabaseField* field, int32_t command);

// Files the record under field->Value (nothing when KEY_SKIP_NULL is set and
// the value is null). Holds the tree lock throughout. Transfers are retried;
// what still fails is reported: -21 or -20 for a damaged file (an offset
// past its end, a cycle), -2 or -3 for reads or writes that keep failing.
int32_t TreeInsert(TztDatabase* db, TztDatabaseField* field, uint32_t record);
// Empties the first link of record under field->Value; 0 also when the
// record has no link there, -19 when no node holds the value; failures as
// TreeInsert.
int32_t TreeRemove(TztDatabase* db, TztDatabaseField* field, uint32_t record);

// Across every tree key of the catalogue.
// Before db->CurrentRecord is stored with the fields' current values: -33
// for a null value of a KEY_NOT_NULL key, -34 when a KEY_UNIQUE key's value
// is filed for another record that still holds it (a standing link).
int32_t TreeCheckRecord(TztDatabase* db);
// After a new record (db->CurrentRecord) is stored.
int32_t TreeInsertRecord(TztDatabase* db);

// Where a value goes in one tree: the node that holds it (found), or the
// node under which a new one hangs, with its words as the walk read them.
struct TreePlace {
  bool skip = false;   // KEY_SKIP_NULL with a null value: nothing is filed
  bool found = false;
  uint32_t at = TREE_ROOT;
  TreeNode node;
  bool right = false;  // a new node hangs right of at
};
// One walk per tree key for an add: TreePlanRecord checks the values as
// TreeCheckRecord does and keeps, for every tree key in catalogue order,
// where its value goes; TreeInsertPlanned then files db->CurrentRecord
// there without walking again.
// REQUIRES: the writers' lock is held from the plan to the insert, so that
// no other writer changes a tree in between; the values are unchanged.
int32_t TreePlanRecord(TztDatabase* db, std::vector<TreePlace>* plan);
int32_t TreeInsertPlanned(TztDatabase* db, std::vector<TreePlace>* plan);
// Whether every tree file has room for one more node and link (the most an
// insertion grows it by): 0, or TztDatabase::RoomFor's refusal.
int32_t TreeRoomForRecord(TztDatabase* db);
// An update in two steps around the write of the changed fields, so that a
// writer that ends at any point leaves the record found under the values it
// holds (the other entries are passed over as not standing):
// TreeFileChanged files db->CurrentRecord under every tree key's Value that
// differs from the before image in db->SavedRecord (unless a link of the
// record is there already); TreeUnfileChanged then empties its links under
// the before image's values. TreeUpdateRecord does both at once.
// REQUIRES: SavedRecord holds RecordSize bytes (else -46).
int32_t TreeFileChanged(TztDatabase* db);
int32_t TreeUnfileChanged(TztDatabase* db);
int32_t TreeUpdateRecord(TztDatabase* db);
// Opens the tree file of every tree key with the data-file mode bits
// (creating a missing one unless the mode is read-only), allocates the key
// buffers and lays out an empty file as a fresh tree.
// REQUIRES: db->Name names the database (KeyFileName).
int32_t OpenTreeFiles(TztDatabase* db, int32_t mode);
// Creates empty tree files, left open; OpenTreeFiles lays out their roots.
int32_t CreateTreeFiles(TztDatabase* db);
int32_t CloseTreeFiles(TztDatabase* db);

// ---------------------------------------------------------------------------
// Inner operations, for the index rebuild and the record operations.
// They work on the cursor of field (Position, CurrentNode, CursorState,
// NodeBuffer); node and link outputs may be null.
// REQUIRES: the tree file is open (OpenTreeFiles).
// ---------------------------------------------------------------------------

// The node at Position: its key into NodeBuffer, its words into node.
// -16 in AT_LINK state, -21 when it does not lie wholly in the file, -2 for
// a read that stays short.
int32_t ReadNode(TztDatabase* db, TztDatabaseField* field, TreeNode* node);
// Writes the words of the node at Position (not its key). -16, -21, -3.
int32_t WriteNode(TztDatabase* db, TztDatabaseField* field, const TreeNode& node);
// The link at Position. -15 in AT_NODE state, -20 when it is not wholly in
// the file (or is offset 0, where the root lies), -2.
int32_t ReadLink(TztDatabase* db, TztDatabaseField* field, TreeLink* link);
int32_t WriteLink(TztDatabase* db, TztDatabaseField* field, const TreeLink& link);
// Grows the file by one link (AT_LINK) or one node (otherwise) of zeros and
// stores the offset of the new space. -2, -3 when the file cannot grow.
int32_t AppendSlot(TztDatabase* db, TztDatabaseField* field, uint32_t* offset);
// Walks from the node at Position down to the node equal to Value: 0 with
// Position on it; -14 with Position on the node under which Value would be
// inserted. node gets the words of the last node read. -16 unless AT_NODE;
// -21 for a node that cannot be read or a walk longer than the file has
// nodes (a cycle).
int32_t SearchNode(TztDatabase* db, TztDatabaseField* field, TreeNode* node);
// Appends a link for record to the chain of the node at Position, whose
// words node holds (updated). Writes the node's key when its chain was
// empty. Takes the node lock unless the node is the root.
int32_t AddLink(TztDatabase* db, TztDatabaseField* field, TreeNode* node,
                uint32_t record);
// KEY_EQUAL positioning: the head of the node equal to Value, AT_LINK.
// -14 when there is none (cursor AT_NODE where Value would go); -21 damage.
int32_t FindKey(TztDatabase* db, TztDatabaseField* field, TreeNode* node);

// Moves within the chain of CurrentNode (AT_LINK, else -15). -14 past the
// last link, -17 before the first, -2 for a link that cannot be read, -20
// for a chain longer than the file has links.
int32_t NextLink(TztDatabase* db, TztDatabaseField* field);
int32_t PrevLink(TztDatabase* db, TztDatabaseField* field);
int32_t FirstLink(TztDatabase* db, TztDatabaseField* field);
int32_t LastLink(TztDatabase* db, TztDatabaseField* field);

// Moves to the head of another node (CurrentNode = it, AT_LINK). -14 when
// there is none, -2 for a node that cannot be read, -21 for a cycle.
// NextNode and PrevNode climb by comparing Value, which must hold the key of
// the node the cursor came from, with each ancestor's key.
int32_t FirstNode(TztDatabase* db, TztDatabaseField* field);
int32_t LastNode(TztDatabase* db, TztDatabaseField* field);
int32_t NextNode(TztDatabase* db, TztDatabaseField* field);
int32_t PrevNode(TztDatabase* db, TztDatabaseField* field);

// Relative positioning from the root by Value.
int32_t SearchGreater(TztDatabase* db, TztDatabaseField* field);
int32_t SearchLess(TztDatabase* db, TztDatabaseField* field);
int32_t SearchGreaterEqual(TztDatabase* db, TztDatabaseField* field);
int32_t SearchLessEqual(TztDatabase* db, TztDatabaseField* field);

// Record-order moves.
int32_t MoveNext(TztDatabase* db, TztDatabaseField* field);
int32_t MovePrevious(TztDatabase* db, TztDatabaseField* field);
int32_t MoveFirst(TztDatabase* db, TztDatabaseField* field);
int32_t MoveLast(TztDatabase* db, TztDatabaseField* field);

}  // namespace zt
