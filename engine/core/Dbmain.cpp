// Record file and delete list: the slots that hold a database's records, the
// stack of reusable slots, navigation in record-number order, and the copies
// between the record buffer and the fields' values.

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "base/Endian.h"
#include "core/Database.h"
#include "core/Dbmain.h"
#include "core/Dbpath.h"
#include "core/Dbwait.h"

namespace zt {

namespace {

constexpr uint64_t kMaxFileOffset = MAX_FILE_LENGTH;
constexpr int32_t kWideUnit = 2;

// Tztdb takes 32-bit offsets that stand for unsigned values.
int32_t Offset32(uint64_t offset) {
  return static_cast<int32_t>(static_cast<uint32_t>(offset));
}

// The file's length. Size() does not wait for the header lock, so it fails
// only for other reasons: a few attempts, then -1.
int32_t LengthOf(Tztdb* file, uint64_t* length) { return FileLength(file, length); }

int32_t Resize(Tztdb* file, uint64_t length) { return ResizeFile(file, length); }

int32_t FlushFully(Tztdb* file) {
  return RetryBounded([&] { return file->Flush() == DB_OK ? DB_OK : DB_WRITE_ERROR; });
}

// Takes a one-byte lock, waiting for as long as another holder keeps it.
int32_t WaitForLock(Tztdb* file, uint64_t offset) {
  if (offset > kMaxFileOffset) return DB_LSEEK_ERROR;
  return WaitLockByte(file, static_cast<uint32_t>(offset));
}

int32_t ReleaseLock(Tztdb* file, uint64_t offset) {
  return ReleaseLockByte(file, static_cast<uint32_t>(offset));
}

enum class Outcome { kDone, kLocked, kFailed };

// One positioned read, told apart by why it fell short.
Outcome ReadOnce(Tztdb* file, void* buffer, int32_t count, uint64_t offset) {
  if (file->Seek(Offset32(offset), SEEK_FROM_START) != Offset32(offset)) {
    return Outcome::kFailed;
  }
  if (file->Read(buffer, count) == count) return Outcome::kDone;
  return file->LastFailureWasLock() ? Outcome::kLocked : Outcome::kFailed;
}

int32_t OpenDataFile(std::unique_ptr<Tztdb>* slot, const std::string& name,
                     int32_t mode) {
  slot->reset(new (std::nothrow) Tztdb());
  if (!*slot) return DB_NO_MEMORY;
  int32_t result = (*slot)->Open(name, mode);
  if (result == DB_FILE_NOT_FOUND && !(mode & OPEN_READ_ONLY)) {
    result = (*slot)->Create(name);
  }
  if (result != DB_OK) slot->reset();
  return result;
}

int32_t CreateDataFile(std::unique_ptr<Tztdb>* slot, const std::string& name) {
  slot->reset(new (std::nothrow) Tztdb());
  if (!*slot) return DB_NO_MEMORY;
  int32_t result = (*slot)->Create(name);
  if (result != DB_OK) slot->reset();
  return result;
}

void CloseDataFile(std::unique_ptr<Tztdb>* slot) {
  if (!*slot) return;
  (*slot)->Close();
  slot->reset();
}

// Bytes the value of a field takes in a copy: the fixed size for the
// fixed-size types, KeySize otherwise; never more than KeySize.
size_t ValueCopySize(const TztDatabaseField& f) {
  int64_t n = std::min<int64_t>(KeyCopySize(f.Type, f.Count), f.KeySize);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// The operation that goes on past a deleted record.
int32_t Onward(int32_t operation) {
  switch (operation) {
    case KEY_GREATER_EQUAL:
    case KEY_FIRST:
      return KEY_NEXT;
    case KEY_LESS_EQUAL:
    case KEY_LAST:
      return KEY_PREVIOUS;
    default:
      return operation;
  }
}

// Applies a move to record number c in a file whose last record is last.
int32_t Step(int32_t operation, uint64_t last, uint64_t* c) {
  switch (operation) {
    case KEY_GREATER_EQUAL:
      if (*c == 0) *c = 1;
      [[fallthrough]];
    case KEY_LESS_EQUAL:
      if (*c > last) *c = last;
      [[fallthrough]];
    case KEY_EQUAL:
      return *c == 0 || *c > last ? DB_NO_SUCH_RECORD : DB_OK;
    case KEY_NEXT:
      if (*c >= last) return DB_END_OF_FILE;
      ++*c;
      return DB_OK;
    case KEY_PREVIOUS:
      if (*c <= 1) return DB_END_OF_FILE;  // the same code at either end
      --*c;
      return DB_OK;
    case KEY_LAST:
      *c = last;
      return DB_OK;
    case KEY_FIRST:
      *c = 1;
      return DB_OK;
    default:
      return DB_UNKNOWN_COMMAND;
  }
}

}  // namespace

// ---- Layout ---------------------------------------------------------------

bool TztDatabase::IsListDatabase() const {
  return FieldCount > 0 && Fields[0]->Type == TYPE_LINK;
}

int32_t TztDatabase::CheckRecordLayout() const {
  if (FieldCount < 1 || RecordSize < 1) return DB_FORMAT_MISMATCH;
  if (IsListDatabase() && RecordSize < MIN_LIST_RECORD_SIZE) return DB_RECORD_TOO_SMALL;
  return DB_OK;
}

// A field must lie inside the record, so that copies through RecordBuffer
// stay inside it.
int32_t TztDatabase::CheckField(const TztDatabaseField* field) const {
  if (field == nullptr || field->RecordOffset < 0 || field->KeySize < 0 ||
      field->KeySize > RecordSize - field->RecordOffset) {
    return DB_NOT_A_FIELD;
  }
  return DB_OK;
}

// 0 when the record file reaches at least to end, else -1. Unlocked: the
// bytes a caller reads or writes inside the file stay there, and a grow by
// another process only adds room.
int32_t TztDatabase::CheckInsideFile(uint64_t end) {
  // The record file only grows while open: a length seen once answers the
  // steps of a walk without a query each.
  if (RecordFile->Reaches(end)) return DB_OK;
  uint64_t length = 0;
  const int32_t result = RetryBounded(
      [&] { return RecordFile->PeekSize(&length) == DB_OK ? DB_OK : DB_LSEEK_ERROR; });
  if (result != DB_OK) return result;
  return end <= length ? DB_OK : DB_LSEEK_ERROR;
}

// ---- Open, create, close --------------------------------------------------

int32_t TztDatabase::OpenRecordFiles(int32_t mode) {
  int32_t result = CheckRecordLayout();
  const char* extension = IsListDatabase() ? LIST_RECORD_FILE_EXTENSION : RECORD_FILE_EXTENSION;
  if (result == DB_OK) result = OpenDataFile(&RecordFile, Path + extension, mode);
  if (result == DB_OK) {
    CurrentRecord = 0;
    if (!IsListDatabase()) {
      result = OpenDataFile(&DeleteListFile, Path + DELETE_LIST_EXTENSION, mode);
    }
  }
  if (result == DB_OK) result = ReserveSlotZero(mode);
  LastStatus = result;
  return result;
}

// A new record file gets its reserved slot 0, under the header lock so that
// a process opening the same new file cannot cut off a record another one
// has just appended. A file opened read-only cannot be given one; it reads
// as a file without records.
int32_t TztDatabase::ReserveSlotZero(int32_t mode) {
  if (mode & OPEN_READ_ONLY) return DB_OK;
  HeaderLock header(RecordFile.get());
  uint64_t length = 0;
  int32_t result = header.Take();
  if (result == DB_OK) result = LengthOf(RecordFile.get(), &length);
  if (result == DB_OK && length == 0) {
    result = Resize(RecordFile.get(), static_cast<uint32_t>(RecordSize));
  }
  if (result == DB_OK) result = header.Release();
  return result;
}

// Named after Name resolved as Open resolves it: the raw form of an
// APPLICATION:DATABASE name would leave the database's own files untouched
// and create stray ones.
int32_t TztDatabase::CreateRecordFiles() {
  int32_t result = CheckRecordLayout();
  if (result != DB_OK) return result;
  const std::string path = ResolvePath(Name);
  const char* extension = IsListDatabase() ? LIST_RECORD_FILE_EXTENSION : RECORD_FILE_EXTENSION;
  result = CreateDataFile(&RecordFile, path + extension);
  if (result == DB_OK) result = CreateDataFile(&DeleteListFile, path + DELETE_LIST_EXTENSION);
  return result;
}

int32_t TztDatabase::CloseRecordFiles() {
  CloseDataFile(&RecordFile);
  CloseDataFile(&DeleteListFile);
  return DB_OK;
}

int32_t TztDatabase::RoomFor(Tztdb* file, uint64_t grow) {
  uint64_t length = 0;
  if (RetryBounded([&] { return file->PeekSize(&length) == DB_OK ? DB_OK : DB_LSEEK_ERROR; }) !=
      DB_OK) {
    return DB_LSEEK_ERROR;
  }
  if (FitsInFile(length, grow)) return DB_OK;
  FullFile = file->Name();
  return DB_FILE_FULL_STATUS;
}

std::string FileFullMessage(const std::string& file) {
  return file + " is full: a data file holds at most 4 GiB";
}

int32_t TztDatabase::RecordSlots(uint32_t* slots) {
  if (!RecordFile || RecordSize <= 0) return DB_CANT_OPEN;
  uint64_t length = 0;
  const int32_t result = LengthOf(RecordFile.get(), &length);
  if (result == DB_OK) *slots = SlotsIn(length);
  return result;
}

// ---- Records and fields ---------------------------------------------------

int32_t TztDatabase::ReadRecord(uint32_t record, uint8_t flags) {
  int32_t result = DB_NO_RESULT;
  if (!RecordFile || !RecordBuffer) {
    result = DB_CANT_OPEN;
  } else {
    result = CheckInsideFile(SlotStart(uint64_t{record} + 1));
    if (result == DB_OK) result = ReadSlot(record, flags);
  }
  if (result == DB_OK) {
    CurrentRecord = static_cast<int32_t>(record);
    FieldsFromBuffer();
  }
  LastStatus = result;
  return result;
}

// A lock held by another process gives -4, or with GET_READ_LOCKED is read
// around: every byte but the locked last one, which reads 0. Should the
// rest be locked as well, that is waited out. A short read for any other
// reason is retried kRetryBudget times, then -2.
int32_t TztDatabase::ReadSlot(uint32_t record, uint8_t flags) {
  return ReadSlotInto(record, flags, RecordBuffer.get());
}

int32_t TztDatabase::ReadSlotInto(uint32_t record, uint8_t flags, uint8_t* buffer) {
  Tztdb* file = RecordFile.get();
  const uint64_t offset = SlotStart(record);
  int32_t result = DB_NO_RESULT;
  RetryWhileHeld(
      [&] {
        Outcome outcome = ReadOnce(file, buffer, RecordSize, offset);
        if (outcome == Outcome::kLocked) {
          if (!(flags & GET_READ_LOCKED)) {
            result = DB_RECORD_LOCKED;
            return DB_OK;  // reported, not waited for
          }
          outcome = ReadOnce(file, buffer, RecordSize - 1, offset);
          if (outcome == Outcome::kDone) buffer[RecordSize - 1] = 0;
        }
        result = outcome == Outcome::kDone ? DB_OK : DB_READ_ERROR;
        return outcome == Outcome::kLocked ? DB_RECORD_LOCKED : result;
      },
      [](int32_t status) { return status == DB_RECORD_LOCKED; });
  return result;
}

int32_t TztDatabase::KeyEntryStands(uint32_t record, const TztDatabaseField* field,
                                    const uint8_t* key, bool* stands) {
  *stands = false;
  if (record == 0) return DB_OK;  // an emptied entry
  // Key files opened on their own have nothing to judge their entries by.
  if (!RecordFile) {
    *stands = true;
    return DB_OK;
  }
  if (RecordSize <= 0) return DB_CANT_OPEN;
  int32_t result = CheckField(field);
  if (result != DB_OK) return result;
  // An entry for a slot the record file does not have: the key file is out
  // of step with it, which no passing over can mend.
  result = CheckInsideFile(SlotStart(uint64_t{record} + 1));
  if (result == DB_LSEEK_ERROR) return DB_KEY_LINK_ERROR;
  if (result != DB_OK) return result;
  EntryProbe.resize(static_cast<size_t>(RecordSize));
  // Another process's record lock must not hold up a search: its byte reads 0.
  result = ReadSlotInto(record, GET_READ_LOCKED, EntryProbe.data());
  if (result != DB_OK) return result;
  *stands = !IsDeletedImage(EntryProbe.data()) &&
            CompareValues(EntryProbe.data() + field->RecordOffset, key, field->Type,
                          field->KeySize) == 0;
  return DB_OK;
}

int32_t TztDatabase::WriteRecord(uint32_t record) {
  int32_t result = DB_NO_RESULT;
  const uint64_t start = SlotStart(record);
  if (!RecordFile || !RecordBuffer) {
    result = DB_CANT_OPEN;
  } else if (!FitsInFile(start, static_cast<uint32_t>(RecordSize)) ||
             RecordFile->Seek(Offset32(start), SEEK_FROM_START) != Offset32(start)) {
    result = DB_LSEEK_ERROR;
  } else if (RecordFile->WriteHere(WriteThrough ? 1 : 0, RecordBuffer.get(),
                                   static_cast<uint32_t>(RecordSize)) != RecordSize) {
    result = DB_WRITE_ERROR;
  } else {
    CurrentRecord = static_cast<int32_t>(record);
    result = DB_OK;
  }
  LastStatus = result;
  return result;
}

int32_t TztDatabase::ReadField(uint32_t record, const TztDatabaseField* field) {
  int32_t result = RecordFile && RecordBuffer ? CheckField(field) : DB_CANT_OPEN;
  if (result == DB_OK) {
    const uint64_t start = SlotStart(record) + static_cast<uint32_t>(field->RecordOffset);
    result = CheckInsideFile(start + static_cast<uint32_t>(field->KeySize));
    // ReadAt waits out another process's lock and gives up on anything else.
    if (result == DB_OK &&
        RecordFile->ReadAt(RecordBuffer.get() + field->RecordOffset, field->KeySize,
                           Offset32(start)) != field->KeySize) {
      result = DB_READ_ERROR;
    }
  }
  LastStatus = result;
  return result;
}

int32_t TztDatabase::WriteField(uint32_t record, const TztDatabaseField* field) {
  int32_t result = RecordFile && RecordBuffer ? CheckField(field) : DB_CANT_OPEN;
  if (result == DB_OK) {
    const uint64_t start = SlotStart(record) + static_cast<uint32_t>(field->RecordOffset);
    result = CheckInsideFile(start);
    if (result == DB_OK && !FitsInFile(start, static_cast<uint32_t>(field->KeySize))) {
      result = DB_LSEEK_ERROR;
    }
    if (result == DB_OK &&
        RecordFile->WriteAt(RecordBuffer.get() + field->RecordOffset, field->KeySize,
                            Offset32(start)) != field->KeySize) {
      result = DB_WRITE_ERROR;
    }
    if (result == DB_OK && WriteThrough) result = FlushFully(RecordFile.get());
  }
  LastStatus = result;
  return result;
}

// ---- Record locks ---------------------------------------------------------

int32_t TztDatabase::LockWriters() {
  if (!RecordFile) return DB_NOT_OPEN;
  const int32_t result = WaitWritersLock(RecordFile.get(), WRITERS_LOCK_WAIT_MS);
  WritersLockHeld = result == DB_OK;
  return result;
}

void TztDatabase::UnlockWriters() {
  WritersLockHeld = false;
  if (RecordFile) RecordFile->UnlockFar(WRITERS_LOCK_OFFSET);
}

int32_t TztDatabase::LockRecord() {
  LastStatus = LockOrUnlockCurrent(true);
  return LastStatus;
}

int32_t TztDatabase::UnlockRecord() {
  LastStatus = LockOrUnlockCurrent(false);
  return LastStatus;
}

int32_t TztDatabase::LockOrUnlockCurrent(bool lock) {
  if (!RecordFile) return DB_CANT_OPEN;
  const uint64_t record = static_cast<uint32_t>(CurrentRecord);
  int32_t result = CheckInsideFile(SlotStart(record));
  if (result != DB_OK) return result;
  const uint64_t byte = LockByteOf(record);
  if (byte > kMaxFileOffset) return DB_LSEEK_ERROR;
  return lock ? RecordFile->Lock(Offset32(byte), LOCK_LENGTH)
              : RecordFile->Unlock(Offset32(byte), LOCK_LENGTH);
}

// ---- New slots and serial numbers -----------------------------------------

int32_t TztDatabase::AppendRecord() {
  int32_t result = RecordFile ? AppendSlot() : DB_CANT_OPEN;
  LastStatus = result;
  return result;
}

int32_t TztDatabase::AppendSlot() {
  Tztdb* file = RecordFile.get();
  HeaderLock header(file);
  uint64_t length = 0;
  int32_t result = header.Take();
  if (result == DB_OK) result = LengthOf(file, &length);
  if (result == DB_OK && !FitsInFile(length, static_cast<uint32_t>(RecordSize))) {
    FullFile = file->Name();
    result = DB_FILE_FULL_STATUS;
  }
  // A partial slot that an earlier failure left at the end is cut: the new
  // slot starts where whole slots end.
  const uint64_t slot = SlotsIn(length);
  if (result == DB_OK) result = Resize(file, SlotStart(slot + 1));
  if (result == DB_OK && WriteThrough) result = FlushFully(file);
  if (result == DB_OK) {
    CurrentRecord = static_cast<int32_t>(slot);
    result = header.Release();
  }
  return result;
}

int32_t TztDatabase::NewRecord() {
  if (!RecordFile) {
    LastStatus = DB_CANT_OPEN;
    return DB_CANT_OPEN;
  }
  bool reused = false;
  int32_t result = DB_OK;
  if (DeleteListFile) {  // list databases keep none
    HeaderLock header(RecordFile.get());
    result = header.Take();
    if (result == DB_OK) result = ReuseDeletedSlot(&reused, false);
    if (result == DB_OK) result = header.Release();
  }
  if (result == DB_OK && !reused) return AppendRecord();
  if (result != DB_OK) LastStatus = result;
  return result;
}

// One hold of the header lock for the delete list and the append.
int32_t TztDatabase::PlaceNewRecord() {
  if (!RecordFile || !RecordBuffer) return DB_CANT_OPEN;
  bool reused = false;
  HeaderLock header(RecordFile.get());
  int32_t result = header.Take();
  if (result == DB_OK && DeleteListFile) result = ReuseDeletedSlot(&reused, true);
  if (result == DB_OK && !reused) result = AppendImage();
  const int32_t released = header.Release();
  if (result == DB_OK) result = released;
  if (result == DB_OK && reused) result = WriteRecord(static_cast<uint32_t>(CurrentRecord));
  return result;
}

// The image goes straight into the new slot at the end: a slot that is
// appended empty first would read as a blank live record meanwhile.
// REQUIRES: the record file's header lock is held.
int32_t TztDatabase::AppendImage() {
  Tztdb* file = RecordFile.get();
  uint64_t length = 0;
  int32_t result = LengthOf(file, &length);
  if (result != DB_OK) return result;
  // A partial slot that an earlier failure left at the end is overwritten.
  const uint64_t slot = SlotsIn(length);
  const int32_t n = RecordSize;
  if (!FitsInFile(SlotStart(slot), static_cast<uint32_t>(n))) {
    FullFile = file->Name();
    return DB_FILE_FULL_STATUS;
  }
  if (file->WriteAt(RecordBuffer.get(), n, Offset32(SlotStart(slot))) != n) return DB_WRITE_ERROR;
  if (WriteThrough) result = FlushFully(file);
  if (result == DB_OK) CurrentRecord = static_cast<int32_t>(slot);
  return result;
}

// Pops entries until one names a slot that is still marked deleted; that
// slot becomes current, with its mark cleared unless keepMark. *reused
// stays false when the list runs out or is damaged.
// REQUIRES: the record file's header lock is held.
int32_t TztDatabase::ReuseDeletedSlot(bool* reused, bool keepMark) {
  for (;;) {
    uint32_t entry = 0;
    bool taken = false;
    uint32_t slots = 0;
    int32_t result = RecordSlots(&slots);
    if (result == DB_OK) {
      result = PopDeleteEntry(DeleteListFile.get(), WriteThrough, slots, &entry, &taken);
    }
    if (result != DB_OK || !taken) return result;
    CurrentRecord = static_cast<int32_t>(entry);
    result = ClaimIfDeleted(entry, reused, keepMark);
    if (result != DB_OK || *reused) return result;
  }
}

// Clears the deleted mark of slot entry under its record lock (unless
// keepMark); *reused tells whether the mark was set. An entry of 0 or past
// the end of the record file is stale and left alone.
int32_t TztDatabase::ClaimIfDeleted(uint32_t entry, bool* reused, bool keepMark) {
  Tztdb* file = RecordFile.get();
  if (entry == 0) return DB_OK;
  const uint64_t lockByte = LockByteOf(entry);
  int32_t result = WaitForLock(file, lockByte);
  if (result != DB_OK) return result;
  const int32_t at = Offset32(SlotStart(entry) + static_cast<uint32_t>(StatusField()->RecordOffset));
  uint8_t status = 0;
  if (file->ReadAt(&status, 1, at) != 1) {
    result = DB_READ_ERROR;
  } else if ((status & RECORD_DELETED) && keepMark) {
    *reused = true;
  } else if (status & RECORD_DELETED) {
    status = static_cast<uint8_t>(status & ~RECORD_DELETED);
    result = file->WriteAt(&status, 1, at) == 1 ? DB_OK : DB_WRITE_ERROR;
    if (result == DB_OK && WriteThrough) result = FlushFully(file);
    *reused = result == DB_OK;
  }
  int32_t released = ReleaseLock(file, lockByte);
  if (result == DB_OK && released != DB_OK) result = DB_CANT_UNLOCK;
  return result;
}

int32_t TztDatabase::AssignSerial() {
  uint32_t serial = 0;
  const int32_t result = ReserveSerials(1, &serial);
  if (result != DB_OK || FieldCount < 1) return result;
  const TztDatabaseField* status = StatusField();
  if (status->Type != TYPE_REC_INFO_EX) return DB_OK;
  if (status->Value != nullptr) Store32(status->Value + SERIAL_OFFSET, serial);
  FieldToBuffer(status);
  return DB_OK;
}

int32_t TztDatabase::ReserveSerials(uint32_t count, uint32_t* first) {
  *first = 0;
  if (FieldCount < 1 || StatusField()->Type != TYPE_REC_INFO_EX) return DB_OK;
  if (!RecordFile) return DB_CANT_OPEN;
  return NextSerials(count, first);
}

// The counter is slot 0's status field.
int32_t TztDatabase::NextSerials(uint32_t count, uint32_t* first) {
  Tztdb* file = RecordFile.get();
  const int32_t at = StatusField()->RecordOffset;
  HeaderLock header(file);
  uint8_t counter[REC_INFO_EX_SIZE];
  int32_t result = header.Take();
  if (result != DB_OK) return result;
  if (file->ReadAt(counter, REC_INFO_EX_SIZE, at) != REC_INFO_EX_SIZE) return DB_READ_ERROR;
  const uint32_t last = Load32(counter + SERIAL_OFFSET);
  Store32(counter + SERIAL_OFFSET, last + count);
  if (file->WriteAt(counter, REC_INFO_EX_SIZE, at) != REC_INFO_EX_SIZE) return DB_WRITE_ERROR;
  // A serial handed out must not come back after a power cut.
  if (WriteThrough && FlushFully(file) != DB_OK) return DB_WRITE_ERROR;
  *first = last + 1;
  return header.Release();
}

// ---- Navigation -----------------------------------------------------------

int32_t TztDatabase::MoveToRecord(int32_t operation, int32_t flags) {
  if (!RecordFile || !RecordBuffer) return DB_CANT_OPEN;
  uint64_t length = 0;
  int32_t result = LengthOf(RecordFile.get(), &length);
  if (result != DB_OK) return result;
  const uint64_t slots = SlotsIn(length);
  if (slots <= 1) return DB_END_OF_FILE;
  const uint64_t last = slots - 1;
  const uint32_t start = static_cast<uint32_t>(CurrentRecord);
  for (;;) {
    uint64_t c = static_cast<uint32_t>(CurrentRecord);
    result = Step(operation, last, &c);
    if (result != DB_OK) return result;
    CurrentRecord = static_cast<int32_t>(c);
    result = VisitCurrent(flags);
    if (result != DB_OK) return result;
    if ((flags & GET_DELETED) || !CurrentIsDeleted()) break;
    // A record passed over must not stay locked: this process would wait
    // for itself when it later reuses the slot.
    if (flags & GET_LOCK) ReleaseLock(RecordFile.get(), LockByteOf(c));
    if (operation == KEY_EQUAL) return DB_RECORD_DELETED;
    operation = Onward(operation);
  }
  const uint32_t reached = static_cast<uint32_t>(CurrentRecord);
  if ((flags & GET_UNLOCK_PREVIOUS) && start != 0 && reached != start) {
    // Often not locked at all; one attempt, whatever it gives.
    RecordFile->Unlock(Offset32(LockByteOf(start)), LOCK_LENGTH);
  }
  return DB_OK;
}

// Takes the current record's lock (GET_LOCK) and reads it. With GET_WAIT a
// lock held by another process is waited for, with OnLockWait called after
// every attempt, until OnLockWaitCancel ends the wait; a -4 that is no lock
// conflict is tried kRetryBudget times. The lock taken is given back when
// the read fails.
int32_t TztDatabase::VisitCurrent(int32_t flags) {
  const bool wait = (flags & GET_WAIT) != 0;
  auto attempt = [&](auto operation) {
    if (!wait) return operation();
    int32_t result = DB_NO_RESULT;
    RetryWhileHeld(
        [&] {
          result = operation();
          if (OnLockWait) OnLockWait();
          // Only a lock is waited on, and only while nobody ends the wait.
          return result == DB_RECORD_LOCKED && !LockWaitCancelled() ? result : DB_OK;
        },
        [&](int32_t status) { return HeldElsewhere(*RecordFile, status); });
    return result;
  };
  const bool lock = (flags & GET_LOCK) != 0;
  if (lock) {
    int32_t result = attempt([&] { return LockOrUnlockCurrent(true); });
    if (result != DB_OK) return result;
  }
  const uint32_t record = static_cast<uint32_t>(CurrentRecord);
  int32_t result = attempt([&] { return ReadRecord(record, static_cast<uint8_t>(flags)); });
  if (result != DB_OK && lock) ReleaseLock(RecordFile.get(), LockByteOf(record));
  return result;
}

bool TztDatabase::CurrentIsDeleted() const { return IsDeletedImage(RecordBuffer.get()); }

// ---- Record buffer and values ---------------------------------------------

uint8_t* TztDatabase::FieldFromBuffer(const TztDatabaseField* field) {
  uint8_t* value = field->Value;
  if (value == nullptr || !RecordBuffer || CheckField(field) != DB_OK) return value;
  std::memcpy(value, RecordBuffer.get() + field->RecordOffset, ValueCopySize(*field));
  switch (field->Type) {
    case TYPE_STRING:
    case TYPE_ISTRING:
      if (field->KeySize > 0) value[field->KeySize - 1] = 0;
      break;
    case TYPE_WSTRING:
    case TYPE_IWSTRING:
      if (field->Count > 0) {
        std::memset(value + (field->Count - 1) * kWideUnit, 0, kWideUnit);
      }
      break;
    default:
      break;
  }
  return value;
}

void TztDatabase::FieldsFromBuffer() {
  for (int32_t i = 0; i < FieldCount; ++i) FieldFromBuffer(Fields[i].get());
}

void TztDatabase::FieldToBuffer(const TztDatabaseField* field) {
  if (!RecordBuffer) return;
  FieldToImage(field, RecordBuffer.get());
}

void TztDatabase::FieldToImage(const TztDatabaseField* field, uint8_t* image) const {
  if (field->Value == nullptr || CheckField(field) != DB_OK) return;
  std::memcpy(image + field->RecordOffset, field->Value, ValueCopySize(*field));
}

void TztDatabase::FieldsToBuffer() {
  for (int32_t i = 0; i < FieldCount; ++i) FieldToBuffer(Fields[i].get());
}

void TztDatabase::FieldsToImage(uint8_t* image) const {
  for (int32_t i = 0; i < FieldCount; ++i) FieldToImage(Fields[i].get(), image);
}

// ---- Delete list -----------------------------------------------------------

namespace {

// The most of the delete list read at once while passing entries that name
// no slot: a multiple of DELETE_ENTRY_SIZE.
constexpr uint64_t kStaleScanBytes = 64 * 1024;

// The list's length, a damaged list emptied first. The caller holds the
// record file's header lock, which guards the list: no lock of its own.
int32_t WholeLength(Tztdb* list, uint64_t* length) {
  int32_t result = RetryBounded(
      [&] { return list->PeekSize(length) == DB_OK ? DB_OK : DB_LSEEK_ERROR; });
  if (result == DB_OK && *length % DELETE_ENTRY_SIZE != 0) {
    *length = 0;
    result = Resize(list, 0);
  }
  return result;
}

}  // namespace

int32_t PushDeleteEntry(Tztdb* list, uint32_t record, bool writeThrough) {
  uint64_t at = 0;
  int32_t result = WholeLength(list, &at);
  if (result != DB_OK) return result;
  if (!FitsInFile(at, DELETE_ENTRY_SIZE)) return DB_FILE_FULL_STATUS;
  uint8_t entry[DELETE_ENTRY_SIZE];
  EncodeDeleteEntry(record, entry);
  if (list->WriteAt(entry, DELETE_ENTRY_SIZE, Offset32(at)) != DELETE_ENTRY_SIZE) {
    Resize(list, at);
    return DB_WRITE_ERROR;
  }
  return list->FlushIf(writeThrough ? 1 : 0) == DB_OK ? DB_OK : DB_WRITE_ERROR;
}

int32_t PopDeleteEntry(Tztdb* list, bool writeThrough, uint32_t slots, uint32_t* record,
                       bool* taken) {
  *taken = false;
  uint64_t length = 0;
  int32_t result = WholeLength(list, &length);
  if (result != DB_OK || length == 0) return result;
  // One entry first, as a sound list needs no more; blocks that grow to
  // kStaleScanBytes after an entry that names no slot.
  std::vector<uint8_t> block;
  uint64_t want = DELETE_ENTRY_SIZE;
  uint64_t end = length;
  while (end > 0 && !*taken) {
    const uint64_t n = std::min(want, end);
    block.resize(n);
    if (list->ReadAt(block.data(), static_cast<int32_t>(n), Offset32(end - n)) !=
        static_cast<int32_t>(n)) {
      return DB_READ_ERROR;
    }
    for (uint64_t i = n; i > 0 && !*taken; i -= DELETE_ENTRY_SIZE) {
      const uint32_t entry = DecodeDeleteEntry(block.data() + i - DELETE_ENTRY_SIZE);
      end -= DELETE_ENTRY_SIZE;
      if (entry != 0 && entry < slots) {
        *record = entry;
        *taken = true;
      }
    }
    want = std::min<uint64_t>(want * 16, kStaleScanBytes);
  }
  result = Resize(list, end);
  if (result != DB_OK) {
    *taken = false;
    return result;
  }
  list->FlushIf(writeThrough ? 1 : 0);
  return DB_OK;
}

}  // namespace zt
