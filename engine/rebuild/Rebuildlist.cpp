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
constexpr uint32_t kCopyChunk = 1u << 16;
// Work-file layout: the child's length and the parent's, then the child's
// list file whole, the bytes of the parent's trailing partial record, and
// the anchor of every parent record from 1 on.
constexpr int32_t kBackupChildLengthAt = 0;
constexpr int32_t kBackupParentLengthAt = 4;
constexpr int32_t kBackupHeader = 8;

// (done x 1000 / range / 3) + start, over 64 bits; both divisions truncate.
uint32_t Third(uint64_t done, uint64_t range, uint32_t start) {
  return static_cast<uint32_t>(done * LIST_PROGRESS_RANGE / (range == 0 ? 1 : range) / 3) + start;
}

int32_t LengthOf(Tztdb* file, uint32_t* length) {
  return Retry([&] {
    const int32_t size = file->Size();
    if (size == -1) return DB_LSEEK_ERROR;
    *length = static_cast<uint32_t>(size);
    return DB_OK;
  });
}

int32_t Resize(Tztdb* file, uint32_t length) {
  return Retry([&] { return file->SetSize(length) == DB_OK ? DB_OK : DB_WRITE_ERROR; });
}

int32_t ReadExactly(Tztdb* file, void* buffer, uint32_t count, uint32_t at) {
  const int32_t n = static_cast<int32_t>(count);
  return file->ReadAt(buffer, n, static_cast<int32_t>(at)) == n ? DB_OK : DB_READ_ERROR;
}

int32_t WriteExactly(Tztdb* file, const void* buffer, uint32_t count, uint32_t at) {
  const int32_t n = static_cast<int32_t>(count);
  return file->WriteAt(buffer, n, static_cast<int32_t>(at)) == n ? DB_OK : DB_WRITE_ERROR;
}

// Copies count bytes from one file to another in chunks.
int32_t CopyBytes(Tztdb* from, uint32_t fromAt, Tztdb* to, uint32_t toAt, uint32_t count) {
  std::vector<uint8_t> chunk;
  try {
    chunk.resize(kCopyChunk);
  } catch (const std::bad_alloc&) {
    return DB_NO_MEMORY;
  }
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(kCopyChunk, count - done);
    int32_t result = ReadExactly(from, chunk.data(), n, fromAt + done);
    if (result == DB_OK) result = WriteExactly(to, chunk.data(), n, toAt + done);
    if (result != DB_OK) return result;
    done += n;
  }
  return DB_OK;
}

// What the stage may change, kept in a work file beside the parent until
// the stage has succeeded: the child's list file whole (header, links,
// status bytes, and the records ListFreeRecord writes whole), and of the
// parent its length, a trailing partial record and every anchor. A work
// file keeps the memory used small however large the files are.
class ListBackup {
 public:
  ListBackup(TztDatabase* parent, const TztDatabaseField* field, TztDatabase* child)
      : parent_(parent), field_(field), child_(child),
        name_(parent->Path + LIST_BACKUP_EXTENSION) {}

  int32_t Save() {
    uint32_t childLength = 0;
    uint32_t parentLength = 0;
    int32_t result = LengthOf(child_->RecordFile.get(), &childLength);
    if (result == DB_OK) result = LengthOf(parent_->RecordFile.get(), &parentLength);
    if (result == DB_OK) result = work_.Create(name_);
    if (result != DB_OK) return result;
    uint8_t header[kBackupHeader];
    Store32(header + kBackupChildLengthAt, childLength);
    Store32(header + kBackupParentLengthAt, parentLength);
    result = WriteExactly(&work_, header, kBackupHeader, 0);
    if (result == DB_OK) {
      result = CopyBytes(child_->RecordFile.get(), 0, &work_, kBackupHeader, childLength);
    }
    if (result == DB_OK) result = SaveParent(kBackupHeader + childLength, parentLength);
    if (result == DB_OK) result = Retry([&] { return work_.Flush(); });
    return result;
  }

  // Writes everything back. The work file stays when this fails.
  int32_t Restore() {
    uint8_t header[kBackupHeader];
    int32_t result = ReadExactly(&work_, header, kBackupHeader, 0);
    if (result != DB_OK) return result;
    const uint32_t childLength = Load32(header + kBackupChildLengthAt);
    const uint32_t parentLength = Load32(header + kBackupParentLengthAt);
    Tztdb* child = child_->RecordFile.get();
    result = Resize(child, childLength);
    if (result == DB_OK) result = CopyBytes(&work_, kBackupHeader, child, 0, childLength);
    if (result == DB_OK) result = RestoreParent(kBackupHeader + childLength, parentLength);
    return result;
  }

  void Discard() {
    work_.Close();
    Retry([&] { return work_.Delete(name_); });
  }
  void Keep() { work_.Close(); }

 private:
  uint32_t RecordSize() const { return static_cast<uint32_t>(parent_->RecordSize); }

  // The tail of a partial last record, then the anchors of records 1 on,
  // read a chunk of records at a time.
  int32_t SaveParent(uint32_t at, uint32_t parentLength) {
    Tztdb* parent = parent_->RecordFile.get();
    const uint32_t r = RecordSize();
    const uint32_t slots = parentLength / r;
    const uint32_t tail = parentLength - slots * r;
    int32_t result = CopyBytes(parent, slots * r, &work_, at, tail);
    at += tail;
    const uint32_t perChunk = std::max<uint32_t>(1, kCopyChunk / r);
    std::vector<uint8_t> records;
    std::vector<uint8_t> anchors;
    try {
      records.resize(static_cast<size_t>(perChunk) * r);
      anchors.resize(static_cast<size_t>(perChunk) * ANCHOR_BYTES);
    } catch (const std::bad_alloc&) {
      return DB_NO_MEMORY;
    }
    for (uint32_t first = 1; result == DB_OK && first < slots; first += perChunk) {
      const uint32_t n = std::min(perChunk, slots - first);
      result = ReadExactly(parent, records.data(), n * r, first * r);
      for (uint32_t i = 0; result == DB_OK && i < n; ++i) {
        std::memcpy(&anchors[i * ANCHOR_BYTES],
                    &records[i * r + static_cast<uint32_t>(field_->RecordOffset)], ANCHOR_BYTES);
      }
      if (result == DB_OK) result = WriteExactly(&work_, anchors.data(), n * ANCHOR_BYTES, at);
      at += n * ANCHOR_BYTES;
    }
    return result;
  }

  int32_t RestoreParent(uint32_t at, uint32_t parentLength) {
    Tztdb* parent = parent_->RecordFile.get();
    const uint32_t r = RecordSize();
    const uint32_t slots = parentLength / r;
    const uint32_t tail = parentLength - slots * r;
    int32_t result = Resize(parent, parentLength);
    if (result == DB_OK) result = CopyBytes(&work_, at, parent, slots * r, tail);
    at += tail;
    uint8_t anchor[ANCHOR_BYTES];
    for (uint32_t record = 1; result == DB_OK && record < slots; ++record) {
      result = ReadExactly(&work_, anchor, ANCHOR_BYTES, at);
      if (result == DB_OK) {
        result = WriteExactly(parent, anchor, ANCHOR_BYTES,
                              record * r + static_cast<uint32_t>(field_->RecordOffset));
      }
      at += ANCHOR_BYTES;
    }
    return result;
  }

  TztDatabase* parent_;
  const TztDatabaseField* field_;
  TztDatabase* child_;
  std::string name_;
  Tztdb work_;
};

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
  uint32_t parentLength = 0;
  int32_t result = SlotsOf(child, &slots.child);
  if (result == DB_OK) result = LengthOf(parent->RecordFile.get(), &parentLength);
  if (result != DB_OK) return result;
  slots.parent = parent->SlotsIn(parentLength);
  const uint32_t whole = slots.parent * static_cast<uint32_t>(parent->RecordSize);
  if (whole != parentLength) result = Resize(parent->RecordFile.get(), whole);
  if (result == DB_OK) result = PassOverEntries(child, parent, park, slots);
  if (result != DB_OK) return result;
  if (park->db.LiveRecordCount() != 0) {
    result = LinkParked(child, parent, park, slots);
    if (result == DB_OK) result = DeleteUnplaced(child, parent, park);
  }
  if (result == DB_OK) rebuild::Position(parent, LIST_PROGRESS_RANGE);
  return result;
}

// Clear, then fill; on an abort or a failure the copy goes back.
int32_t RebuildBound(TztDatabase* child, TztDatabase* parent, TztDatabaseField* field) {
  ListBackup backup(parent, field, child);
  int32_t result = backup.Save();
  if (result != DB_OK) {
    backup.Discard();
    return result;
  }
  result = ClearParentLists(child, parent, field);
  if (result == DB_OK) result = AddListRecords(child, parent, field);
  if (result != DB_OK) FailStage(parent);
  if (Active(parent)) {
    backup.Discard();
    return DB_OK;
  }
  const int32_t restored = backup.Restore();
  if (restored != DB_OK) {
    backup.Keep();
    return restored;
  }
  backup.Discard();
  return DB_ABORTED;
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

int32_t RebuildListKey(TztDatabase* parent, TztDatabaseField* field, int32_t listOptions,
                       int32_t listOrderField) {
  const uint32_t ends = static_cast<uint32_t>(listOptions) & (LIST_ADD_AT_END | LIST_ADD_AT_FRONT);
  // With neither end (or both) no entry could be linked again.
  if (ends == 0 || ends == (LIST_ADD_AT_END | LIST_ADD_AT_FRONT)) return DB_NO_RESULT;
  const std::string name = parent->KeyFileName(field);
  std::unique_ptr<TztDatabase> child(new (std::nothrow) TztDatabase);
  if (!child) return DB_NO_MEMORY;
  if (child->OpenCatalogue(name) != DB_OK || child->Fields[0]->Type != TYPE_LINK) {
    return DB_FORMAT_MISMATCH;
  }
  int32_t result = child->Open(name, 0, 0);
  if (result == DB_OK) {
    result = child->BindList(parent, listOptions, listOrderField, parent->FieldIndexOf(field->Value));
  }
  if (result == DB_OK) result = RebuildBound(child.get(), parent, field);
  child->Close();
  return result;
}

}  // namespace zt
