// The local backend, the choice between it and the remote one, and the
// public operations of the database object that forward to the choice.
#include "database/Dbbackend.h"

#include "core/Database.h"
#include "core/Db.h"
#include "database/Dbremote.h"
#include "database/Dbstore.h"
#include "keys/Dbhash.h"
#include "keys/Dbtree.h"

namespace zt {

// The object's own local forms (Dbopen.cpp, Dbrecord.cpp, Dbstore.cpp).
class LocalDatabaseBackend final : public DatabaseBackend {
 public:
  bool IsRemote() const override { return false; }

  int32_t Open(TztDatabase& db, int32_t writeThrough, int32_t mode) const override {
    return db.OpenLocal(writeThrough, mode);
  }
  int32_t Create(TztDatabase& db, int32_t writeThrough) const override {
    return db.CreateLocal(writeThrough);
  }
  int32_t Close(TztDatabase& db) const override { return db.CloseLocal(); }
  int32_t BindList(TztDatabase& db, TztDatabase* parent, int32_t listOptions,
                   int32_t listOrderField, int32_t parentField) const override {
    return db.BindListLocal(parent, listOptions, listOrderField, parentField);
  }
  int32_t RecordCount(TztDatabase& db) const override { return db.RecordCountLocal(); }
  int32_t LiveRecordCount(TztDatabase& db) const override { return db.LiveRecordCountLocal(); }

  int32_t ClearRecord(TztDatabase& db) const override { return db.ClearRecordLocal(); }
  int32_t GetRecord(TztDatabase& db, int32_t index, int32_t command,
                    int32_t flags) const override {
    return db.GetRecordLocal(index, command, flags);
  }
  int32_t AddRecord(TztDatabase& db) const override { return db.AddRecordLocal(); }
  int32_t UpdateRecord(TztDatabase& db) const override { return db.UpdateRecordLocal(); }
  int32_t SetCurrentRecord(TztDatabase& db, int32_t record) const override {
    return db.SetCurrentRecordLocal(record);
  }

  int32_t DeleteRecord(TztDatabase& db) const override { return db.DeleteRecordLocal(); }
  int32_t ReleaseSlot(TztDatabase& db, int32_t record) const override {
    return db.ReleaseSlotLocal(record);
  }

  std::unique_ptr<TztdbStore> SavePosition(TztDatabase& db) const override {
    return db.SavePositionLocal();
  }
  // The store is only borrowed; the public RestorePosition owns it and destroys it once this
  // returns.
  int32_t RestorePosition(TztDatabase& db, TztdbStore& store) const override {
    return db.RestorePositionLocal(store);
  }
  // A local store holds copies only; dropping it is all there is to do.
  void ReleasePosition(TztDatabase&, TztdbStore&) const override {}
};

// The function-local static is built on the first call, so a database object constructed during
// static initialisation still gets a finished backend. It holds no state, so all objects can share
// it.
const DatabaseBackend& LocalBackend() {
  static const LocalDatabaseBackend backend;
  return backend;
}

// Expects the resolved name, since the choice rests on that text alone. Either result is a
// process-long static, so a pointer kept to it does not dangle.
const DatabaseBackend& BackendFor(const std::string& resolvedPath) {
  return IsRemoteAddress(resolvedPath) ? RemoteBackend() : LocalBackend();
}

// ---- The database object's side ---------------------------------------------

TztDatabase::TztDatabase() : backend_(&LocalBackend()) {}

// The constructor sets backend_ to the local backend, so this answers false, without a null check,
// before any open.
bool TztDatabase::IsRemote() const { return backend_->IsRemote(); }

int32_t TztDatabase::BindList(TztDatabase* parent, int32_t listOptions, int32_t listOrderField,
                              int32_t parentField) {
  return backend_->BindList(*this, parent, listOptions, listOrderField, parentField);
}

// Zero does not prove an empty file: the remote backend also answers 0 when its exchange with the
// server fails.
int32_t TztDatabase::RecordCount() { return backend_->RecordCount(*this); }

int32_t TztDatabase::LiveRecordCount() { return backend_->LiveRecordCount(*this); }

int32_t TztDatabase::ClearRecord() { return backend_->ClearRecord(*this); }

// The remote backend tries up to three times, but only while the exchange itself fails; an error
// status the server did send is final.
int32_t TztDatabase::GetRecord(int32_t index, int32_t command, int32_t flags) {
  return backend_->GetRecord(*this, index, command, flags);
}

int32_t TztDatabase::AddRecord() { return backend_->AddRecord(*this); }

int32_t TztDatabase::UpdateRecord() { return backend_->UpdateRecord(*this); }

int32_t TztDatabase::SetCurrentRecord(int32_t record) {
  return backend_->SetCurrentRecord(*this, record);
}


// Takes no record number: the remote backend sends CurrentRecord, so the right record must be
// current before the call.
int32_t TztDatabase::DeleteRecord() { return backend_->DeleteRecord(*this); }

// Works for local objects only; a remote one answers DB_NOT_SUPPORTED.
int32_t TztDatabase::ReleaseSlot(int32_t record) { return backend_->ReleaseSlot(*this, record); }

// Can return null, remotely when the exchange fails, the server gives id 0 or memory runs out. A
// remote store holds just the server's id, so it means something only to the connection that
// issued it.
std::unique_ptr<TztdbStore> TztDatabase::SavePosition() { return backend_->SavePosition(*this); }

// Taking the pointer by value uses the store up: it is destroyed on return even when the restore
// fails, so a second try needs a new SavePosition.
int32_t TztDatabase::RestorePosition(std::unique_ptr<TztdbStore> store) {
  // Catches the null of a failed SavePosition before it is dereferenced below.
  if (!store) return DB_UNKNOWN_COMMAND;
  return backend_->RestorePosition(*this, *store);
}

void TztDatabase::ReleasePosition(std::unique_ptr<TztdbStore> store) {
  // The backend runs while the store still exists, because the remote one reads the id from it to
  // tell the server; null is ignored.
  if (store) backend_->ReleasePosition(*this, *store);
}

}  // namespace zt
