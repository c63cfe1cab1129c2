#include "keys/Dblist.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/Database.h"
#include "core/Databasefield.h"
#include "core/Db.h"
#include "core/Dbmain.h"
#include "base/Dbstatus.h"
#include "core/Dbtypes.h"
#include "core/Dbwait.h"
#include "base/Endian.h"
#include "keys/Dbhash.h"
#include "keys/Dbtree.h"
#include "keys/Listjournal.h"

namespace zt {

namespace {

constexpr int32_t kCommandMask = 0xfff;
constexpr uint32_t kAddEnds = LIST_ADD_AT_END | LIST_ADD_AT_FRONT;
// The smallest thing a key file can hold per record filed: a tree link, or
// the words of a hash entry. Bounds a key search that keeps passing over
// other parents' entries.
constexpr uint32_t kSmallestKeyEntry = 12;

int32_t Offset32(uint64_t offset) { return static_cast<int32_t>(static_cast<uint32_t>(offset)); }

uint64_t SlotStart(const TztDatabase* db, uint64_t record) {
  return record * static_cast<uint32_t>(db->RecordSize);
}

TztDatabaseField* LinkField(TztDatabase* db) { return db->Fields[0].get(); }

bool IsList(const TztDatabase* db) {
  return db->FieldCount > 0 && db->Fields[0]->Type == TYPE_LINK &&
         db->Fields[0]->KeySize == LINK_BYTES;
}

int32_t LengthOf(Tztdb* file, uint64_t* length) { return FileLength(file, length); }

int32_t SlotsOf(TztDatabase* db, uint32_t* slots) { return db->RecordSlots(slots); }

// Bytes at offset of the record file, checked to lie inside it first. The
// list file only grows while open, so a length seen once answers most
// transfers without a query. Under the writers' lock nobody else changes
// an entry's link, so its read need not ask for another's lock; the header
// (slot 0, under the header lock) is read the guarded way.
int32_t Transfer(TztDatabase* db, bool write, void* buffer, int32_t size, uint64_t offset) {
  Tztdb* file = db->RecordFile.get();
  if (file == nullptr) return DB_CANT_OPEN;
  if (!file->Reaches(offset + static_cast<uint32_t>(size))) return DB_LSEEK_ERROR;
  if (write && db->ListWrites != nullptr) {
    return db->ListWrites->Write(ListFile::kChild, offset, buffer, size);
  }
  if (write) return file->WriteAt(buffer, size, Offset32(offset)) == size ? DB_OK : DB_WRITE_ERROR;
  const bool unguarded = db->WritersLockHeld && offset != 0;
  const int32_t done = unguarded ? file->ReadAtUnguarded(buffer, size, Offset32(offset))
                                 : file->ReadAt(buffer, size, Offset32(offset));
  return done == size ? DB_OK : DB_READ_ERROR;
}

// The parent's list field of a bound child, or null when it holds no anchor.
const TztDatabaseField* AnchorField(const TztDatabase* db) {
  const TztDatabase* parent = db->Parent;
  if (parent == nullptr || db->ParentField < 0 || db->ParentField >= parent->FieldCount) return nullptr;
  const TztDatabaseField* field = parent->Fields[db->ParentField].get();
  return field->Type == TYPE_LIST && field->KeySize == ANCHOR_BYTES ? field : nullptr;
}

// Whether the parent's field holds an anchor and the child's first field a
// link, so that their values can take what the list code puts there.
bool SoundBinding(const TztDatabase* db) { return AnchorField(db) != nullptr && IsList(db); }

// The order field of a bound child, or null when the index is not a field.
TztDatabaseField* OrderField(TztDatabase* db) {
  if (db->ListOrderField <= 0 || db->ListOrderField >= db->FieldCount) return nullptr;
  return db->Fields[db->ListOrderField].get();
}

// Reads field f of entry into RecordBuffer, compares it with value (the
// entry's value against value, by the field's type) and puts value back
// into RecordBuffer, which thus always holds the new entry's value.
int32_t CompareEntry(TztDatabase* db, TztDatabaseField* f, uint32_t entry,
                     const std::vector<uint8_t>& value, int32_t* cmp) {
  uint8_t* slice = db->RecordBuffer.get() + f->RecordOffset;
  const int32_t result = db->ReadField(entry, f);
  if (result == DB_OK) *cmp = CompareValues(slice, value.data(), f->Type, f->KeySize);
  std::memcpy(slice, value.data(), value.size());
  return result;
}

std::vector<uint8_t> SliceOf(const TztDatabase* db, const TztDatabaseField* f) {
  const uint8_t* slice = db->RecordBuffer.get() + f->RecordOffset;
  return std::vector<uint8_t>(slice, slice + f->KeySize);
}

// RecordBuffer over entry record, through the journal of the change under
// way when there is one.
int32_t WriteWhole(TztDatabase* db, uint32_t record) {
  if (db->ListWrites == nullptr) return db->WriteRecord(record);
  if (!db->RecordFile->Reaches(SlotStart(db, uint64_t{record} + 1))) return DB_LSEEK_ERROR;
  db->CurrentRecord = static_cast<int32_t>(record);
  return db->ListWrites->Write(ListFile::kChild, SlotStart(db, record), db->RecordBuffer.get(),
                               db->RecordSize);
}

// The new link into the first field's Value and RecordBuffer, and to the file.
int32_t PutNewEntry(TztDatabase* db, const ListLink& link, bool writeWhole) {
  TztDatabaseField* field = LinkField(db);
  EncodeListLink(link, field->Value);
  db->FieldToBuffer(field);
  if (writeWhole) return WriteWhole(db, static_cast<uint32_t>(db->CurrentRecord));
  return WriteEntryLink(db, static_cast<uint32_t>(db->CurrentRecord), link);
}

ListLink LinkValue(TztDatabase* db) { return DecodeListLink(LinkField(db)->Value); }

// 1 <= record <= the parent's records. The parent's record file only grows
// while open: once a length has shown the slot, no query.
bool ParentRecordValid(TztDatabase* parent, int32_t record) {
  if (record == 0 || !parent->RecordFile || parent->RecordSize <= 0) return false;
  const uint64_t end = (uint64_t{static_cast<uint32_t>(record)} + 1) *
                       static_cast<uint32_t>(parent->RecordSize);
  return parent->RecordFile->Reaches(end);
}

// Takes freed entries off the chain until one is still marked deleted.
// *claimed stays false when the chain runs out; a chain that leads to 0,
// out of the file or round in a circle is dropped (the header emptied).
// REQUIRES: the header lock is held.
int32_t ReuseFreed(TztDatabase* db, bool* claimed) {
  ListHeader header;
  uint32_t slots = 0;
  int32_t result = ReadListHeader(db, &header);
  if (result == DB_OK) result = SlotsOf(db, &slots);
  for (uint32_t taken = 0; result == DB_OK && header.freeCount != 0; ++taken) {
    const uint32_t n = header.freeFirst;
    if (n == 0 || n >= slots || taken >= slots) {
      return WriteListHeader(db, ListHeader{});
    }
    ListLink link;
    result = ReadEntryLink(db, n, &link);
    if (result != DB_OK) return result;
    db->CurrentRecord = static_cast<int32_t>(n);
    header.freeFirst = link.nextEntry;
    header.freeCount -= 1;
    result = WriteListHeader(db, header);
    // Within a journaled add the slot stays marked deleted until the entry
    // is written whole and linked, so that a process that ends before
    // leaves no live entry outside every list.
    if (result == DB_OK) result = db->ClaimIfDeleted(n, claimed, db->ListWrites != nullptr);
    if (*claimed) return result;
  }
  return result;
}

// The parent's current record and the anchor in the list field's Value
// after an entry was linked: one more entry, stored.
int32_t CountAndStore(TztDatabase* db, ListAnchor anchor) {
  anchor.entryCount += 1;
  SetAnchorValue(db, anchor);
  return StoreAnchor(db);
}

}  // namespace

// ---- Encoding ----------------------------------------------------------------

ListLink DecodeListLink(const uint8_t* p) {
  return {Load32(p + LINK_PARENT_RECORD_AT), Load32(p + LINK_NEXT_ENTRY_AT),
          Load32(p + LINK_PREV_ENTRY_AT), Load32(p + LINK_STAMP_AT),
          Load32(p + LINK_PARENT_SERIAL_AT)};
}

void EncodeListLink(const ListLink& l, uint8_t* p) {
  Store32(p + LINK_PARENT_RECORD_AT, l.parentRecord);
  Store32(p + LINK_NEXT_ENTRY_AT, l.nextEntry);
  Store32(p + LINK_PREV_ENTRY_AT, l.prevEntry);
  Store32(p + LINK_STAMP_AT, l.stamp);
  Store32(p + LINK_PARENT_SERIAL_AT, l.parentSerial);
}

ListAnchor DecodeAnchor(const uint8_t* p) {
  return {Load32(p + ANCHOR_FIRST_ENTRY_AT), Load32(p + ANCHOR_LAST_ENTRY_AT),
          Load32(p + ANCHOR_ENTRY_COUNT_AT)};
}

void EncodeAnchor(const ListAnchor& a, uint8_t* p) {
  Store32(p + ANCHOR_FIRST_ENTRY_AT, a.firstEntry);
  Store32(p + ANCHOR_LAST_ENTRY_AT, a.lastEntry);
  Store32(p + ANCHOR_ENTRY_COUNT_AT, a.entryCount);
}

ListHeader DecodeListHeader(const uint8_t* p) {
  return {Load32(p + LIST_FREE_FIRST_AT), Load32(p + LIST_FREE_LAST_AT),
          Load32(p + LIST_FREE_COUNT_AT)};
}

void EncodeListHeader(const ListHeader& h, uint8_t* p) {
  Store32(p + LIST_FREE_FIRST_AT, h.freeFirst);
  Store32(p + LIST_FREE_LAST_AT, h.freeLast);
  Store32(p + LIST_FREE_COUNT_AT, h.freeCount);
}

// ---- Links, header, anchors --------------------------------------------------

int32_t ReadListLink(TztDatabase* db, uint32_t n, uint8_t* buffer) {
  if (n != 0 && !IsList(db)) return DB_NOT_A_FIELD;
  const int32_t size = n == 0 ? LIST_HEADER_BYTES : LINK_BYTES;
  return Transfer(db, false, buffer, size, SlotStart(db, n));
}

int32_t WriteListLink(TztDatabase* db, uint32_t n, const uint8_t* buffer) {
  if (n != 0 && !IsList(db)) return DB_NOT_A_FIELD;
  const int32_t size = n == 0 ? LIST_HEADER_BYTES : LINK_BYTES;
  return Transfer(db, true, const_cast<uint8_t*>(buffer), size, SlotStart(db, n));
}

int32_t ReadEntryLink(TztDatabase* db, uint32_t n, ListLink* link) {
  if (n == 0) return DB_KEY_LINK_ERROR;  // slot 0 holds the header, never an entry
  uint8_t bytes[LINK_BYTES];
  const int32_t result = ReadListLink(db, n, bytes);
  if (result == DB_OK) *link = DecodeListLink(bytes);
  return result;
}

int32_t WriteEntryLink(TztDatabase* db, uint32_t n, const ListLink& link) {
  if (n == 0) return DB_KEY_LINK_ERROR;
  uint8_t bytes[LINK_BYTES];
  EncodeListLink(link, bytes);
  return WriteListLink(db, n, bytes);
}

int32_t ReadListHeader(TztDatabase* db, ListHeader* header) {
  uint8_t bytes[LIST_HEADER_BYTES];
  const int32_t result = ReadListLink(db, 0, bytes);
  if (result == DB_OK) *header = DecodeListHeader(bytes);
  return result;
}

int32_t WriteListHeader(TztDatabase* db, const ListHeader& header) {
  uint8_t bytes[LIST_HEADER_BYTES];
  EncodeListHeader(header, bytes);
  return WriteListLink(db, 0, bytes);
}

// ---- Fitting a child to a list field ----------------------------------------

namespace {

// "3 (CONTACTS)", or "3" for a field without a name.
std::string FieldLabel(const TztDatabaseField& field, int32_t index) {
  std::string label = std::to_string(index);
  if (!field.Name.empty()) label += " (" + field.Name + ")";
  return label;
}

std::string DatabaseLabel(const TztDatabase* db) {
  return db->BaseName.empty() ? db->Name : db->BaseName;
}

int32_t Unfit(int32_t status, std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
  return status;
}

// A field of exactly this type and size.
bool Holds(const TztDatabaseField& field, int32_t type, int32_t bytes) {
  return field.Type == type && field.KeySize == bytes;
}

// What a field of another type or size than type / bytes is instead.
std::string Mismatch(const TztDatabaseField& field, int32_t type, int32_t bytes,
                     const char* what) {
  if (field.Type != type) {
    return "is of type " + std::to_string(field.Type) + ", not " + what;
  }
  return "holds " + std::to_string(field.KeySize) + " bytes, not the " + std::to_string(bytes) +
         " of " + what;
}

}  // namespace

int32_t CheckListField(const TztDatabase* parent, int32_t parentField, std::string* why) {
  if (parent == nullptr || parentField < 0 || parentField >= parent->FieldCount) {
    return Unfit(DB_NOT_A_FIELD, why,
                 "Field " + std::to_string(parentField) + " is not a field of the parent");
  }
  const TztDatabaseField& list = *parent->Fields[parentField];
  const std::string label = "List field " + FieldLabel(list, parentField);
  if (list.Kind != KIND_LIST) {
    return Unfit(DB_NOT_A_FIELD, why,
                 label + " is of kind " + std::to_string(list.Kind) + ", not a list key");
  }
  if (!Holds(list, TYPE_LIST, ANCHOR_BYTES)) {
    return Unfit(DB_FORMAT_MISMATCH, why,
                 label + " " + Mismatch(list, TYPE_LIST, ANCHOR_BYTES, "a list"));
  }
  return DB_OK;
}

int32_t CheckListChild(const TztDatabase* child, int32_t orderField, bool listDatabase,
                       std::string* why) {
  const std::string name = DatabaseLabel(child);
  if (child->FieldCount < 2) {
    return Unfit(DB_FORMAT_MISMATCH, why,
                 "List database " + name + " has no link and status fields");
  }
  const TztDatabaseField& link = *child->Fields[0];
  const bool linked = listDatabase || link.Type == TYPE_LINK;
  if (linked && !Holds(link, TYPE_LINK, LINK_BYTES)) {
    return Unfit(DB_FORMAT_MISMATCH, why,
                 "List database " + name + ": its first field " + FieldLabel(link, 0) + " " +
                     Mismatch(link, TYPE_LINK, LINK_BYTES, "a link"));
  }
  const int32_t last = child->FieldCount - 1;
  const int32_t status = child->Fields[last]->Type;
  if (status != TYPE_REC_INFO && status != TYPE_REC_INFO_EX) {
    return Unfit(DB_FORMAT_MISMATCH, why,
                 "List database " + name + ": its last field " +
                     FieldLabel(*child->Fields[last], last) + " is of type " +
                     std::to_string(status) + ", not a status");
  }
  if (orderField != 0 && (orderField < 1 || orderField > last)) {
    return Unfit(DB_NOT_A_FIELD, why,
                 "List order field " + std::to_string(orderField) + " is not a field of " +
                     name + " (1 to " + std::to_string(last) + ", or 0 for none)");
  }
  return DB_OK;
}

int32_t CheckListFit(const TztDatabase* parent, int32_t parentField, const TztDatabase* child,
                     int32_t orderField, std::string* why) {
  const int32_t result = CheckListField(parent, parentField, why);
  return result == DB_OK ? CheckListChild(child, orderField, false, why) : result;
}

int32_t CheckListEnds(int32_t listOptions, std::string* why) {
  const uint32_t ends = static_cast<uint32_t>(listOptions) & kAddEnds;
  if (ends != 0 && ends != kAddEnds) return DB_OK;
  char text[96];
  std::snprintf(text, sizeof text, "List options 0x%X add at %s of the list",
                static_cast<uint32_t>(listOptions), ends == 0 ? "neither end" : "both ends");
  return Unfit(DB_NO_RESULT, why, text);
}

ListAnchor AnchorValue(const TztDatabase* db) {
  return DecodeAnchor(db->Parent->Fields[db->ParentField]->Value);
}

void SetAnchorValue(TztDatabase* db, const ListAnchor& anchor) {
  EncodeAnchor(anchor, db->Parent->Fields[db->ParentField]->Value);
}

int32_t LoadAnchor(TztDatabase* db) {
  TztDatabase* parent = db->Parent;
  if (parent == nullptr) return DB_NO_PARENT;
  const TztDatabaseField* field = AnchorField(db);
  if (field == nullptr) return DB_FORMAT_MISMATCH;
  const int32_t result = parent->ReadField(static_cast<uint32_t>(parent->CurrentRecord), field);
  if (result == DB_OK) parent->FieldFromBuffer(field);
  return result;
}

int32_t StoreAnchor(TztDatabase* db) {
  TztDatabase* parent = db->Parent;
  if (parent == nullptr) return DB_NO_PARENT;
  const TztDatabaseField* field = AnchorField(db);
  if (field == nullptr) return DB_FORMAT_MISMATCH;
  parent->FieldToBuffer(field);
  const uint32_t p = static_cast<uint32_t>(parent->CurrentRecord);
  const int32_t result =
      db->ListWrites == nullptr
          ? parent->WriteField(p, field)
          : db->ListWrites->Write(
                ListFile::kParent,
                uint64_t{p} * static_cast<uint32_t>(parent->RecordSize) +
                    static_cast<uint32_t>(field->RecordOffset),
                parent->RecordBuffer.get() + field->RecordOffset, ANCHOR_BYTES);
  if (parent->SavedRecord && parent->RecordBuffer) {
    std::memcpy(parent->SavedRecord.get() + field->RecordOffset,
                parent->RecordBuffer.get() + field->RecordOffset, ANCHOR_BYTES);
  }
  return result;
}

// ---- Adding entries ----------------------------------------------------------

int32_t ListCanAdd(TztDatabase* db) {
  if (db->Parent == nullptr) return DB_NO_PARENT;
  // Record numbers run from 1 to the last slot of the parent's file.
  if (!ParentRecordValid(db->Parent, db->Parent->CurrentRecord)) return DB_BAD_PARENT_RECORD;
  const uint32_t ends = db->ListOptions & kAddEnds;
  if (ends == 0 || ends == kAddEnds) return DB_NO_RESULT;
  if (db->ListOrderField != 0 && OrderField(db) == nullptr) return DB_NOT_A_FIELD;
  if (!SoundBinding(db)) return DB_FORMAT_MISMATCH;
  return DB_OK;
}

int32_t ListNewRecord(TztDatabase* db) {
  if (!db->RecordFile) return DB_CANT_OPEN;
  if (!IsList(db)) return DB_NOT_A_FIELD;
  HeaderLock header(db->RecordFile.get());
  int32_t result = header.Take();
  if (result != DB_OK) return result;
  bool claimed = false;
  if ((db->ListOptions & LIST_REUSE_FREED) || db->RebuildActive.load()) {
    result = ReuseFreed(db, &claimed);
  }
  const int32_t released = header.Release();
  if (result != DB_OK) return result;
  if (claimed) return released;
  // Within a journaled add RecordBuffer holds the entry marked deleted: it
  // goes into the new slot in one write, so that the slot never reads as a
  // blank live entry.
  return db->ListWrites != nullptr ? db->PlaceNewRecord() : db->AppendRecord();
}

int32_t ListAppend(TztDatabase* db, ListAnchor* anchor, uint32_t p, bool writeWhole) {
  const uint32_t current = static_cast<uint32_t>(db->CurrentRecord);
  ListLink tail;
  int32_t result = DB_OK;
  if (anchor->lastEntry != 0) {
    result = ReadEntryLink(db, anchor->lastEntry, &tail);
    if (result != DB_OK) return result;
    tail.nextEntry = current;
  }
  ListLink link = LinkValue(db);
  link.parentRecord = p;
  link.nextEntry = 0;
  link.prevEntry = anchor->lastEntry;
  result = PutNewEntry(db, link, writeWhole);
  if (result != DB_OK) return result;
  if (anchor->firstEntry == 0) anchor->firstEntry = current;
  if (anchor->lastEntry != 0) {
    result = WriteEntryLink(db, anchor->lastEntry, tail);
    if (result != DB_OK) return result;
  }
  anchor->lastEntry = current;
  return DB_OK;
}

int32_t ListPrepend(TztDatabase* db, ListAnchor* anchor, uint32_t p, bool writeWhole) {
  const uint32_t current = static_cast<uint32_t>(db->CurrentRecord);
  ListLink head;
  int32_t result = DB_OK;
  if (anchor->firstEntry != 0) {
    result = ReadEntryLink(db, anchor->firstEntry, &head);
    if (result != DB_OK) return result;
    head.prevEntry = current;
  }
  ListLink link = LinkValue(db);
  link.parentRecord = p;
  link.nextEntry = anchor->firstEntry;
  link.prevEntry = 0;
  result = PutNewEntry(db, link, writeWhole);
  if (result != DB_OK) return result;
  if (anchor->lastEntry == 0) anchor->lastEntry = current;
  if (anchor->firstEntry != 0) {
    result = WriteEntryLink(db, anchor->firstEntry, head);
    if (result != DB_OK) return result;
  }
  anchor->firstEntry = current;
  return DB_OK;
}

namespace {

// Walks from start (whose order value compared as b against value) to the
// entry before which the new one goes: *cursor = that entry (its link in
// *link), or 0 when the walk ran off the list.
int32_t FindPlace(TztDatabase* db, TztDatabaseField* f, const std::vector<uint8_t>& value,
                  uint32_t start, bool forward, uint32_t* cursor, ListLink* link) {
  uint32_t slots = 0;
  int32_t result = SlotsOf(db, &slots);
  if (result == DB_OK) result = ReadEntryLink(db, start, link);
  if (result != DB_OK) return result;
  *cursor = forward ? link->nextEntry : link->prevEntry;
  for (uint32_t steps = 0; *cursor != 0; ++steps) {
    if (steps >= slots) return DB_KEY_LINK_ERROR;  // a cycle
    int32_t c = 0;
    result = CompareEntry(db, f, *cursor, value, &c);
    if (result == DB_OK) result = ReadEntryLink(db, *cursor, link);
    if (result != DB_OK) return result;
    if (forward && c < 0) return DB_OK;
    if (!forward && c >= 0) {
      *cursor = link->nextEntry;  // the new entry goes just after this one
      return ReadEntryLink(db, *cursor, link);
    }
    *cursor = forward ? link->nextEntry : link->prevEntry;
  }
  return DB_OK;
}

}  // namespace

int32_t ListInsertOrdered(TztDatabase* db, ListAnchor* anchor, uint32_t p, bool writeWhole) {
  TztDatabaseField* f = OrderField(db);
  if (f == nullptr) return DB_NOT_A_FIELD;
  const std::vector<uint8_t> value = SliceOf(db, f);
  const bool fromFront = (db->ListOptions & LIST_ADD_AT_FRONT) != 0;
  const bool toEnd = (db->ListOptions & LIST_ADD_AT_END) != 0;
  const uint32_t start = fromFront ? anchor->firstEntry : anchor->lastEntry;
  if (start == 0) {
    return toEnd ? ListAppend(db, anchor, p, writeWhole) : ListPrepend(db, anchor, p, writeWhole);
  }
  int32_t b = 0;
  int32_t result = CompareEntry(db, f, start, value, &b);
  if (result != DB_OK) return result;
  if (b >= 0 && toEnd) return ListAppend(db, anchor, p, writeWhole);
  if (b < 0 && fromFront) return ListPrepend(db, anchor, p, writeWhole);
  uint32_t cursor = 0;
  ListLink after;
  result = FindPlace(db, f, value, start, b >= 0, &cursor, &after);
  if (result != DB_OK) return result;
  if (cursor == 0) {
    return b < 0 ? ListPrepend(db, anchor, p, writeWhole) : ListAppend(db, anchor, p, writeWhole);
  }
  const uint32_t current = static_cast<uint32_t>(db->CurrentRecord);
  const uint32_t q = after.prevEntry;
  ListLink before;
  result = ReadEntryLink(db, q, &before);
  if (result != DB_OK) return result;
  ListLink link = LinkValue(db);
  link.parentRecord = p;
  link.nextEntry = cursor;
  link.prevEntry = q;
  before.nextEntry = current;
  after.prevEntry = current;
  result = WriteEntryLink(db, q, before);
  if (result == DB_OK) result = WriteEntryLink(db, cursor, after);
  if (result == DB_OK) result = PutNewEntry(db, link, writeWhole);
  db->ListEntry = 0;
  db->ListOrdinal = 0;
  return result;
}

int32_t ListLinkEntry(TztDatabase* db, ListAnchor* anchor, uint32_t p, bool writeWhole) {
  const uint32_t ends = db->ListOptions & kAddEnds;
  if (ends == 0 || ends == kAddEnds) return DB_NO_RESULT;
  if (db->ListOrderField != 0) return ListInsertOrdered(db, anchor, p, writeWhole);
  if (ends == LIST_ADD_AT_END) return ListAppend(db, anchor, p, writeWhole);
  const int32_t result = ListPrepend(db, anchor, p, writeWhole);
  // The cached place moved back by one.
  if (result == DB_OK && db->ListEntry != 0 && db->ListOrdinal != 0) db->ListOrdinal += 1;
  return result;
}

int32_t ListAddRecord(TztDatabase* db) {
  int32_t result = ListCanAdd(db);
  if (result != DB_OK) return result;
  TztDatabase* parent = db->Parent;
  const uint32_t p = static_cast<uint32_t>(parent->CurrentRecord);
  ListAnchor anchor = AnchorValue(db);
  if (!db->RebuildActive.load()) {
    ListLink link = LinkValue(db);
    link.stamp = TztDatabase::TimeStamp();
    const TztDatabaseField* status = parent->StatusField();
    if (status->Type == TYPE_REC_INFO_EX && parent->RecordBuffer) {
      link.parentSerial = Load32(parent->RecordBuffer.get() + status->RecordOffset + SERIAL_OFFSET);
    }
    EncodeListLink(link, LinkField(db)->Value);
  }
  HeaderLock header(db->RecordFile.get());
  result = header.Take();
  if (result != DB_OK) return result;
  result = ListLinkEntry(db, &anchor, p, true);
  if (result == DB_OK) result = CountAndStore(db, anchor);
  const int32_t released = header.Release();
  return result == DB_OK ? released : result;
}

int32_t ListReorder(TztDatabase* db) {
  if (db->ListOrderField == 0) return DB_OK;
  TztDatabaseField* f = OrderField(db);
  if (f == nullptr || !db->RecordBuffer || !db->SavedRecord) return DB_NOT_A_FIELD;
  if (db->Parent != nullptr && !SoundBinding(db)) return DB_FORMAT_MISMATCH;
  if (std::memcmp(db->RecordBuffer.get() + f->RecordOffset,
                  db->SavedRecord.get() + f->RecordOffset,
                  static_cast<size_t>(f->KeySize)) == 0) {
    return DB_OK;
  }
  const std::vector<uint8_t> value = SliceOf(db, f);
  const uint32_t current = static_cast<uint32_t>(db->CurrentRecord);
  ListLink link = LinkValue(db);
  if (db->WritersLockHeld && current != 0) {
    // The link as the file holds it: another writer may have linked a
    // neighbour since the entry was read.
    const int32_t result = ReadEntryLink(db, current, &link);
    if (result != DB_OK) return result;
    EncodeListLink(link, LinkField(db)->Value);
  }
  bool misplaced = false;
  int32_t c = 0;
  if (link.prevEntry != 0) {
    const int32_t result = CompareEntry(db, f, link.prevEntry, value, &c);
    if (result != DB_OK) return result;
    misplaced = c < 0;
  }
  if (!misplaced && link.nextEntry != 0) {
    const int32_t result = CompareEntry(db, f, link.nextEntry, value, &c);
    if (result != DB_OK) return result;
    misplaced = c > 0;
  }
  if (!misplaced) return DB_OK;
  if (db->Parent == nullptr) return DB_NO_PARENT;
  if (!ParentRecordValid(db->Parent, db->Parent->CurrentRecord)) return DB_BAD_PARENT_RECORD;
  // The anchor stored would be another parent record's.
  if (link.parentRecord != static_cast<uint32_t>(db->Parent->CurrentRecord)) {
    return DB_LIST_MISMATCH;
  }
  // The move is all or nothing: unlinked and linked again under a journal.
  ListJournal journal;
  int32_t result = db->ListWrites == nullptr ? journal.Begin(db) : DB_OK;
  // The anchor as the file holds it now, not as the parent was last read.
  if (result == DB_OK && db->WritersLockHeld) result = LoadAnchor(db);
  ListAnchor anchor = AnchorValue(db);
  // The new order value is in the file before the entry moves.
  if (result == DB_OK) {
    result = Transfer(db, true, db->RecordBuffer.get() + f->RecordOffset, f->KeySize,
                      SlotStart(db, current) + static_cast<uint32_t>(f->RecordOffset));
  }
  if (result == DB_OK) result = ListUnlink(db, link, &anchor);
  if (result == DB_OK) {
    db->FieldToBuffer(LinkField(db));
    result = ListInsertOrdered(db, &anchor, link.parentRecord, false);
  }
  if (result == DB_OK) {
    SetAnchorValue(db, anchor);
    result = StoreAnchor(db);
  }
  const int32_t ended = result == DB_OK ? journal.Commit() : journal.Undo();
  return result == DB_OK ? ended : result;
}

int32_t ListUnlink(TztDatabase* db, const ListLink& link, ListAnchor* anchor) {
  ListLink neighbour;
  int32_t result = DB_OK;
  if (link.prevEntry != 0) {
    result = ReadEntryLink(db, link.prevEntry, &neighbour);
    neighbour.nextEntry = link.nextEntry;
    if (result == DB_OK) result = WriteEntryLink(db, link.prevEntry, neighbour);
  } else {
    anchor->firstEntry = link.nextEntry;
  }
  if (result == DB_OK && link.nextEntry != 0) {
    result = ReadEntryLink(db, link.nextEntry, &neighbour);
    neighbour.prevEntry = link.prevEntry;
    if (result == DB_OK) result = WriteEntryLink(db, link.nextEntry, neighbour);
  } else if (result == DB_OK) {
    anchor->lastEntry = link.prevEntry;
  }
  return result;
}

int32_t ListTakeOut(TztDatabase* db) {
  if (db->Parent == nullptr) return DB_NO_PARENT;
  if (!SoundBinding(db) || !db->RecordBuffer) return DB_FORMAT_MISMATCH;
  ListLink link = LinkValue(db);
  if (link.parentRecord != static_cast<uint32_t>(db->Parent->CurrentRecord)) {
    return DB_LIST_MISMATCH;
  }
  HeaderLock header(db->RecordFile.get());
  int32_t result = header.Take();
  if (result != DB_OK) return result;
  // The anchor as the file holds it now, not as the parent was last read.
  result = LoadAnchor(db);
  ListAnchor anchor = AnchorValue(db);
  if (result == DB_OK) result = ListUnlink(db, link, &anchor);
  if (result == DB_OK) {
    if (anchor.entryCount > 0) anchor.entryCount -= 1;
    SetAnchorValue(db, anchor);
    result = StoreAnchor(db);
  }
  // The cached place may have been this entry or behind it.
  db->ListEntry = db->ListOrdinal = 0;
  if (result == DB_OK) {
    db->StatusField()->Value[0] |= RECORD_DELETED;
    link.nextEntry = link.prevEntry = 0;
    EncodeListLink(link, LinkField(db)->Value);
    db->FieldsToBuffer();
    result = WriteWhole(db, static_cast<uint32_t>(db->CurrentRecord));
  }
  const int32_t released = header.Release();
  return result == DB_OK ? released : result;
}

int32_t ListRemoveEntry(TztDatabase* db) {
  int32_t result = ListTakeOut(db);
  if (result != DB_OK) return result;
  HeaderLock header(db->RecordFile.get());
  result = header.Take();
  if (result == DB_OK) result = ListFreeRecord(db);
  const int32_t released = header.Release();
  return result == DB_OK ? released : result;
}

int32_t ListFreeRecord(TztDatabase* db) {
  if (!IsList(db) || !db->RecordBuffer) return DB_NOT_A_FIELD;
  ListHeader header;
  int32_t result = ReadListHeader(db, &header);
  if (result != DB_OK) return result;
  const uint32_t current = static_cast<uint32_t>(db->CurrentRecord);
  db->StatusField()->Value[0] |= RECORD_DELETED;
  ListLink link = LinkValue(db);
  link.prevEntry = 0;
  link.nextEntry = header.freeFirst;
  EncodeListLink(link, LinkField(db)->Value);
  db->FieldsToBuffer();
  result = WriteWhole(db, current);
  if (result != DB_OK) return result;
  if (header.freeFirst != 0) {
    ListLink first;
    result = ReadEntryLink(db, header.freeFirst, &first);
    first.prevEntry = current;
    if (result == DB_OK) result = WriteEntryLink(db, header.freeFirst, first);
    if (result != DB_OK) return result;
  }
  header.freeFirst = current;
  header.freeCount += 1;
  if (header.freeLast == 0) header.freeLast = current;
  return WriteListHeader(db, header);
}

// ---- Moving --------------------------------------------------------------------

namespace {

// A step from entry `from` to CurrentRecord must not stay put, must land on
// an entry that links back, and a counted walk (ListOrdinal) cannot pass
// more entries than the list file has slots: a damaged list that loops
// ends with -20 instead of being walked round for ever, one move at a time.
int32_t CheckStep(TztDatabase* db, int32_t from, int32_t command) {
  const bool forward = command == KEY_NEXT || command == KEY_NEXT_DUPLICATE;
  const bool backward = command == KEY_PREVIOUS || command == KEY_PREVIOUS_DUPLICATE;
  if (!forward && !backward) return DB_OK;
  if (db->CurrentRecord == from) return DB_KEY_LINK_ERROR;
  uint32_t slots = 0;
  ListLink to;
  int32_t result = SlotsOf(db, &slots);
  if (result == DB_OK && static_cast<uint32_t>(db->CurrentRecord) >= slots) {
    return DB_KEY_LINK_ERROR;
  }
  if (result == DB_OK) result = ReadEntryLink(db, static_cast<uint32_t>(db->CurrentRecord), &to);
  if (result != DB_OK) return result;
  const uint32_t back = forward ? to.prevEntry : to.nextEntry;
  if (back != static_cast<uint32_t>(from)) return DB_KEY_LINK_ERROR;
  return db->ListOrdinal < 0 || static_cast<uint32_t>(db->ListOrdinal) > slots
             ? DB_KEY_LINK_ERROR
             : DB_OK;
}

}  // namespace

int32_t ListMove(TztDatabase* db, int32_t command) {
  if (db->Parent == nullptr) return DB_NO_PARENT;
  if (!SoundBinding(db)) return DB_FORMAT_MISMATCH;
  const int32_t keptRecord = db->CurrentRecord;
  const int32_t keptEntry = db->ListEntry;
  const int32_t keptOrdinal = db->ListOrdinal;
  const ListAnchor anchor = AnchorValue(db);
  const ListLink link = LinkValue(db);
  // The cached place moves along only when it is the entry moved from.
  const bool cacheHere = db->ListOrdinal != 0 && db->ListEntry == keptRecord;
  int32_t result = DB_OK;
  switch (command) {
    case KEY_EQUAL:
      result = ListSeek(db, anchor);
      break;
    case KEY_NEXT:
    case KEY_NEXT_DUPLICATE:
      db->CurrentRecord = static_cast<int32_t>(link.nextEntry);
      db->ListOrdinal = cacheHere ? db->ListOrdinal + 1 : 0;
      break;
    case KEY_PREVIOUS:
    case KEY_PREVIOUS_DUPLICATE:
      db->CurrentRecord = static_cast<int32_t>(link.prevEntry);
      db->ListOrdinal = cacheHere ? db->ListOrdinal - 1 : 0;
      break;
    case KEY_LAST:
      db->CurrentRecord = static_cast<int32_t>(anchor.lastEntry);
      db->ListOrdinal = static_cast<int32_t>(anchor.entryCount);
      break;
    case KEY_FIRST:
      db->CurrentRecord = static_cast<int32_t>(anchor.firstEntry);
      db->ListOrdinal = 1;
      break;
    default:
      result = DB_END_OF_FILE;
      break;
  }
  if (result == DB_OK && db->CurrentRecord != 0) result = CheckStep(db, keptRecord, command);
  if (result == DB_OK && db->CurrentRecord != 0) {
    db->ListEntry = db->CurrentRecord;
    return DB_OK;
  }
  db->CurrentRecord = keptRecord;
  db->ListEntry = keptEntry;
  db->ListOrdinal = keptOrdinal;
  return result == DB_OK ? DB_END_OF_FILE : result;
}

int32_t ListSeek(TztDatabase* db, const ListAnchor& anchor) {
  const uint32_t n = static_cast<uint32_t>(db->CurrentRecord);
  if (db->ListOrdinal == 0) {
    db->ListEntry = static_cast<int32_t>(anchor.firstEntry);
    db->ListOrdinal = 1;
  }
  if (n == 0 || n > anchor.entryCount) return DB_END_OF_FILE;
  const uint32_t cached = static_cast<uint32_t>(db->ListOrdinal);
  bool forward = cached <= n;
  if (!forward && cached - n > n) {
    db->ListEntry = static_cast<int32_t>(anchor.firstEntry);
    db->ListOrdinal = 1;
    forward = true;
  } else if (forward && n - cached > anchor.entryCount - n) {
    db->ListEntry = static_cast<int32_t>(anchor.lastEntry);
    db->ListOrdinal = static_cast<int32_t>(anchor.entryCount);
    forward = false;
  }
  uint32_t slots = 0;
  int32_t result = SlotsOf(db, &slots);
  for (uint32_t steps = 0; result == DB_OK && static_cast<uint32_t>(db->ListOrdinal) != n; ++steps) {
    if (steps >= slots) return DB_KEY_LINK_ERROR;
    ListLink link;
    result = ReadEntryLink(db, static_cast<uint32_t>(db->ListEntry), &link);
    if (result != DB_OK) return result;
    db->ListEntry = static_cast<int32_t>(forward ? link.nextEntry : link.prevEntry);
    db->ListOrdinal += forward ? 1 : -1;
  }
  if (result != DB_OK) return result;
  if (db->ListEntry == 0) return DB_KEY_LINK_ERROR;  // the list ended before its count
  db->CurrentRecord = db->ListEntry;
  return DB_OK;
}

namespace {

// The command that continues a search past an entry of another parent. A
// hash key's next duplicate is the next entry of the bucket whatever its
// value; the next entry of the same value is its KEY_NEXT.
int32_t FollowUp(int32_t command, bool hash) {
  switch (command) {
    case KEY_EQUAL: return hash ? KEY_NEXT : KEY_NEXT_DUPLICATE;
    case KEY_LAST: return KEY_PREVIOUS;
    case KEY_FIRST: return KEY_NEXT;
    default: return command;
  }
}

// Field k's Value becomes the key of entry, which the key's next move
// starts from; RecordBuffer keeps what it held.
int32_t TakeKeyOf(TztDatabase* db, TztDatabaseField* field, uint32_t entry) {
  const std::vector<uint8_t> kept = SliceOf(db, field);
  const int32_t result = db->ReadField(entry, field);
  if (result == DB_OK) db->FieldFromBuffer(field);
  std::memcpy(db->RecordBuffer.get() + field->RecordOffset, kept.data(), kept.size());
  return result;
}

}  // namespace

int32_t ListKeyRead(TztDatabase* db, int32_t k, int32_t w) {
  if (!(w & LIST_SEARCH_OF_PARENT)) return DB_NOT_KEY_FIELD;
  int32_t command = w & kCommandMask;
  if (db->Parent == nullptr) return DB_NO_PARENT;
  if (k < 0 || k >= db->FieldCount) return DB_NOT_KEY_FIELD;
  TztDatabaseField* field = db->Fields[k].get();
  if (field->Kind != KIND_TREE && field->Kind != KIND_HASH) return DB_NOT_KEY_FIELD;
  if (!field->KeyFile || !db->RecordBuffer) return DB_CANT_OPEN;
  const uint32_t p = static_cast<uint32_t>(db->Parent->CurrentRecord);
  uint64_t keyLength = 0;
  int32_t result = LengthOf(field->KeyFile.get(), &keyLength);
  // Each try lands on another entry of the key file, unless the file is
  // damaged into a circle.
  const uint64_t tries = keyLength / kSmallestKeyEntry + 1;
  for (uint64_t attempt = 0; result == DB_OK; ++attempt) {
    if (attempt >= tries) return DB_KEY_LINK_ERROR;
    result = field->Kind == KIND_TREE ? TreeRead(db, field, command) : HashRead(db, field, command);
    if (result != DB_OK) return result;
    ListLink link;
    const uint32_t found = static_cast<uint32_t>(db->CurrentRecord);
    result = ReadEntryLink(db, found, &link);
    if (result != DB_OK || link.parentRecord == p) return result;
    command = FollowUp(command, field->Kind == KIND_HASH);
    result = TakeKeyOf(db, field, found);
  }
  return result;
}

uint32_t ListParentRecord(TztDatabase* db) {
  if (!IsList(db)) return 0;
  db->FieldFromBuffer(LinkField(db));
  return LinkValue(db).parentRecord;
}

int32_t ListCheckParent(TztDatabase* db) {
  if (!IsList(db) || (db->ListOptions & LIST_ANY_PARENT)) return DB_OK;
  if (db->Parent == nullptr) return DB_NO_PARENT;
  const uint32_t owner = LinkValue(db).parentRecord;
  return static_cast<uint32_t>(db->Parent->CurrentRecord) == owner ? DB_OK : DB_LIST_MISMATCH;
}

int32_t ListLiveCount(TztDatabase* db) {
  uint32_t slots = 0;
  if (SlotsOf(db, &slots) != DB_OK) return 0;
  ListHeader header;
  if (ReadListHeader(db, &header) != DB_OK) return static_cast<int32_t>(slots);
  // A damaged count must not make the number of records negative.
  if (header.freeCount >= slots) return slots == 0 ? 0 : 1;
  return static_cast<int32_t>(slots - header.freeCount);
}

}  // namespace zt
