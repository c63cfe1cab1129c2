// Opening, creating and closing a database, where the backend is chosen;
// the local forms of list binding and the record counts.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "core/Database.h"
#include "core/Dbpath.h"
#include "core/Dbtypes.h"
#include "core/Dbwait.h"
#include "base/Endian.h"
#include "core/Formatfile.h"
#include "database/Dbjournal.h"
#include "keys/Dbhash.h"
#include "keys/Dblist.h"
#include "keys/Dbtree.h"
#include "keys/Listjournal.h"
#include "database/Dbbackend.h"
#include "database/Dbchunks.h"

namespace zt {

namespace {

constexpr size_t kMaxBaseName = 8;

}  // namespace

bool TztDatabase::CatalogueUsable() const {
  if (FieldCount < 1 || RecordSize < 1) return false;
  int32_t last = Fields[FieldCount - 1]->Type;
  return last == TYPE_REC_INFO || last == TYPE_REC_INFO_EX;
}

int32_t TztDatabase::CheckFormatFile(int32_t mode) {
  const std::string name = Path + FORMAT_EXTENSION;
  Tztdb file;
  bool written = false;
  int32_t status = DB_NO_RESULT;
  RetryWhileHeld(
      [&] {
        status = file.Open(name, mode | OPEN_EXCLUSIVE);
        // Another opener holds the file for the moment of its own check.
        if (status == DB_OK || status == DB_ACCESS_DENIED) return status;
        if (mode & OPEN_READ_ONLY) {
          status = DB_CANT_OPEN;
        } else if (!written) {
          written = true;
          status = WriteFormatFile();
          if (status == DB_OK) return DB_NO_RESULT;  // open what was written
        }
        return DB_OK;  // reported in status, not retried
      },
      [](int32_t result) { return result == DB_ACCESS_DENIED; });
  if (status != DB_OK) return status;
  uint8_t head[FORMAT_BASE_NAME_AT];
  int32_t got = file.Read(head, sizeof head);
  file.Close();
  if (got != static_cast<int32_t>(sizeof head)) {
    FailedFile = name;
    FailedReason = NOT_A_DATABASE_FILE;
    return DB_READ_ERROR;
  }
  if (Load32(head + FORMAT_RECORD_SIZE_AT) != static_cast<uint32_t>(RecordSize)) {
    FailedFile = name;
    FailedReason = "describes another record layout";
    return DB_FORMAT_MISMATCH;
  }
  uint16_t stored = Load16(head + FORMAT_SIGNATURE_AT);
  // A read-only open never writes; a stale signature only means other list
  // names, which the records do not depend on.
  if (stored == Signature() || (mode & OPEN_READ_ONLY)) return DB_OK;
  return WriteFormatFile();
}

void TztDatabase::ChooseBackend(std::string name) {
  if (IsOpen) Close();
  DropStaleConnection();
  Name = name;
  Path = ResolvePath(name);
  RecoveryNote.clear();
  backend_ = &BackendFor(Path);
}

int32_t TztDatabase::Open(std::string name, int32_t writeThrough, int32_t mode) {
  ChooseBackend(std::move(name));
  BeginFailureRecord();
  const int32_t result = backend_->Open(*this, writeThrough, mode);
  EndFailureRecord(result);
  IsOpen = true;
  return result;
}

int32_t TztDatabase::OpenLocal(int32_t writeThrough, int32_t mode) {
  BaseName = BaseNameOf(Path);
  WriteThrough = (writeThrough & 1) != 0;
  OpenMode = mode;
  if (BaseName.size() > kMaxBaseName) return DB_NAME_TOO_LONG;
  if (!CatalogueUsable()) return DB_FORMAT_MISMATCH;
  int32_t result = CheckFormatFile(mode);
  if (result == DB_OK) result = OpenRecordFiles(mode);
  // Before any key is read or written: an unfinished rebuild is undone.
  if (result == DB_OK) result = RecoverRebuild(this, &RecoveryNote);
  // A list change that a process left half done is undone; one that fails
  // to be stays journaled for the next writer, who refuses to go on.
  if (result == DB_OK && IsListDatabase()) RecoverListWrites(this, false);
  if (result == DB_OK) result = OpenTreeFiles(this, mode);
  if (result == DB_OK) result = OpenHashFiles(this, mode);
  if (result != DB_OK) return result;
  RecordBuffer.reset(new (std::nothrow) uint8_t[RecordSize]());
  SavedRecord.reset(new (std::nothrow) uint8_t[RecordSize]());
  if (!RecordBuffer || !SavedRecord) return DB_NO_MEMORY;
  LastStatus = DB_OK;
  RebuildActive = false;
  return DB_OK;
}

int32_t TztDatabase::Create(std::string name, int32_t writeThrough) {
  ChooseBackend(std::move(name));
  BeginFailureRecord();
  const int32_t result = backend_->Create(*this, writeThrough);
  EndFailureRecord(result);
  IsOpen = true;
  return result;
}

int32_t TztDatabase::CreateNew(std::string name, int32_t writeThrough) {
  const std::string path = ResolvePath(name);
  // A remote database is listed by its server.
  const std::vector<std::string> existing = ListDatabaseFiles(path);
  if (existing.empty()) return Create(std::move(name), writeThrough);
  BeginFailureRecord();
  // The format file first when it is there: the shortest name.
  FailedFile = *std::min_element(existing.begin(), existing.end(),
                                 [](const std::string& a, const std::string& b) {
                                   return a.size() != b.size() ? a.size() < b.size() : a < b;
                                 });
  FailedReason = DATABASE_EXISTS;
  LastStatus = DB_CANT_OPEN;
  return DB_CANT_OPEN;
}

int32_t TztDatabase::CreateLocal(int32_t writeThrough) {
  if (!CatalogueUsable()) return DB_FORMAT_MISMATCH;
  CreateRecordFiles();
  CreateTreeFiles(this);
  CreateHashFiles(this);
  CloseTreeFiles(this);
  CloseHashFiles(this);
  CloseRecordFiles();
  // The data files were just made empty: the format file must describe
  // this catalogue, not whatever database had the name before.
  BaseName = BaseNameOf(Path);
  int32_t result = BaseName.size() > kMaxBaseName ? DB_NAME_TOO_LONG : WriteFormatFile();
  if (result == DB_OK) result = OpenLocal(writeThrough, 0);
  return result;
}

int32_t TztDatabase::Close() {
  const int32_t result = backend_->Close(*this);
  UnbindAll();
  if (LogFile) {
    LogFile->Close();
    LogFile.reset();
  }
  RecordBuffer.reset();
  SavedRecord.reset();
  ReleaseClientId();
  IsOpen = false;
  backend_ = &LocalBackend();
  return result;
}

int32_t TztDatabase::CloseLocal() {
  CloseTreeFiles(this);
  CloseHashFiles(this);
  CloseRecordFiles();
  return DB_OK;
}

void TztDatabase::UnbindAll() {
  for (int32_t i = 0; i < FieldCount; ++i) {
    TztDatabase* child = Fields[i]->ListChild;
    if (child == nullptr) continue;
    child->Close();
    child->Parent = nullptr;
    Fields[i]->ListChild = nullptr;
  }
  if (Parent != nullptr) {
    if (ParentField >= 0 && ParentField < Parent->FieldCount &&
        Parent->Fields[ParentField]->ListChild == this) {
      Parent->Fields[ParentField]->ListChild = nullptr;
    }
    Parent = nullptr;
  }
}

int32_t TztDatabase::BindListLocal(TztDatabase* parent, int32_t listOptions,
                                   int32_t listOrderField, int32_t parentField) {
  // A binding that does not fit would have the list code read and write
  // past the anchor, the link or the child's fields.
  const int32_t fit = CheckListFit(parent, parentField, this, listOrderField, nullptr);
  if (fit != DB_OK) return fit;
  if (!parent->RecordFile) return DB_CANT_OPEN;
  RecordBinding(parent, listOptions, listOrderField, parentField);
  return DB_OK;
}

void TztDatabase::RecordBinding(TztDatabase* parent, int32_t listOptions,
                                int32_t listOrderField, int32_t parentField) {
  Parent = parent;
  ListOptions = static_cast<uint32_t>(listOptions);
  ListOrderField = listOrderField;
  ParentField = parentField;
  parent->Fields[parentField]->ListChild = this;
}

int32_t TztDatabase::RecordCountLocal() {
  if (!RecordFile || RecordSize <= 0) return -1;
  uint32_t slots = 0;
  return RecordSlots(&slots) == DB_OK ? static_cast<int32_t>(slots) - 1 : -1;
}

int32_t TztDatabase::LiveRecordCountLocal() {
  if (IsListDatabase() && RecordFile) return ListLiveCount(this) - 1;
  int32_t slots = RecordCountLocal();
  if (slots < 0 || !DeleteListFile) return slots;
  uint64_t deleted = 0;
  if (DeleteListFile->PeekSize(&deleted) != DB_OK) return slots;
  return slots - static_cast<int32_t>(deleted / DELETE_ENTRY_SIZE);
}

int32_t TztDatabase::ScanLiveCount(uint32_t* live) {
  *live = 0;
  if (IsRemote()) {
    const int32_t count = LiveRecordCount();
    if (count < 0) return DB_NOT_OPEN;
    *live = static_cast<uint32_t>(count);
    return DB_OK;
  }
  if (!RecordFile || !CatalogueUsable()) return DB_NOT_OPEN;
  const TztDatabaseField* status = StatusField();
  if (status->RecordOffset < 0 || status->RecordOffset >= RecordSize) return DB_READ_ERROR;
  uint32_t slots = 0;
  if (RecordSlots(&slots) != DB_OK) return DB_READ_ERROR;
  RecordChunkReader chunks(this, 1, slots);
  if (!chunks.Allocate()) return DB_NO_MEMORY;
  const size_t slot = static_cast<size_t>(RecordSize);
  uint32_t first = 0;
  const uint8_t* whole = nullptr;
  for (uint32_t count; (count = chunks.Next(&first, &whole)) != 0;) {
    if (whole != nullptr) {
      for (uint32_t i = 0; i < count; ++i) *live += !IsDeletedImage(whole + i * slot);
      continue;
    }
    for (uint32_t record = first; record < first + count; ++record) {
      if (ReadField(record, status) != DB_OK) return DB_READ_ERROR;
      *live += !IsDeletedImage(RecordBuffer.get());
    }
  }
  return DB_OK;
}

// The destructor lives with Close: closing may unbind list children.
TztDatabase::~TztDatabase() {
  CloseIfOpen();
  ReleaseClientId();
  RecordFile.reset();
  DeleteListFile.reset();
  LogFile.reset();
  RecordBuffer.reset();
  SavedRecord.reset();
  FieldStorage.reset();
  ClearCatalogue();
  if (Parent != nullptr && Parent->ValidIndex(ParentField) &&
      Parent->Fields[ParentField]->ListChild == this) {
    Parent->Fields[ParentField]->ListChild = nullptr;
  }
}

void TztDatabase::CloseIfOpen() {
  if (IsOpen) Close();
}

}  // namespace zt
