// List keys: the records of a child list database chained, per record of a
// parent database, into doubly linked lists. A list key has no file of its
// own: every child record starts with its link (first field, type 15), every
// parent record holds the anchor of its list (a list field, kind word
// exactly 3, type 13), and the first 12 bytes of the child's slot 0 chain
// its freed entries. Layout: docs/list-keys.md.
//
// BindList (Database.h) binds a child to a parent's list field; the record
// operations (Dbrecord.cpp) then call these to take a slot, link an entry,
// keep the order after an update, move along a list and search a key within
// the current parent's list. The anchor worked on is always the Value of the
// parent's list field, for the parent's CurrentRecord; the link is the Value
// of the child's first field.
//
// Processes coordinate through the child's header lock (byte 0 of the list
// file), held while a slot is taken and while an entry is linked, and the
// record lock of a freed slot being reused. A lock held by another process
// is waited for as long as it is held (Backoff); any other failure is
// retried at most kRetryBudget times (Dbwait.h) and then reported. Every
// walk along a chain is bounded by the slots the list file holds, so a
// damaged chain (a cycle, an entry 0 in the middle, an entry past the end)
// gives -20 or -1 instead of a hang.
//
// Every operation takes the child database and returns a status code
// (Dbstatus.h) unless said otherwise.
// Thread safety: a database object serves one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "core/Dbtypes.h"  // the link layout, the list options, LIST_SEARCH_OF_PARENT

namespace zt {

class TztDatabase;

// ---- Layout ------------------------------------------------------------------

// The link of an entry, the child's first field at offset 0 of its record,
// is laid out in core/Dbtypes.h (LINK_*_AT).

// The anchor of a parent record's list: the parent's list field.
constexpr int32_t ANCHOR_FIRST_ENTRY_AT = 0;
constexpr int32_t ANCHOR_LAST_ENTRY_AT = 4;
constexpr int32_t ANCHOR_ENTRY_COUNT_AT = 8;
constexpr int32_t ANCHOR_BYTES = 12;

// The free-list header: the first bytes of the list file's slot 0.
constexpr int32_t LIST_FREE_FIRST_AT = 0;
constexpr int32_t LIST_FREE_LAST_AT = 4;
constexpr int32_t LIST_FREE_COUNT_AT = 8;
constexpr int32_t LIST_HEADER_BYTES = 12;

// The serial an entry is given when its parent cannot be told.
constexpr uint32_t LIST_NO_SERIAL = 0xffffffffu;

struct ListLink {
  uint32_t parentRecord = 0;
  uint32_t nextEntry = 0;
  uint32_t prevEntry = 0;
  uint32_t stamp = 0;
  uint32_t parentSerial = 0;
};

struct ListAnchor {
  uint32_t firstEntry = 0;
  uint32_t lastEntry = 0;
  uint32_t entryCount = 0;
};

struct ListHeader {
  uint32_t freeFirst = 0;
  uint32_t freeLast = 0;
  uint32_t freeCount = 0;
};

ListLink DecodeListLink(const uint8_t* bytes);
void EncodeListLink(const ListLink& link, uint8_t* bytes);
ListAnchor DecodeAnchor(const uint8_t* bytes);
void EncodeAnchor(const ListAnchor& anchor, uint8_t* bytes);
ListHeader DecodeListHeader(const uint8_t* bytes);
void EncodeListHeader(const ListHeader& header, uint8_t* bytes);

// ---- Fitting a child to a list field ----------------------------------------

// Whether child can be bound to field parentField of parent and kept in
// order by its field orderField (0 = no order field). Every list operation
// reads and writes the anchor, the link and the order value through these
// fields, so a binding that fails this would overrun their values. *why,
// when given, is set to what does not fit. CheckListFit is the two others
// in turn.
// CheckListField: the parent's field is a list field (kind word exactly 3)
// holding one anchor (type 13, 12 bytes). 0; -28 for no list field of
// parent; -40 for one of another type or size.
// CheckListChild: the child's first field is one link (type 15, 20 bytes)
// when listDatabase is set or when it is of type 15 (a database without
// links may be bound for its change log to follow the parent), its last a
// status (type 3 or 12), and orderField 0 or one of its fields after the
// first. 0; -40 for a field of another type or size; -28 for an orderField
// outside its fields. CheckListFit does not require a list database.
int32_t CheckListField(const TztDatabase* parent, int32_t parentField, std::string* why);
int32_t CheckListChild(const TztDatabase* child, int32_t orderField, bool listDatabase,
                       std::string* why);
int32_t CheckListFit(const TztDatabase* parent, int32_t parentField, const TztDatabase* child,
                     int32_t orderField, std::string* why);
// 0, or -44 when listOptions names neither or both of LIST_ADD_AT_END and
// LIST_ADD_AT_FRONT, with *why (when given) saying which.
int32_t CheckListEnds(int32_t listOptions, std::string* why);

// ---- Links, header, anchors --------------------------------------------------

// n = 0: the 12-byte free-list header; n >= 1: the 20-byte link of entry n.
// -28 for n >= 1 when the database is no list database; -1 when the bytes do
// not lie wholly in the file; -2 / -3 for a transfer that keeps failing; -5
// without a record file.
int32_t ReadListLink(TztDatabase* db, uint32_t n, uint8_t* buffer);
int32_t WriteListLink(TztDatabase* db, uint32_t n, const uint8_t* buffer);
// The same, decoded.
int32_t ReadEntryLink(TztDatabase* db, uint32_t n, ListLink* link);
int32_t WriteEntryLink(TztDatabase* db, uint32_t n, const ListLink& link);
int32_t ReadListHeader(TztDatabase* db, ListHeader* header);
int32_t WriteListHeader(TztDatabase* db, const ListHeader& header);

// The anchor of the parent's current record from its file into the list
// field's Value (through the parent's RecordBuffer). -37 without a parent;
// -40 when the parent's field holds no anchor.
int32_t LoadAnchor(TztDatabase* db);
// The list field's Value into the parent's current record, its RecordBuffer
// and its SavedRecord (so that an update of the parent does not take the
// anchor for a change). -37 without a parent; -40 as LoadAnchor.
int32_t StoreAnchor(TztDatabase* db);
// The anchor in the list field's Value, and back.
// REQUIRES: db->Parent is set, the binding passed CheckListFit.
ListAnchor AnchorValue(const TztDatabase* db);
void SetAnchorValue(TztDatabase* db, const ListAnchor& anchor);

// ---- Adding entries ----------------------------------------------------------

// Whether an entry could be linked now: 0, -37 without a parent, -38 when the
// parent's CurrentRecord is not a record of its file, -44 when ListOptions
// has neither or both of LIST_ADD_AT_END and LIST_ADD_AT_FRONT.
int32_t ListCanAdd(TztDatabase* db);
// Makes the slot for a new entry CurrentRecord: the first freed entry when
// ListOptions has LIST_REUSE_FREED (or a rebuild is running) and the free
// list holds one that is still marked deleted (its mark is cleared), else a
// slot appended. A free chain that leads out of the file is dropped.
// Within a journaled add (db->ListWrites) a freed entry keeps its mark and
// the slot appended receives RecordBuffer (the entry marked deleted) in one
// write; the add's whole write of the entry makes it live.
int32_t ListNewRecord(TztDatabase* db);
// Writes the new entry CurrentRecord (RecordBuffer) and links it into the
// list of the parent's current record, under the header lock; the anchor's
// count goes up by one and the anchor is stored. Results as ListCanAdd.
int32_t ListAddRecord(TztDatabase* db);
// Link CurrentRecord at the end, at the front, or at its place in the order
// of ListOrderField (descending; equal values in the order they came) of
// the list whose anchor is given, owned by parent record p. The link is
// taken from the first field's Value (stamp and serial kept) and stored in
// the Value and in RecordBuffer; writeWhole writes the whole RecordBuffer,
// otherwise the link alone. The anchor's ends follow; its count does not.
int32_t ListAppend(TztDatabase* db, ListAnchor* anchor, uint32_t p, bool writeWhole);
int32_t ListPrepend(TztDatabase* db, ListAnchor* anchor, uint32_t p, bool writeWhole);
int32_t ListInsertOrdered(TztDatabase* db, ListAnchor* anchor, uint32_t p, bool writeWhole);

// Links CurrentRecord by ListOptions: at the end (LIST_ADD_AT_END) or the
// front (LIST_ADD_AT_FRONT), in order when ListOrderField is set; after a
// link at the front the cached place moves back by one. The anchor's count
// is left to the caller. -44 for neither or both ends.
int32_t ListLinkEntry(TztDatabase* db, ListAnchor* anchor, uint32_t p, bool writeWhole);

// After CurrentRecord was updated: moves it when its order value no longer
// fits between its neighbours. 0 when it stays. A move writes the new order
// value first and is journaled as a whole (keys/Listjournal.h); with the
// writers' lock held the entry's link and the anchor are read afresh. -39
// when the entry belongs to another parent record than the parent's
// current one.
int32_t ListReorder(TztDatabase* db);
// Marks CurrentRecord deleted (whole record written) and pushes it onto the
// front of the free list.
int32_t ListFreeRecord(TztDatabase* db);
// Takes the entry with the given link out of its list: its neighbours are
// joined, and the anchor's ends follow when it was first or last. The count
// and the anchor's store are left to the caller. The entry's own link is
// not written.
int32_t ListUnlink(TztDatabase* db, const ListLink& link, ListAnchor* anchor);
// Takes the entry CurrentRecord, whose record is in RecordBuffer and the
// values, out of its list under the header lock: unlinked from the list of
// the parent's current record (the anchor read afresh, its count one less,
// stored), then written whole marked deleted and linked to nothing, on no
// chain until ListFreeRecord. -37 without a parent; -39 when the entry
// belongs to another parent record than the parent's current one; -40 for a
// binding that does not fit; else the status of the failing read or write.
// REQUIRES: the writers' lock of db is held.
int32_t ListTakeOut(TztDatabase* db);
// ListTakeOut, then ListFreeRecord under the header lock.
// REQUIRES: the writers' lock of db is held.
int32_t ListRemoveEntry(TztDatabase* db);

// ---- Moving --------------------------------------------------------------------

// Sets CurrentRecord to an entry of the parent's list: KEY_EQUAL the place
// given by CurrentRecord (1-based), KEY_NEXT / KEY_NEXT_DUPLICATE,
// KEY_PREVIOUS / KEY_PREVIOUS_DUPLICATE from the entry last read, KEY_LAST,
// KEY_FIRST. -14 past either end or beyond the count, with CurrentRecord and
// the list cursor (ListEntry, ListOrdinal) as they were; -37.
int32_t ListMove(TztDatabase* db, int32_t command);
// CurrentRecord = the n-th entry of the anchor's list, n being CurrentRecord
// on entry; walks from the nearest of the cached place, the front and the
// end. -14 for n beyond the count.
int32_t ListSeek(TztDatabase* db, const ListAnchor& anchor);
// A key search (tree or hash key k, without options) that passes over the
// entries of other parents. w must carry LIST_SEARCH_OF_PARENT, else -19;
// -37; -19 for any other field.
int32_t ListKeyRead(TztDatabase* db, int32_t k, int32_t w);
// The parent record that the entry in the first field's slice of
// RecordBuffer belongs to (the link's parent word).
uint32_t ListParentRecord(TztDatabase* db);
// 0, or -39 when the entry read belongs to another parent record (unless
// ListOptions has LIST_ANY_PARENT); -37 without a parent.
int32_t ListCheckParent(TztDatabase* db);

// Slots of the list file (slot 0 included) minus the freed entries; a count,
// not a status; 0 when the file cannot be read.
int32_t ListLiveCount(TztDatabase* db);

}  // namespace zt
