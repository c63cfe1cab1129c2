// The remote forms of the database object's operations: each is one request
// over the object's own connection to dbsrv, which runs the operation on its
// side and answers with the status and, for the record operations, the
// record state that makes this object look as if it had run it locally.
#include <cstring>
#include <new>

#include "core/Database.h"
#include "database/Dbstore.h"
#include "core/Dbtypes.h"
#include "database/Dbremote.h"
#include "remote/Dbwire.h"

namespace zt {

namespace {

constexpr int32_t kGetAttempts = 3;
constexpr int32_t kWriteThroughBit = 1;

}  // namespace

void TztDatabase::DropStaleConnection() {
  if (Connected) Disconnect();
}

void TztDatabase::ReleaseClientId() {
  if (ClientId != 0) remote::UnregisterObject(ClientId, this);
  ClientId = 0;
}

int32_t TztDatabase::OpenRemote(int32_t command, int32_t writeThrough, int32_t mode) {
  RecordBuffer.reset(new (std::nothrow) uint8_t[RecordSize > 0 ? RecordSize : 1]());
  if (!RecordBuffer) return DB_NO_MEMORY;
  WriteThrough = (writeThrough & kWriteThroughBit) != 0;
  OpenMode = mode;
  ParseAddress(Path);
  int32_t result = Connect();
  if (result != DB_OK) return result;
  ReleaseClientId();
  ClientId = remote::RegisterObject(this);
  BeginMessage();
  bool ok = ClientId != 0 && AppendLong(writeThrough & kWriteThroughBit);
  if (ok && command == wire::CMD_DB_OPEN) ok = AppendLong(mode);
  ok = ok && AppendString(Path) && remote::AppendDefinition(this, *this, ClientId);
  EndMessage(command);
  if (!ok || !Send()) {
    Disconnect();
    return DB_WRITE_ERROR;
  }
  int32_t status = DB_NO_RESULT;
  int32_t handle = -1;
  if (!ReceiveLong(&status) || !ReceiveLong(&handle)) {
    Disconnect();
    return DB_READ_ERROR;
  }
  ServerHandle = handle;
  // The log is always a local file; Close released it but kept its settings.
  if (status == DB_OK && LogActive) SetChangeLog(LogPath, LogKeyField, 1);
  return status;
}

int32_t TztDatabase::CloseRemote() {
  int32_t result = DB_NO_RESULT;
  BeginMessage();
  EndMessage(wire::CMD_DB_CLOSE);
  if (!Send()) return DB_WRITE_ERROR;
  int32_t status = 0;
  if (ReceiveLong(&status)) {
    result = status;
    Disconnect();
  }
  return result;
}

bool TztDatabase::Exchange(int32_t command, const std::function<bool()>& payload,
                           bool recordState, int32_t* status) {
  BeginMessage();
  bool ok = !payload || payload();
  EndMessage(command);
  if (!ok || !Send()) {
    *status = DB_WRITE_ERROR;
    return false;
  }
  if (!ReceiveLong(status)) {
    *status = DB_READ_ERROR;
    return false;
  }
  if (recordState && remote::ReceiveRecordState(this) != DB_OK) {
    *status = DB_READ_ERROR;
    return false;
  }
  return true;
}

int32_t TztDatabase::ClearRecordRemote() {
  if (RecordBuffer) {
    std::memset(RecordBuffer.get(), 0, static_cast<size_t>(RecordSize));
    FieldsFromBuffer();
  }
  int32_t status = DB_NO_RESULT;
  Exchange(wire::CMD_DB_CLEAR, nullptr, true, &status);
  return status;
}

int32_t TztDatabase::GetRecordRemote(int32_t index, int32_t command, int32_t flags) {
  auto payload = [&] {
    return AppendLong(index) && AppendLong(command) && AppendLong(flags) &&
           remote::AppendRecordValues(this, *this);
  };
  int32_t status = DB_NO_RESULT;
  for (int32_t attempt = 0; attempt < kGetAttempts; ++attempt) {
    if (Exchange(wire::CMD_DB_GET, payload, true, &status)) break;
  }
  return status;
}

int32_t TztDatabase::WriteRecordRemote(int32_t command) {
  int32_t status = DB_NO_RESULT;
  Exchange(command, [&] { return remote::AppendRecordValues(this, *this); }, true, &status);
  return LastStatus = status;
}

int32_t TztDatabase::SetCurrentRecordRemote(int32_t record) {
  int32_t status = DB_NO_RESULT;
  if (Exchange(wire::CMD_DB_SET_RECORD, [&] { return AppendLong(record); }, false, &status)) {
    CurrentRecord = record;
  }
  return status;
}

int32_t TztDatabase::CountRemote(int32_t command) {
  int32_t count = 0;
  return Exchange(command, nullptr, false, &count) ? count : 0;
}

int32_t TztDatabase::BindListRemote(TztDatabase* parent, int32_t listOptions,
                                    int32_t listOrderField, int32_t parentField) {
  if (parent == nullptr) return DB_NOT_A_FIELD;
  auto payload = [&] {
    return AppendLong(parent->ServerHandle) && AppendLong(listOptions) &&
           AppendLong(listOrderField) && AppendLong(parentField);
  };
  int32_t status = DB_NO_RESULT;
  if (!Exchange(wire::CMD_DB_BIND_PARENT, payload, false, &status)) return status;
  // A binding the server refused is not recorded here either: the two ends
  // would otherwise disagree about the list, and an index the server turned
  // down may lie outside the parent's catalogue.
  if (status == DB_OK && parentField >= 0 && parentField < parent->FieldCount &&
      parent->Fields[parentField]->Kind == KIND_LIST) {
    RecordBinding(parent, listOptions, listOrderField, parentField);
  }
  return status;
}

std::unique_ptr<TztdbStore> TztDatabase::SavePositionRemote() {
  int32_t id = 0;
  if (!Exchange(wire::CMD_DB_STORE_SAVE, [&] { return remote::AppendRecordValues(this, *this); },
                false, &id) ||
      id == 0) {
    return nullptr;
  }
  auto store = std::unique_ptr<TztdbStore>(new (std::nothrow) TztdbStore);
  if (!store) {
    // The server keeps the position until it hears that nobody wants it.
    TztdbStore orphan;
    orphan.SetRemoteId(id);
    ReleasePositionRemote(orphan);
    return nullptr;
  }
  store->SetRemoteId(id);
  return store;
}

int32_t TztDatabase::RestorePositionRemote(const TztdbStore& store) {
  int32_t status = DB_NO_RESULT;
  Exchange(wire::CMD_DB_STORE_RESTORE, [&] { return AppendLong(store.RemoteId()); }, true,
           &status);
  return status;
}

void TztDatabase::ReleasePositionRemote(const TztdbStore& store) {
  int32_t ignored = 0;
  Exchange(wire::CMD_DB_STORE_RELEASE, [&] { return AppendLong(store.RemoteId()); }, false,
           &ignored);
}

}  // namespace zt
