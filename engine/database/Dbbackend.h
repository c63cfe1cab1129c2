// DatabaseBackend: where a database object's operations run. Open and Create
// choose one from the resolved name, once: a "ztdb://" name selects the
// remote backend (database/Dbremote.h), which sends every operation to dbsrv
// over the object's own connection; any other name selects the local
// backend, which works on the object's own files. The public operations of
// TztDatabase that differ between the two forward to the chosen backend and
// never ask again which one it is. A closed or never opened object uses the
// local backend.
//
// Ownership: backends hold no state of their own; everything they work on
// is the database object's (its files, buffers and connection), which each
// call names. The two backends are process-wide constants.
// Thread safety: as the database object, one thread at a time per object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zt {

class TztDatabase;
class TztdbStore;

class DatabaseBackend {
 public:
  virtual ~DatabaseBackend() = default;

  // True for the backend that sends the operations to dbsrv.
  virtual bool IsRemote() const = 0;

  // Open and Create after the object has set Name and Path.
  virtual int32_t Open(TztDatabase& db, int32_t writeThrough, int32_t mode) const = 0;
  virtual int32_t Create(TztDatabase& db, int32_t writeThrough) const = 0;
  // Releases the data files or ends the connection; the object's common
  // part of Close (children, log, buffers) follows.
  virtual int32_t Close(TztDatabase& db) const = 0;
  virtual int32_t BindList(TztDatabase& db, TztDatabase* parent, int32_t listOptions,
                           int32_t listOrderField, int32_t parentField) const = 0;
  virtual int32_t RecordCount(TztDatabase& db) const = 0;
  virtual int32_t LiveRecordCount(TztDatabase& db) const = 0;

  virtual int32_t ClearRecord(TztDatabase& db) const = 0;
  virtual int32_t GetRecord(TztDatabase& db, int32_t index, int32_t command,
                            int32_t flags) const = 0;
  virtual int32_t AddRecord(TztDatabase& db) const = 0;
  virtual int32_t UpdateRecord(TztDatabase& db) const = 0;
  virtual int32_t SetCurrentRecord(TztDatabase& db, int32_t record) const = 0;
  virtual int32_t DeleteRecord(TztDatabase& db) const = 0;
  virtual int32_t ReleaseSlot(TztDatabase& db, int32_t record) const = 0;

  virtual std::unique_ptr<TztdbStore> SavePosition(TztDatabase& db) const = 0;
  virtual int32_t RestorePosition(TztDatabase& db, TztdbStore& store) const = 0;
  virtual void ReleasePosition(TztDatabase& db, TztdbStore& store) const = 0;
};

// The backend for the data files on this machine.
const DatabaseBackend& LocalBackend();
// The backend that serves resolvedPath: remote for a "ztdb://" address.
const DatabaseBackend& BackendFor(const std::string& resolvedPath);

}  // namespace zt
