// The list stage of the index rebuild: the anchors of a parent and the free
// list of its child recomputed from the links the child's entries carry,
// behind a copy of everything the stage changes.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/Database.h"
#include "database/Dbjournal.h"
#include "core/Dbtypes.h"
#include "rebuild/Rebuild.h"
#include "rebuild/Rebuildreport.h"
#include "keys/Dblist.h"
#include "platform/Platform.h"

namespace zt {

namespace {

using rebuild::Active;
using rebuild::FailStage;
using rebuild::Retry;

constexpr int32_t kParkingBuckets = 256;
constexpr uint32_t kUniqueNames = 0x10000;  // four hex digits
constexpr char kUniqueExtension[] = ".tmp";
// (done x 1000 / range / 3) + start, over 64 bits; both divisions truncate.
uint32_t Third(uint64_t done, uint64_t range, uint32_t start) {
  return static_cast<uint32_t>(done * LIST_PROGRESS_RANGE / (range == 0 ? 1 : range) / 3) + start;
}



// The table of entries whose parent record could not be told, by the
// ParentSerial they carry.
struct ParkingTable {
  uint32_t serial = 0;
  uint32_t record = 0;
  uint8_t status = 0;
  TztDatabase db;

  int32_t Declare() {
    int32_t result = db.AddField(KIND_HASH, &serial, TYPE_LONG_RAW, 1, "", "");
    if (result == DB_OK) result = db.AddField(KIND_NONE, &record, TYPE_LONG_RAW, 1, "", "");
    if (result == DB_OK) result = db.AddField(KIND_NONE, &status, TYPE_REC_INFO, 1, "", "");
    if (result == DB_OK) result = db.SetBucketCount(0, kParkingBuckets);
    return result;
  }
};

// A fresh unique name in the temporary folder: prefix, four hex digits and
// an extension, made as an empty file so no other run takes it. *path is
// that name without its extension, the parking table's database path.
int32_t MakeParkingPath(std::string* path, std::string* unique) {
  platform::Env* env = platform::CurrentEnv();
  const std::string folder = env->TempFolder();
  const uint32_t seed = static_cast<uint32_t>(env->NowFileTime() / 10000);
  for (uint32_t i = 0; i < kUniqueNames; ++i) {
    const uint32_t number = (seed + i) % kUniqueNames;
    if (number == 0) continue;
    char name[16];
    std::snprintf(name, sizeof name, "%s%04X", LIST_PARKING_PREFIX, number);
    const std::string candidate = folder + name;
    Tztdb probe;
    if (probe.Open(candidate + kUniqueExtension, OPEN_READ_ONLY) != DB_FILE_NOT_FOUND) continue;
    Tztdb file;
    if (file.Create(candidate + kUniqueExtension) != DB_OK) return DB_CANT_OPEN;
    file.Close();
    *path = candidate;
    *unique = candidate + kUniqueExtension;
    return DB_OK;
  }
  return DB_CANT_OPEN;
}

bool HasSerials(const TztDatabase* db) { return db->StatusField()->Type == TYPE_REC_INFO_EX; }

// The serial of parent record p, read from the file into its status value.
int32_t ReadSerial(TztDatabase* parent, uint32_t p, uint32_t* serial, bool* deleted) {
  const TztDatabaseField* status = parent->StatusField();
  const int32_t result = parent->ReadField(p, status);
  if (result != DB_OK) return result;
  const uint8_t* value = parent->FieldFromBuffer(status);
  *serial = Load32(value + SERIAL_OFFSET);
  if (deleted != nullptr) *deleted = parent->IsDeletedValue();
  return DB_OK;
}

// Links the child's CurrentRecord into the list of parent record p, whose
// anchor is in the list field's Value: one more entry, anchor stored.
int32_t LinkInto(TztDatabase* child, uint32_t p) {
  ListAnchor anchor = AnchorValue(child);
  int32_t result = ListLinkEntry(child, &anchor, p, false);
  if (result != DB_OK) return result;
  anchor.entryCount += 1;
  SetAnchorValue(child, anchor);
  return StoreAnchor(child);
}

// A deleted entry goes onto the front of the free list (only its NextEntry
// is set).
int32_t FreeEntry(TztDatabase* child, uint32_t r, ListLink* link) {
  ListHeader header;
  int32_t result = ReadListHeader(child, &header);
  if (result != DB_OK) return result;
  link->nextEntry = header.freeFirst;
  header.freeFirst = r;
  header.freeCount += 1;
  result = WriteListHeader(child, header);
  if (result == DB_OK) result = WriteEntryLink(child, r, *link);
  return result;
}

struct Slots {
  uint32_t parent = 0;
  uint32_t child = 0;
};

// One live entry of the pass: linked to the parent record it names, or
// parked by its serial when that record is not there.
int32_t PlaceEntry(TztDatabase* child, TztDatabase* parent, ParkingTable* park,
                   const Slots& slots, uint32_t r, ListLink* link) {
  const uint32_t p = link->parentRecord;
  parent->CurrentRecord = static_cast<int32_t>(p);
  const bool usable = p >= 1 && p < slots.parent;
  int32_t result = usable ? LoadAnchor(child) : DB_OK;
  if (result != DB_OK) return result;
  if (HasSerials(parent)) {
    uint32_t serial = LIST_NO_SERIAL;
    if (usable) result = ReadSerial(parent, p, &serial, nullptr);
    if (result != DB_OK) return result;
    if (serial != link->parentSerial) {
      if (usable) {
        link->parentSerial = serial;
      } else {
        park->serial = link->parentSerial;
        park->record = r;
        park->status = 0;
        return park->db.AddRecord();
      }
    }
  }
  if (!usable) return DB_OK;
  EncodeListLink(*link, child->Fields[0]->Value);
  child->FieldToBuffer(child->Fields[0].get());
  if (child->ListOrderField != 0) {
    const TztDatabaseField* order = child->Fields[child->ListOrderField].get();
    result = child->ReadField(r, order);
    if (result != DB_OK) return result;
    child->FieldFromBuffer(order);
  }
  return LinkInto(child, p);
}

// Entries 1 .. childSlots-1 in record order.
int32_t PassOverEntries(TztDatabase* child, TztDatabase* parent, ParkingTable* park,
                        const Slots& slots) {
  TztDatabaseField* linkField = child->Fields[0].get();
  const TztDatabaseField* status = child->StatusField();
  for (uint32_t r = 1; r < slots.child && Active(parent); ++r) {
    child->CurrentRecord = static_cast<int32_t>(r);
    int32_t result = ReadListLink(child, r, linkField->Value);
    if (result == DB_OK) result = child->ReadField(r, status);
    if (result != DB_OK) return result;
    child->FieldToBuffer(linkField);
    child->FieldFromBuffer(status);
    const bool deleted = child->IsDeletedValue();
    ListLink link = DecodeListLink(linkField->Value);
    result = deleted ? FreeEntry(child, r, &link) : PlaceEntry(child, parent, park, slots, r, &link);
    if (result != DB_OK) return result;
    rebuild::Position(parent, Third(uint64_t{r} + 1, slots.child, LIST_PROGRESS_ENTRIES));
  }
  return DB_OK;
}

// Marks the parked entry at the table's current record as dealt with.
int32_t MarkParkedDone(ParkingTable* park) {
  const TztDatabaseField* status = park->db.StatusField();
  park->db.MarkDeletedImage(park->db.RecordBuffer.get());
  park->db.FieldFromBuffer(status);
  return park->db.WriteField(static_cast<uint32_t>(park->db.CurrentRecord), status);
}

// One parked entry that carries parent record i's serial: freed when that
// record is deleted, else linked to it.
int32_t PlaceParked(TztDatabase* child, uint32_t i, bool parentDeleted, ParkingTable* park) {
  int32_t result = child->ReadRecord(park->record, GET_READ_LOCKED);
  if (result != DB_OK) return result;
  if (parentDeleted) {
    result = ListFreeRecord(child);
  } else {
    // Without an order field of their own, parked entries are ordered by
    // their status field when it is wide enough to carry one.
    const int32_t kept = child->ListOrderField;
    if (kept == 0 && HasSerials(child)) child->ListOrderField = child->FieldCount - 1;
    result = LinkInto(child, i);
    child->ListOrderField = kept;
  }
  return result == DB_OK ? MarkParkedDone(park) : result;
}

// Every parent record's serial looked up among the parked entries.
int32_t LinkParked(TztDatabase* child, TztDatabase* parent, ParkingTable* park,
                   const Slots& slots) {
  rebuild::Stage(parent, STAGE_ADDING_LIST_RECORDS);
  for (uint32_t i = 1; i < slots.parent && Active(parent); ++i) {
    uint32_t serial = 0;
    bool deleted = false;
    int32_t result = ReadSerial(parent, i, &serial, &deleted);
    if (result != DB_OK) return result;
    park->serial = serial;
    int32_t found = park->db.GetRecord(0, KEY_EQUAL, GET_READ_LOCKED);
    if (found == DB_OK) {
      parent->CurrentRecord = static_cast<int32_t>(i);
      result = LoadAnchor(child);
      if (result != DB_OK) return result;
    }
    for (; found == DB_OK && Active(parent);
         found = park->db.GetRecord(0, KEY_NEXT, GET_READ_LOCKED)) {
      // An entry dealt with already (another record with the same serial)
      // must not be linked twice.
      if (park->db.IsDeletedValue()) continue;
      result = PlaceParked(child, i, deleted, park);
      if (result != DB_OK) return result;
    }
    rebuild::Position(parent, Third(i, slots.parent, LIST_PROGRESS_PARKED));
  }
  return DB_OK;
}

// Parked entries that found no parent become deleted records.
int32_t DeleteUnplaced(TztDatabase* child, TztDatabase* parent, ParkingTable* park) {
  const TztDatabaseField* status = child->StatusField();
  for (int32_t found = park->db.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_FIRST, GET_READ_LOCKED);
       found == DB_OK && Active(parent);
       found = park->db.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_NEXT, GET_READ_LOCKED)) {
    if (park->db.IsDeletedValue()) continue;
    int32_t result = child->ReadField(park->record, status);
    if (result != DB_OK) return result;
    child->MarkDeletedImage(child->RecordBuffer.get());
    child->FieldFromBuffer(status);
    result = child->WriteField(park->record, status);
    if (result != DB_OK) return result;
  }
  return DB_OK;
}

int32_t SlotsOf(TztDatabase* db, uint32_t* slots) {
  return db->RecordSlots(slots) == DB_OK ? DB_OK : DB_LSEEK_ERROR;
}

// The parent's file cut to whole records, then both passes.
int32_t FillLists(TztDatabase* child, TztDatabase* parent, ParkingTable* park) {
  Slots slots;
  uint64_t parentLength = 0;
  int32_t result = SlotsOf(child, &slots.child);
  if (result == DB_OK) result = FileLength(parent->RecordFile.get(), &parentLength);
  if (result != DB_OK) return result;
  slots.parent = parent->SlotsIn(parentLength);
  const uint64_t whole = uint64_t{slots.parent} * static_cast<uint32_t>(parent->RecordSize);
  if (whole != parentLength) result = ResizeFile(parent->RecordFile.get(), whole);
  if (result == DB_OK) result = PassOverEntries(child, parent, park, slots);
  if (result != DB_OK) return result;
  if (park->db.LiveRecordCount() != 0) {
    result = LinkParked(child, parent, park, slots);
    if (result == DB_OK) result = DeleteUnplaced(child, parent, park);
  }
  if (result == DB_OK) rebuild::Position(parent, LIST_PROGRESS_RANGE);
  return result;
}

// Clear, then fill, with writers of both databases kept out and the copy
// of what changes named in the journal; on an abort or a failure the copy
// goes back.
int32_t RebuildBound(TztDatabase* child, TztDatabase* parent, TztDatabaseField* field) {
  RebuildGuard parentGuard;
  RebuildGuard childGuard;
  int32_t result = parentGuard.Lock(parent->Path, parent->RecordFile->Name());
  if (result == DB_OK) result = childGuard.Lock(child->Path, child->RecordFile->Name());
  if (result != DB_OK) {
    rebuild::Error(parent, ERROR_REBUILD_BUSY);
    return DB_CANT_OPEN;
  }
  const std::string copy = parent->Path + LIST_BACKUP_EXTENSION;
  const auto recordSize = static_cast<uint32_t>(parent->RecordSize);
  const auto anchorAt = static_cast<uint32_t>(field->RecordOffset);
  Tztdb* parentRecords = parent->RecordFile.get();
  Tztdb* childRecords = child->RecordFile.get();
  Tztdb files;
  result = SaveListCopy(copy, parentRecords, recordSize, anchorAt, childRecords);
  if (result == DB_OK) {
    result = parentGuard.BeginList(parent->FieldIndexOf(field->Value), copy, child->Path);
  }
  if (result != DB_OK) {
    parentGuard.Commit();
    files.Delete(copy);
    return result;
  }
  result = ClearParentLists(child, parent, field);
  if (result == DB_OK) result = AddListRecords(child, parent, field);
  // The new lists reach the disk before the copy is given up.
  if (result == DB_OK) result = Retry([&] { return childRecords->Flush(); });
  if (result == DB_OK) result = Retry([&] { return parentRecords->Flush(); });
  if (result != DB_OK) FailStage(parent);
  if (!Active(parent)) {
    const int32_t restored = RestoreListCopy(copy, parentRecords, recordSize, anchorAt, childRecords);
    // The journal and the copy stay for the next open to try again.
    if (restored != DB_OK) return restored;
  }
  result = parentGuard.Commit();
  if (result == DB_OK) Retry([&] { return files.Delete(copy); });
  if (result != DB_OK) return result;
  return Active(parent) ? DB_OK : DB_ABORTED;
}

}  // namespace

int32_t ClearParentLists(TztDatabase* child, TztDatabase* parent, TztDatabaseField* field) {
  uint32_t parentSlots = 0;
  int32_t result = SlotsOf(parent, &parentSlots);
  if (result != DB_OK) return result;
  std::memset(field->Value, 0, ANCHOR_BYTES);
  rebuild::Stage(parent, STAGE_CLEARING_LISTS);
  rebuild::Range(parent, LIST_PROGRESS_RANGE);
  for (parent->CurrentRecord = 1;
       static_cast<uint32_t>(parent->CurrentRecord) < parentSlots && Active(parent);) {
    result = StoreAnchor(child);
    if (result != DB_OK) return result;
    parent->CurrentRecord += 1;
    rebuild::Position(parent, Third(static_cast<uint32_t>(parent->CurrentRecord), parentSlots, 0));
  }
  return WriteListHeader(child, ListHeader{});
}

int32_t AddListRecords(TztDatabase* child, TztDatabase* parent, TztDatabaseField* /*field*/) {
  std::string path;
  std::string unique;
  const int32_t named = MakeParkingPath(&path, &unique);
  rebuild::Stage(parent, STAGE_ADDING_LIST_RECORDS);
  std::unique_ptr<ParkingTable> park(new (std::nothrow) ParkingTable);
  int32_t result = DB_NO_MEMORY;
  if (park) {
    result = named == DB_OK ? park->Declare() : named;
    if (result == DB_OK) result = park->db.Create(path);
    if (result == DB_OK) {
      result = FillLists(child, parent, park.get());
    } else {
      result = DB_CANT_OPEN;
      rebuild::Position(parent, LIST_PROGRESS_RANGE);
    }
    park->db.Close();
    if (named == DB_OK) park->db.Remove(path);
  }
  if (named == DB_OK) Tztdb().Delete(unique);
  return result;
}

namespace {

// The child that the list field names, with its catalogue read, and the
// field, the options and the order field checked against each other and
// against it; nothing is opened or written. 0, or the code with the reason
// sent to OnRebuildError.
int32_t LoadListChild(TztDatabase* parent, TztDatabaseField* field, int32_t listOptions,
                      int32_t listOrderField, TztDatabase* child) {
  std::string why;
  int32_t result = CheckListEnds(listOptions, &why);
  if (result == DB_OK) result = CheckListField(parent, parent->FieldIndexOf(field->Value), &why);
  const std::string name = parent->KeyFileName(field);
  if (result == DB_OK && child->OpenCatalogue(name) != DB_OK) {
    result = DB_FORMAT_MISMATCH;
    why = "The catalogue of list database " + name + " cannot be read";
  }
  if (result == DB_OK) result = CheckListChild(child, listOrderField, true, &why);
  if (result != DB_OK) rebuild::Error(parent, why);
  return result;
}

}  // namespace

int32_t CheckListKey(TztDatabase* parent, TztDatabaseField* field, int32_t listOptions,
                     int32_t listOrderField) {
  std::unique_ptr<TztDatabase> child(new (std::nothrow) TztDatabase);
  if (!child) return DB_NO_MEMORY;
  return LoadListChild(parent, field, listOptions, listOrderField, child.get());
}

int32_t RebuildListKey(TztDatabase* parent, TztDatabaseField* field, int32_t listOptions,
                       int32_t listOrderField) {
  std::unique_ptr<TztDatabase> child(new (std::nothrow) TztDatabase);
  if (!child) return DB_NO_MEMORY;
  int32_t result = LoadListChild(parent, field, listOptions, listOrderField, child.get());
  if (result != DB_OK) return result;
  result = child->Open(parent->KeyFileName(field), 0, 0);
  if (result == DB_OK) {
    result = child->BindList(parent, listOptions, listOrderField, parent->FieldIndexOf(field->Value));
  }
  if (result == DB_OK) result = RebuildBound(child.get(), parent, field);
  child->Close();
  return result;
}

}  // namespace zt
