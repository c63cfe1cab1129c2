// Tree keys: one file per tree key holding an unbalanced binary search tree
// of nodes (one per distinct key value), each with a doubly linked chain of
// links (one per record filed under that value). Files only grow; removal
// empties a link in place and the index rebuild compacts and rebalances.
//
// The cursor of a tree lives in its key field (Position, CurrentNode,
// CursorState, NodeBuffer). Processes coordinate through one-byte locks on
// the file: the tree lock (byte 0) and the node lock (the node's first byte).
//
// Thread safety: a database object and its fields serve one thread at a time.
#pragma once

#include <cstdint>

namespace zt {

class TztDatabase;
class TztDatabaseField;

// Cursor states of a key field.
constexpr int32_t AT_NODE = 1;  // Position is a node
constexpr int32_t AT_LINK = 2;  // Position is a link

// Sizes of the parts of a tree file. A node is the key (KeySize bytes)
// followed by five words; a link is three words.
constexpr int32_t TREE_NODE_WORDS_SIZE = 20;
constexpr int32_t TREE_LINK_SIZE = 12;

struct TreeNode {
  uint32_t left = 0;    // child whose keys compare smaller; 0 = none
  uint32_t right = 0;   // child whose keys compare greater; 0 = none
  uint32_t parent = 0;  // 0 for the root and for every child of the root
  uint32_t head = 0;    // first link of the chain; 0 = empty
  uint32_t tail = 0;    // last link of the chain; 0 = empty
};

struct TreeLink {
  uint32_t prev = 0;
  uint32_t next = 0;
  uint32_t record = 0;  // 0 = emptied link
};

// The dispatcher of the key commands (KEY_EQUAL .. KEY_LAST_KEY) on the tree
// of field, searching for field->Value. On success the record found becomes
// db->CurrentRecord. Sets db->LastStatus.
int32_t TreeRead(TztDatabase* db, TztDatabaseField* field, int32_t command);

// Files the record under field->Value / empties its link.
int32_t TreeInsert(TztDatabase* db, TztDatabaseField* field, uint32_t record);
int32_t TreeRemove(TztDatabase* db, TztDatabaseField* field, uint32_t record);

// Across every tree key of the catalogue.
int32_t TreeCheckRecord(TztDatabase* db);   // -33, -34 before a write
int32_t TreeInsertRecord(TztDatabase* db);  // after a new record is stored
int32_t TreeUpdateRecord(TztDatabase* db);  // after a changed record is stored
int32_t OpenTreeFiles(TztDatabase* db, int32_t mode);
int32_t CreateTreeFiles(TztDatabase* db);
int32_t CloseTreeFiles(TztDatabase* db);

}  // namespace zt
