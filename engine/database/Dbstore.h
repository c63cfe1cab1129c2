// The field store: a copy of a database's whole position (current record,
// record buffers, list position and every field's key cursor), taken before
// a search so that a failed search can put the caller's place back.
//
// Ownership: a store owns its copies; it points to its database without
// owning it. The catalogue must not change while a store exists.
// Thread safety: used by the thread that uses its database.
#pragma once

#include <cstdint>
#include <memory>

#include "core/Databasefield.h"

namespace zt {

class TztDatabase;

class TztdbStore {
 public:
  TztdbStore() = default;
  TztdbStore(const TztdbStore&) = delete;
  TztdbStore& operator=(const TztdbStore&) = delete;

  // Copies the position of db. False when an allocation failed; the store is
  // then incomplete and fit only for destruction.
  bool Capture(TztDatabase* db);
  // Writes the stored position back into its database.
  // REQUIRES: a successful Capture.
  void Apply();

  // A position kept by a dbsrv server for a remote database: the store then
  // holds only the server's store id (never 0).
  int32_t RemoteId() const { return remote_id_; }
  void SetRemoteId(int32_t id) { remote_id_ = id; }

 private:
  int32_t remote_id_ = 0;
  int32_t record_ = 0;
  int32_t list_entry_ = 0;
  int32_t list_ordinal_ = 0;
  std::unique_ptr<uint8_t[]> record_copy_;
  std::unique_ptr<uint8_t[]> saved_copy_;
  TztDatabase* db_ = nullptr;
  std::unique_ptr<std::unique_ptr<TztDatabaseField>[]> fields_;
  int32_t field_count_ = 0;
};

}  // namespace zt
