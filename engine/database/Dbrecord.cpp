// Record operations across keys: clear, get (by key, record order, list
// order), add, update, and setting the current record.
#include <cstring>
#include <thread>
#include <vector>

#include "core/Database.h"
#include "database/Dbstore.h"
#include "core/Dbtypes.h"
#include "core/Dbwait.h"
#include "keys/Dbhash.h"
#include "keys/Dblist.h"
#include "keys/Dbtree.h"
#include "keys/Listjournal.h"
#include "platform/Platform.h"

namespace zt {

namespace {

constexpr int32_t kCommandMask = 0xfff;
constexpr int32_t kListSearch = 0x1000;
constexpr uint32_t kWaitMs = 10;

// A tree key without a node for the value never filed the record.
int32_t RemoveTreeEntry(TztDatabase* db, TztDatabaseField* f, uint32_t record) {
  const int32_t status = TreeRemove(db, f, record);
  return status == DB_NOT_KEY_FIELD ? DB_OK : status;
}

bool BucketIsEmpty(TztDatabase* db, TztDatabaseField* f) {
  HashSlot slot;
  return HashCompute(db, f) == DB_OK && HashReadSlot(db, f, &slot) == DB_OK && slot.head == 0;
}

// HashRemove reports an empty bucket as a broken chain; an empty bucket only
// means that the record was never filed there.
int32_t RemoveHashEntry(TztDatabase* db, TztDatabaseField* f, uint32_t record) {
  const int32_t status = HashRemove(db, f, record);
  return status == DB_KEY_LINK_ERROR && BucketIsEmpty(db, f) ? DB_OK : status;
}

}  // namespace

bool TztDatabase::WaitForLockedRecord(int32_t flags) {
  if (flags & GET_BUSY_WAIT) {
    std::this_thread::yield();
  } else if (OnLockWait) {
    OnLockWait();
  } else {
    platform::CurrentEnv()->SleepMs(kWaitMs);
  }
  return !LockWaitCancelled();
}

int32_t TztDatabase::ClearRecordLocal() {
  if (!RecordBuffer) return LastStatus = DB_CANT_OPEN;
  std::memset(RecordBuffer.get(), 0, static_cast<size_t>(RecordSize));
  FieldsFromBuffer();
  std::memset(SavedRecord.get(), 0, static_cast<size_t>(RecordSize));
  CurrentRecord = 0;
  ListOrdinal = 0;
  ListEntry = 0;
  return LastStatus = DB_OK;
}

int32_t TztDatabase::SetCurrentRecordLocal(int32_t record) {
  CurrentRecord = record;
  return DB_OK;
}

void TztDatabase::UnlockPrevious(int32_t previous) {
  if (previous == 0 || previous == CurrentRecord) return;
  int32_t current = CurrentRecord;
  CurrentRecord = previous;
  UnlockRecord();
  CurrentRecord = current;
}

// Makes the parent's current record the one the current list entry belongs
// to, reading it with flags.
int32_t TztDatabase::FollowParent(int32_t flags) {
  if (Parent == nullptr) return DB_NO_PARENT;
  const uint32_t record = ListParentRecord(this);
  if (static_cast<uint32_t>(Parent->CurrentRecord) == record) return DB_OK;
  Parent->CurrentRecord = static_cast<int32_t>(record);
  return Parent->GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, flags);
}

int32_t TztDatabase::SearchByKey(int32_t index, int32_t command, int32_t flags,
                                 int32_t previous) {
  TztDatabaseField* field = Fields[index].get();
  int32_t result;
  if (command & (kListSearch | LIST_SEARCH_OF_PARENT)) {
    result = ListKeyRead(this, index, command);
  } else if (KeyKind(field->Kind) == KIND_TREE) {
    result = TreeRead(this, field, command & kCommandMask);
  } else if (KeyKind(field->Kind) == KIND_HASH) {
    result = HashRead(this, field, command & kCommandMask);
  } else {
    return DB_NOT_KEY_FIELD;
  }
  bool locked = false;
  if (result == DB_OK && (flags & GET_LOCK)) {
    result = LockRecord();
    while (result == DB_RECORD_LOCKED && (flags & GET_WAIT) && CurrentRecord != previous &&
           WaitForLockedRecord(flags)) {
      result = LockRecord();
    }
    // The record that was current before is the one this object may hold.
    if (result == DB_RECORD_LOCKED && CurrentRecord == previous) result = DB_OK;
    locked = result == DB_OK && CurrentRecord != previous;
  }
  if (result == DB_OK) {
    result = ReadRecord(CurrentRecord, static_cast<uint8_t>(flags));
    while (result == DB_RECORD_LOCKED && (flags & GET_WAIT) && WaitForLockedRecord(flags)) {
      result = ReadRecord(CurrentRecord, static_cast<uint8_t>(flags));
    }
    // A lock taken for a record that could not be read would otherwise stay
    // held with nothing to release it.
    if (result != DB_OK && locked) UnlockRecord();
  }
  if (result == DB_OK && Parent != nullptr && (ListOptions & LIST_FOLLOW_PARENT)) {
    result = FollowParent(flags);
  }
  if (result != DB_OK && (flags & GET_NO_RESTORE) && KeyKind(field->Kind) == KIND_TREE) {
    FieldFromBuffer(field);
  }
  if (result == DB_OK && (flags & GET_UNLOCK_PREVIOUS)) UnlockPrevious(previous);
  return result;
}

int32_t TztDatabase::MoveInOrder(int32_t index, int32_t command, int32_t flags) {
  if (command == KEY_EQUAL && CurrentRecord == 0) return DB_END_OF_FILE;
  if (index == KEY_INDEX_LIST_ORDER) {
    int32_t result = ListMove(this, command);
    if (result != DB_OK) return result;
    command = KEY_EQUAL;
  }
  // MoveToRecord releases the previous lock itself under GET_UNLOCK_PREVIOUS.
  int32_t result = MoveToRecord(command, flags);
  if (result == DB_OK && Parent != nullptr) {
    if (ListOptions & LIST_FOLLOW_PARENT) result = FollowParent(flags);
    if (result == DB_OK) result = ListCheckParent(this);
  }
  return result;
}

int32_t TztDatabase::GetRecordLocal(int32_t index, int32_t command, int32_t flags) {
  if (!RecordBuffer) return LastStatus = DB_CANT_OPEN;
  int32_t previous = CurrentRecord;
  LastStatus = DB_NOT_KEY_FIELD;
  std::unique_ptr<TztdbStore> saved;
  if (!(flags & GET_NO_RESTORE)) saved = SavePosition();
  int32_t result;
  if (index >= FieldCount || index < KEY_INDEX_LIST_ORDER) {
    result = DB_NOT_A_FIELD;
  } else if (index >= 0) {
    result = SearchByKey(index, command, flags, previous);
  } else {
    result = MoveInOrder(index, command & kCommandMask, flags);
  }
  if (result != DB_OK && saved) RestorePosition(std::move(saved));
  LastStatus = result;
  if (result == DB_OK) {
    std::memcpy(SavedRecord.get(), RecordBuffer.get(), static_cast<size_t>(RecordSize));
    for (int32_t i = 0; i < FieldCount; ++i) {
      TztDatabase* child = Fields[i]->ListChild;
      if (child != nullptr && !(child->ListOptions & (LIST_FOLLOW_PARENT | LIST_KEEP_CHILD))) {
        child->ClearRecord();
      }
    }
  }
  ReleasePosition(std::move(saved));
  return result;
}

// The stored record is live: only other writers delete records.
void TztDatabase::MarkLive() {
  const TztDatabaseField* status = StatusField();
  RecordBuffer[status->RecordOffset] &= static_cast<uint8_t>(~RECORD_DELETED);
  FieldFromBuffer(status);
}

int32_t TztDatabase::AddRecordLocal() {
  if (!RecordBuffer) return LastStatus = DB_CANT_OPEN;
  FullFile.clear();
  // One writer at a time, and none while a rebuild runs.
  const int32_t locked = LockForWrite();
  if (locked != DB_OK) return LastStatus = locked;
  const int32_t result = AddLocked();
  UnlockForWrite();
  return result;
}

int32_t TztDatabase::LockForWrite() {
  TztDatabase* parent = IsListDatabase() && Parent != nullptr && Parent->RecordFile ? Parent : nullptr;
  int32_t result = parent != nullptr ? parent->LockWriters() : DB_OK;
  if (result != DB_OK) return result;
  result = LockWriters();
  if (result != DB_OK && parent != nullptr) parent->UnlockWriters();
  return result;
}

void TztDatabase::UnlockForWrite() {
  UnlockWriters();
  if (IsListDatabase() && Parent != nullptr && Parent->WritersLockHeld) Parent->UnlockWriters();
}

// A full file refuses an add or an update before anything is written: every
// key file must take one more entry (the writers' lock keeps other writers
// from growing them meanwhile).
int32_t TztDatabase::RoomForKeys() {
  const int32_t result = TreeRoomForRecord(this);
  return result == DB_OK ? HashRoomForRecord(this) : result;
}

// An add that reuses no slot grows the record file by one.
int32_t TztDatabase::RoomForAdd() {
  int32_t result = RoomForKeys();
  uint64_t listed = 0;
  if (result == DB_OK && DeleteListFile && DeleteListFile->PeekSize(&listed) != DB_OK) {
    listed = 0;
  }
  if (result == DB_OK && listed < DELETE_ENTRY_SIZE) {
    result = RoomFor(RecordFile.get(), static_cast<uint32_t>(RecordSize));
  }
  return result;
}

int32_t TztDatabase::AddLocked() {
  if (IsListDatabase()) return AddListEntry();
  // The values are checked against every live record before a slot is
  // taken, so that a refused add leaves nothing behind.
  const int32_t previous = CurrentRecord;
  CurrentRecord = 0;
  // One walk per tree key: the check finds where each value goes, and the
  // insert files the record there (the writers' lock keeps it so).
  std::vector<TreePlace> plan;
  int32_t result = TreePlanRecord(this, &plan);
  if (result == DB_OK) result = HashCheckRecord(this);
  if (result == DB_OK) result = RoomForAdd();
  if (result != DB_OK) {
    CurrentRecord = previous;
    return LastStatus = result;
  }
  FieldsToBuffer();
  result = AssignSerial();
  // The record stays marked deleted until every key has it: a process that
  // ends in between leaves a slot that is neither live nor listed, and key
  // entries that walks pass over, never a live record that answers wrongly.
  RecordBuffer[StatusField()->RecordOffset] |= RECORD_DELETED;
  if (result == DB_OK) result = PlaceNewRecord();
  if (result == DB_OK) result = TreeInsertPlanned(this, &plan);
  if (result == DB_OK) result = HashInsertRecord(this);
  MarkLive();
  if (result == DB_OK) result = WriteField(static_cast<uint32_t>(CurrentRecord), StatusField());
  if (result == DB_OK) {
    // The record and its keys stand written, whatever the log makes of it;
    // the next update must start from them.
    std::memcpy(SavedRecord.get(), RecordBuffer.get(), static_cast<size_t>(RecordSize));
    if (LogFile) result = LogAddedRecord();
  }
  return LastStatus = result;
}

// A list entry is checked before it takes a slot, so that a refused add
// leaves nothing. Then, under a journal (keys/Listjournal.h): the slot is
// taken, the entry marked deleted (a freed entry keeps its mark, a new slot
// gets the entry in one write), its keys filed, and the entry written whole,
// live and linked. A process that ends before the journal goes leaves the
// lists as they were (the next writer or open undoes the rest) and key
// entries that name a deleted slot, which every search passes over.
int32_t TztDatabase::AddListEntry() {
  const int32_t previous = CurrentRecord;
  CurrentRecord = 0;
  int32_t result = ListCanAdd(this);
  if (result == DB_OK) result = RoomForKeys();
  if (result == DB_OK) result = RoomFor(RecordFile.get(), static_cast<uint32_t>(RecordSize));
  if (result == DB_OK) result = TreeCheckRecord(this);
  if (result == DB_OK) result = HashCheckRecord(this);
  // What a writer that ended left half done is undone before this one reads.
  if (result == DB_OK) result = RecoverListWrites(this, true);
  // The anchor as the file holds it now, not as the parent was last read.
  if (result == DB_OK) result = LoadAnchor(this);
  if (result != DB_OK) {
    CurrentRecord = previous;
    return LastStatus = result;
  }
  FieldsToBuffer();
  result = AssignSerial();
  RecordBuffer[StatusField()->RecordOffset] |= RECORD_DELETED;
  ListJournal journal;
  if (result == DB_OK) result = journal.Begin(this);
  if (result == DB_OK) result = ListNewRecord(this);
  if (result == DB_OK) result = TreeInsertRecord(this);
  if (result == DB_OK) result = HashInsertRecord(this);
  MarkLive();
  if (result == DB_OK) result = ListAddRecord(this);
  const int32_t ended = result == DB_OK ? journal.Commit() : journal.Undo();
  if (result == DB_OK) result = ended;
  if (result == DB_OK) {
    std::memcpy(SavedRecord.get(), RecordBuffer.get(), static_cast<size_t>(RecordSize));
    if (LogFile) result = LogAddedRecord();
  }
  return LastStatus = result;
}

// ---- Deletion ------------------------------------------------------------

int32_t TztDatabase::CheckDeletable(int32_t record) {
  if (!RecordFile || !RecordBuffer) return DB_CANT_OPEN;
  if (IsListDatabase()) {
    if (Parent == nullptr) return DB_NO_PARENT;
  } else if (!DeleteListFile) {
    return DB_NOT_SUPPORTED;
  }
  uint32_t slots = 0;
  const int32_t result = RecordSlots(&slots);
  if (result != DB_OK) return result;
  return record != 0 && static_cast<uint32_t>(record) < slots ? DB_OK : DB_NO_SUCH_RECORD;
}

// Empties the record's entry in every tree and hash key, searching by the
// values the record holds in RecordBuffer.
int32_t TztDatabase::RemoveKeys(uint32_t record) {
  for (int32_t i = 0; i < FieldCount; ++i) {
    TztDatabaseField* f = Fields[i].get();
    const uint32_t kind = KeyKind(f->Kind);
    if (kind != KIND_TREE && kind != KIND_HASH) continue;
    FieldFromBuffer(f);  // the key code may have left another value there
    if ((f->Kind & KEY_SKIP_NULL) && IsNullValue(f->Value, f->Type, f->KeySize)) continue;
    const int32_t status =
        kind == KIND_TREE ? RemoveTreeEntry(this, f, record) : RemoveHashEntry(this, f, record);
    if (status != DB_OK) return status;
  }
  return DB_OK;
}

// Sets the deleted mark in RecordBuffer's status field and writes that field.
int32_t TztDatabase::MarkDeleted(uint32_t record) {
  MarkDeletedImage(RecordBuffer.get());
  return WriteField(record, StatusField());
}

// Under the record lock: read, check, remove the keys, mark.
int32_t TztDatabase::DeleteLocked(uint32_t record, bool* keysGone) {
  int32_t status = ReadRecord(record, 0);
  if (status != DB_OK) return status;
  if (IsDeletedValue()) return DB_RECORD_DELETED;
  // Marked first: a process that ends before every key entry is gone
  // leaves entries that walks pass over, never a live record no key finds.
  // Once marked the record is deleted, whatever fails after.
  status = MarkDeleted(record);
  if (status == DB_OK) *keysGone = RemoveKeys(record) == DB_OK;
  FieldsFromBuffer();  // the values show the record as it now is
  return status;
}

// Appends record to the delete list under the record file's header lock.
int32_t TztDatabase::PushDeleted(uint32_t record) {
  HeaderLock header(RecordFile.get());
  int32_t status = header.Take();
  if (status == DB_OK) status = PushDeleteEntry(DeleteListFile.get(), record, WriteThrough);
  const int32_t released = header.Release();
  return status == DB_OK ? released : status;
}

int32_t TztDatabase::DeleteRecordLocal() {
  if (!RecordFile) return LastStatus = DB_CANT_OPEN;
  const int32_t locked = LockForWrite();
  if (locked != DB_OK) return LastStatus = locked;
  const int32_t result = DeleteCurrent();
  UnlockForWrite();
  return result;
}

// A list entry under the record lock: read, check that it is an entry of
// the parent's current record.
int32_t TztDatabase::DeleteEntryLocked(uint32_t record) {
  int32_t status = ReadRecord(record, 0);
  if (status != DB_OK) return status;
  if (IsDeletedValue()) return DB_RECORD_DELETED;
  if (ListParentRecord(this) != static_cast<uint32_t>(Parent->CurrentRecord)) {
    return DB_LIST_MISMATCH;
  }
  return DB_OK;
}

// Three steps, as for a plain record: the entry leaves its list and is
// marked deleted (one journaled change), its key entries go (they name a
// deleted entry meanwhile), and it joins the free chain (another), so that
// no slot is reused while a key entry still names it. A process that ends
// between the changes leaves a deleted entry on no chain, which the list
// rebuild frees.
int32_t TztDatabase::DeleteListEntry(uint32_t record) {
  ListJournal takeOut;
  int32_t status = takeOut.Begin(this);
  if (status == DB_OK) status = ListTakeOut(this);
  const int32_t taken = status == DB_OK ? takeOut.Commit() : takeOut.Undo();
  if (status != DB_OK) return status;
  if (taken != DB_OK) return taken;
  // Deleted from here on: what fails later leaves a slot to reclaim, never
  // a live entry, and the delete stands.
  RemoveKeys(record);
  FieldsFromBuffer();
  CurrentRecord = static_cast<int32_t>(record);
  ListJournal free;
  HeaderLock header(RecordFile.get());
  status = free.Begin(this);
  if (status == DB_OK) status = header.Take();
  if (status == DB_OK) status = ListFreeRecord(this);
  header.Release();
  if (status == DB_OK) {
    free.Commit();
  } else {
    free.Undo();
  }
  return DB_OK;
}

int32_t TztDatabase::DeleteCurrent() {
  const int32_t record = CurrentRecord;
  int32_t status = CheckDeletable(record);
  if (status == DB_OK && IsListDatabase()) status = RecoverListWrites(this, true);
  if (status == DB_OK) status = LockRecord();
  if (status != DB_OK) return LastStatus = status;
  const bool list = IsListDatabase();
  bool keysGone = false;
  status = list ? DeleteEntryLocked(static_cast<uint32_t>(record))
                : DeleteLocked(static_cast<uint32_t>(record), &keysGone);
  CurrentRecord = record;
  const int32_t unlocked = UnlockRecord();
  // A plain record marked deleted is deleted, whether or not its lock could
  // be let go (it goes with the handle at the latest).
  if (status == DB_OK && list) status = unlocked;
  if (status == DB_OK && list) status = DeleteListEntry(static_cast<uint32_t>(record));
  // The record is deleted once marked: a delete list that cannot take its
  // number (a full disk) leaves a slot that the delete-list rebuild
  // reclaims, and the delete stands. A slot that a key entry still names
  // is not offered for reuse.
  if (status == DB_OK && !list && keysGone) PushDeleted(static_cast<uint32_t>(record));
  return LastStatus = status;
}

int32_t TztDatabase::ReleaseSlotLocal(int32_t record) {
  CurrentRecord = record;
  if (IsListDatabase()) return DB_NOT_SUPPORTED;  // a list takes no slot it refuses
  int32_t status = CheckDeletable(record);
  if (status == DB_OK) status = LockRecord();
  if (status != DB_OK) return status;
  const uint32_t slot = static_cast<uint32_t>(record);
  status = ReadField(slot, StatusField());
  if (status == DB_OK) status = MarkDeleted(slot);
  const int32_t unlocked = UnlockRecord();
  if (status == DB_OK) status = unlocked;
  if (status == DB_OK) status = PushDeleted(slot);
  return status;
}

bool TztDatabase::FieldChanged(const TztDatabaseField* field) const {
  // List anchors and links are kept by the list code with writes of their
  // own; the record image must never overwrite them.
  if (field->Type == TYPE_LIST || field->Type == TYPE_LINK) return false;
  // Bytes, not key order: an edit that keeps the key's order (another case
  // of a case-blind text, the time of a date) is still an edit.
  return std::memcmp(RecordBuffer.get() + field->RecordOffset,
                     SavedRecord.get() + field->RecordOffset,
                     static_cast<size_t>(field->KeySize)) != 0;
}

int32_t TztDatabase::UpdateRecordLocal() {
  if (!RecordBuffer || !RecordFile) return LastStatus = DB_CANT_OPEN;
  FullFile.clear();
  const int32_t locked = LockForWrite();
  if (locked != DB_OK) return LastStatus = locked;
  int32_t result = IsListDatabase() ? RecoverListWrites(this, true) : DB_OK;
  result = result == DB_OK ? UpdateLocked() : (LastStatus = result);
  UnlockForWrite();
  return result;
}

int32_t TztDatabase::UpdateLocked() {
  // Record numbers are unsigned words: past 2 GiB they read negative here.
  const uint32_t record = static_cast<uint32_t>(CurrentRecord);
  uint64_t size = 0;
  if (record == 0 || RecordFile->PeekSize(&size) != DB_OK ||
      size < SlotStart(uint64_t{record} + 1)) {
    return LastStatus = DB_NO_SUCH_RECORD;
  }
  FieldsToBuffer();
  int32_t result = TreeCheckRecord(this);
  if (result == DB_OK) result = HashCheckRecord(this);
  if (result == DB_OK) result = RoomForKeys();
  if (result != DB_OK) return LastStatus = result;
  // New key entries first, the fields next, the old entries last: a writer
  // that ends in between leaves entries that do not stand (the new ones
  // before the write, the old ones after it), which every search passes over.
  TreeFileChanged(this);
  HashFileChanged(this);
  // An entry that could not be moved keeps its old order value: a new one
  // written in its old place would put the list out of order.
  if (IsListDatabase()) result = ListReorder(this);
  if (result != DB_OK) return LastStatus = result;
  MarkLive();
  for (int32_t i = 0; i < FieldCount && result == DB_OK; ++i) {
    TztDatabaseField* field = Fields[i].get();
    if (FieldChanged(field)) result = WriteField(record, field);
  }
  if (result == DB_OK) {
    TreeUnfileChanged(this);
    HashUnfileChanged(this);
  }
  if (result == DB_OK && LogFile) result = LogUpdatedRecord();
  std::memcpy(SavedRecord.get(), RecordBuffer.get(), static_cast<size_t>(RecordSize));
  return LastStatus = result;
}

}  // namespace zt
