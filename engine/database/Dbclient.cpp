// The remote backend: the database object's operations as requests over its
// own connection to dbsrv, which runs each operation on its side and answers
// with the status and, for the record operations, the record state that
// makes this object look as if it had run it locally.
#include <cstring>
#include <functional>
#include <new>

#include "core/Database.h"
#include "core/Dbmain.h"
#include "core/Dbtypes.h"
#include "database/Dbbackend.h"
#include "database/Dbremote.h"
#include "database/Dbstore.h"
#include "remote/Dbwire.h"

namespace zt {

namespace {

constexpr int32_t kGetAttempts = 3;
constexpr int32_t kWriteThroughBit = 1;

}  // namespace

class RemoteDatabaseBackend final : public DatabaseBackend {
 public:
  bool IsRemote() const override { return true; }

  int32_t Open(TztDatabase& db, int32_t writeThrough, int32_t mode) const override {
    return OpenWith(db, wire::CMD_DB_OPEN, writeThrough, mode);
  }
  int32_t Create(TztDatabase& db, int32_t writeThrough) const override {
    return OpenWith(db, wire::CMD_DB_CREATE, writeThrough, 0);
  }
  int32_t Close(TztDatabase& db) const override;
  int32_t BindList(TztDatabase& db, TztDatabase* parent, int32_t listOptions,
                   int32_t listOrderField, int32_t parentField) const override;
  int32_t RecordCount(TztDatabase& db) const override {
    return Count(db, wire::CMD_DB_SLOT_COUNT);
  }
  int32_t LiveRecordCount(TztDatabase& db) const override {
    return Count(db, wire::CMD_DB_LIVE_COUNT);
  }

  int32_t ClearRecord(TztDatabase& db) const override;
  int32_t GetRecord(TztDatabase& db, int32_t index, int32_t command,
                    int32_t flags) const override;
  int32_t AddRecord(TztDatabase& db) const override { return Write(db, wire::CMD_DB_ADD); }
  int32_t UpdateRecord(TztDatabase& db) const override {
    return Write(db, wire::CMD_DB_UPDATE);
  }
  int32_t SetCurrentRecord(TztDatabase& db, int32_t record) const override;
  int32_t DeleteRecord(TztDatabase& db) const override;
  // A remote add is refused by the server before it takes a slot, so a
  // client never holds one to give back.
  int32_t ReleaseSlot(TztDatabase&, int32_t) const override { return DB_NOT_SUPPORTED; }

  std::unique_ptr<TztdbStore> SavePosition(TztDatabase& db) const override;
  int32_t RestorePosition(TztDatabase& db, TztdbStore& store) const override;
  void ReleasePosition(TztDatabase& db, TztdbStore& store) const override;

 private:
  int32_t OpenWith(TztDatabase& db, int32_t command, int32_t writeThrough, int32_t mode) const;
  // One request and its reply: the status word and, with recordState, the
  // record-state reply. False when the exchange did not complete (*status
  // is then -3 for a request that could not be sent, -2 for a short reply).
  static bool Exchange(TztDatabase& db, int32_t command, const std::function<bool()>& payload,
                       bool recordState, int32_t* status);
  static int32_t Write(TztDatabase& db, int32_t command);
  static int32_t Count(TztDatabase& db, int32_t command);
};

const DatabaseBackend& RemoteBackend() {
  static const RemoteDatabaseBackend backend;
  return backend;
}

void TztDatabase::DropStaleConnection() {
  if (Connected) Disconnect();
}

void TztDatabase::ReleaseClientId() {
  if (ClientId != 0) remote::UnregisterObject(ClientId, this);
  ClientId = 0;
}

int32_t RemoteDatabaseBackend::OpenWith(TztDatabase& db, int32_t command, int32_t writeThrough,
                                        int32_t mode) const {
  db.RecordBuffer.reset(new (std::nothrow) uint8_t[db.RecordSize > 0 ? db.RecordSize : 1]());
  if (!db.RecordBuffer) return DB_NO_MEMORY;
  db.WriteThrough = (writeThrough & kWriteThroughBit) != 0;
  db.OpenMode = mode;
  db.ParseAddress(db.Path);
  int32_t result = db.Connect();
  if (result != DB_OK) return result;
  db.ReleaseClientId();
  db.ClientId = remote::RegisterObject(&db);
  db.BeginMessage();
  bool ok = db.ClientId != 0 && db.AppendLong(writeThrough & kWriteThroughBit);
  if (ok && command == wire::CMD_DB_OPEN) ok = db.AppendLong(mode);
  ok = ok && db.AppendString(db.Path) && remote::AppendDefinition(&db, db, db.ClientId);
  db.EndMessage(command);
  if (!ok || !db.Send()) {
    db.Disconnect();
    return DB_WRITE_ERROR;
  }
  int32_t status = DB_NO_RESULT;
  int32_t handle = -1;
  if (!db.ReceiveLong(&status) || !db.ReceiveLong(&handle)) {
    db.Disconnect();
    return DB_READ_ERROR;
  }
  db.ServerHandle = handle;
  // The log is always a local file; Close released it but kept its settings.
  if (status == DB_OK && db.LogActive) db.SetChangeLog(db.LogPath, db.LogKeyField, 1);
  return status;
}

int32_t RemoteDatabaseBackend::Close(TztDatabase& db) const {
  // An open that never got its connection has nothing to tell the server.
  if (!db.Connected) return DB_OK;
  int32_t result = DB_NO_RESULT;
  db.BeginMessage();
  db.EndMessage(wire::CMD_DB_CLOSE);
  if (!db.Send()) return DB_WRITE_ERROR;
  int32_t status = 0;
  if (db.ReceiveLong(&status)) {
    result = status;
    db.Disconnect();
  }
  return result;
}

bool RemoteDatabaseBackend::Exchange(TztDatabase& db, int32_t command,
                                     const std::function<bool()>& payload, bool recordState,
                                     int32_t* status) {
  db.BeginMessage();
  bool ok = !payload || payload();
  db.EndMessage(command);
  if (!ok || !db.Send()) {
    *status = DB_WRITE_ERROR;
    return false;
  }
  if (!db.ReceiveLong(status)) {
    *status = DB_READ_ERROR;
    return false;
  }
  if (recordState && remote::ReceiveRecordState(&db) != DB_OK) {
    *status = DB_READ_ERROR;
    return false;
  }
  return true;
}

int32_t RemoteDatabaseBackend::ClearRecord(TztDatabase& db) const {
  if (db.RecordBuffer) {
    std::memset(db.RecordBuffer.get(), 0, static_cast<size_t>(db.RecordSize));
    db.FieldsFromBuffer();
  }
  int32_t status = DB_NO_RESULT;
  Exchange(db, wire::CMD_DB_CLEAR, nullptr, true, &status);
  return status;
}

int32_t RemoteDatabaseBackend::GetRecord(TztDatabase& db, int32_t index, int32_t command,
                                         int32_t flags) const {
  auto payload = [&] {
    return db.AppendLong(index) && db.AppendLong(command) && db.AppendLong(flags) &&
           remote::AppendRecordValues(&db, db);
  };
  int32_t status = DB_NO_RESULT;
  for (int32_t attempt = 0; attempt < kGetAttempts; ++attempt) {
    if (Exchange(db, wire::CMD_DB_GET, payload, true, &status)) break;
  }
  return status;
}

int32_t RemoteDatabaseBackend::Write(TztDatabase& db, int32_t command) {
  int32_t status = DB_NO_RESULT;
  Exchange(db, command, [&] { return remote::AppendRecordValues(&db, db); }, true, &status);
  return db.LastStatus = status;
}

int32_t RemoteDatabaseBackend::DeleteRecord(TztDatabase& db) const {
  int32_t status = DB_NO_RESULT;
  Exchange(db, wire::CMD_DB_DELETE, [&] { return db.AppendLong(db.CurrentRecord); }, true,
           &status);
  return db.LastStatus = status;
}

int32_t RemoteDatabaseBackend::SetCurrentRecord(TztDatabase& db, int32_t record) const {
  int32_t status = DB_NO_RESULT;
  if (Exchange(db, wire::CMD_DB_SET_RECORD, [&] { return db.AppendLong(record); }, false,
               &status)) {
    db.CurrentRecord = record;
  }
  return status;
}

int32_t RemoteDatabaseBackend::Count(TztDatabase& db, int32_t command) {
  int32_t count = 0;
  return Exchange(db, command, nullptr, false, &count) ? count : 0;
}

int32_t RemoteDatabaseBackend::BindList(TztDatabase& db, TztDatabase* parent,
                                        int32_t listOptions, int32_t listOrderField,
                                        int32_t parentField) const {
  if (parent == nullptr) return DB_NOT_A_FIELD;
  auto payload = [&] {
    return db.AppendLong(parent->ServerHandle) && db.AppendLong(listOptions) &&
           db.AppendLong(listOrderField) && db.AppendLong(parentField);
  };
  int32_t status = DB_NO_RESULT;
  if (!Exchange(db, wire::CMD_DB_BIND_PARENT, payload, false, &status)) return status;
  // A binding the server refused is not recorded here either: the two ends
  // would otherwise disagree about the list, and an index the server turned
  // down may lie outside the parent's catalogue.
  if (status == DB_OK && parentField >= 0 && parentField < parent->FieldCount &&
      parent->Fields[parentField]->Kind == KIND_LIST) {
    db.RecordBinding(parent, listOptions, listOrderField, parentField);
  }
  return status;
}

std::unique_ptr<TztdbStore> RemoteDatabaseBackend::SavePosition(TztDatabase& db) const {
  int32_t id = 0;
  if (!Exchange(db, wire::CMD_DB_STORE_SAVE, [&] { return remote::AppendRecordValues(&db, db); },
                false, &id) ||
      id == 0) {
    return nullptr;
  }
  auto store = std::unique_ptr<TztdbStore>(new (std::nothrow) TztdbStore);
  if (!store) {
    // The server keeps the position until it hears that nobody wants it.
    TztdbStore orphan;
    orphan.SetRemoteId(id);
    ReleasePosition(db, orphan);
    return nullptr;
  }
  store->SetRemoteId(id);
  return store;
}

int32_t RemoteDatabaseBackend::RestorePosition(TztDatabase& db, TztdbStore& store) const {
  int32_t status = DB_NO_RESULT;
  Exchange(db, wire::CMD_DB_STORE_RESTORE, [&] { return db.AppendLong(store.RemoteId()); }, true,
           &status);
  return status;
}

void RemoteDatabaseBackend::ReleasePosition(TztDatabase& db, TztdbStore& store) const {
  int32_t ignored = 0;
  Exchange(db, wire::CMD_DB_STORE_RELEASE, [&] { return db.AppendLong(store.RemoteId()); }, false,
           &ignored);
}

}  // namespace zt
