#include "Deleterecord.h"

#include "core/Dbmain.h"
#include "Openeddatabase.h"
#include "base/Dbstatus.h"
#include "core/Dbwait.h"
#include "keys/Dbhash.h"
#include "keys/Dbtree.h"

namespace zt::cli {

namespace {

const TztDatabaseField* StatusFieldOf(const TztDatabase& db) {
  return db.Fields[db.FieldCount - 1].get();
}

int32_t CheckRecordNumber(TztDatabase* db, int32_t record) {
  if (!db->RecordFile || !db->RecordBuffer) return DB_CANT_OPEN;
  if (db->Fields[0]->Type == TYPE_LINK || !db->DeleteListFile) return DB_NOT_SUPPORTED;
  const int32_t slots = db->RecordCount();
  if (slots < 0) return DB_LSEEK_ERROR;
  return record >= 1 && record <= slots ? DB_OK : DB_NO_SUCH_RECORD;
}

// Takes the record lock of record, waiting up to waitMs for another holder.
int32_t LockSlot(TztDatabase* db, int32_t record, int32_t waitMs) {
  db->SetCurrentRecord(record);
  return RetryWhileLocked(waitMs, [db] { return db->LockRecord(); });
}

int32_t UnlockSlot(TztDatabase* db, int32_t record) {
  db->SetCurrentRecord(record);
  return db->UnlockRecord();
}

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

// Empties the record's entry in every tree and hash key, searching by the
// values the record holds in RecordBuffer.
int32_t RemoveKeys(TztDatabase* db, uint32_t record) {
  for (int32_t i = 0; i < db->FieldCount; ++i) {
    TztDatabaseField* f = db->Fields[i].get();
    const uint32_t kind = KeyKind(f->Kind);
    if (kind != KIND_TREE && kind != KIND_HASH) continue;
    db->FieldFromBuffer(f);  // the key code may have left another value there
    if ((f->Kind & KEY_SKIP_NULL) && IsNullValue(f->Value, f->Type, f->KeySize)) continue;
    const int32_t status =
        kind == KIND_TREE ? RemoveTreeEntry(db, f, record) : RemoveHashEntry(db, f, record);
    if (status != DB_OK) return status;
  }
  return DB_OK;
}

// Sets the deleted bit in RecordBuffer's status field, writes that field and
// copies it into its value.
int32_t MarkDeleted(TztDatabase* db, int32_t record) {
  const TztDatabaseField* status = StatusFieldOf(*db);
  db->RecordBuffer[status->RecordOffset] |= RECORD_DELETED;
  const int32_t result = db->WriteField(static_cast<uint32_t>(record), status);
  db->FieldFromBuffer(status);
  return result;
}

// The record file's header lock, waited for as long as another process holds
// it; a lock refused for another reason is tried kRetryBudget times.
int32_t TakeHeaderLock(Tztdb* file) {
  Backoff backoff;
  for (int32_t failures = 0;;) {
    const int32_t status = file->Lock(HEADER_LOCK_OFFSET, LOCK_LENGTH);
    if (status != DB_RECORD_LOCKED) return status;
    if (!file->LastFailureWasLock() && ++failures >= kRetryBudget) return status;
    backoff.Wait();
  }
}

// Appends record to the delete list. A list whose length is not a multiple
// of an entry lost the end of its last write; that partial entry is dropped
// rather than shifting every entry after it.
int32_t AppendDeleteEntry(Tztdb* list, uint32_t record, bool writeThrough) {
  const int32_t size = list->Size();
  if (size < 0) return DB_LSEEK_ERROR;
  const int32_t at = size - size % DELETE_ENTRY_SIZE;
  if (at != size && list->SetSize(static_cast<uint32_t>(at)) != DB_OK) return DB_WRITE_ERROR;
  uint8_t entry[DELETE_ENTRY_SIZE];
  for (int32_t i = 0; i < DELETE_ENTRY_SIZE; ++i)
    entry[i] = static_cast<uint8_t>(record >> (8 * i));
  if (list->WriteAt(entry, DELETE_ENTRY_SIZE, at) != DELETE_ENTRY_SIZE) return DB_WRITE_ERROR;
  return list->FlushIf(writeThrough ? 1 : 0) == DB_OK ? DB_OK : DB_WRITE_ERROR;
}

int32_t PushDeleteList(TztDatabase* db, int32_t record) {
  Tztdb* file = db->RecordFile.get();
  int32_t status = TakeHeaderLock(file);
  if (status != DB_OK) return status;
  status =
      AppendDeleteEntry(db->DeleteListFile.get(), static_cast<uint32_t>(record), db->WriteThrough);
  const int32_t released = file->Unlock(HEADER_LOCK_OFFSET, LOCK_LENGTH);
  if (status != DB_OK) return status;
  return released == DB_OK ? DB_OK : DB_CANT_UNLOCK;
}

// Under the record lock: read, check, remove the keys, mark.
int32_t DeleteLocked(TztDatabase* db, int32_t record) {
  int32_t status = db->ReadRecord(static_cast<uint32_t>(record), 0);
  if (status != DB_OK) return status;
  if (CurrentIsDeleted(*db)) return DB_RECORD_DELETED;
  status = RemoveKeys(db, static_cast<uint32_t>(record));
  if (status == DB_OK) status = MarkDeleted(db, record);
  db->FieldsFromBuffer();  // the values show the record as it now is
  return status;
}

}  // namespace

int32_t DeleteRecord(TztDatabase* db, int32_t record, int32_t lockWaitMs) {
  int32_t status = CheckRecordNumber(db, record);
  if (status == DB_OK) status = LockSlot(db, record, lockWaitMs);
  if (status != DB_OK) return db->LastStatus = status;
  status = DeleteLocked(db, record);
  const int32_t unlocked = UnlockSlot(db, record);
  if (status == DB_OK) status = unlocked;
  if (status == DB_OK) status = PushDeleteList(db, record);
  return db->LastStatus = status;
}

int32_t ReleaseUnusedSlot(TztDatabase* db, int32_t record, int32_t lockWaitMs) {
  int32_t status = CheckRecordNumber(db, record);
  if (status == DB_OK) status = LockSlot(db, record, lockWaitMs);
  if (status != DB_OK) return status;
  const TztDatabaseField* statusField = StatusFieldOf(*db);
  status = db->ReadField(static_cast<uint32_t>(record), statusField);
  if (status == DB_OK) {
    db->RecordBuffer[statusField->RecordOffset] |= RECORD_DELETED;
    status = db->WriteField(static_cast<uint32_t>(record), statusField);
  }
  const int32_t unlocked = UnlockSlot(db, record);
  if (status == DB_OK) status = unlocked;
  if (status == DB_OK) status = PushDeleteList(db, record);
  return status;
}

}  // namespace zt::cli
