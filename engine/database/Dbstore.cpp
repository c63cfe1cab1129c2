/*
 * Copies a database's place into memory of its own and writes it back on request: the current
 * record, the list position, both record buffers and each field's cursor with its node buffers.
 * SavePositionLocal brackets Capture, and RestorePositionLocal brackets Apply, with a transfer
 * between the fields and RecordBuffer, because the store copies that buffer but no field's Value.
 * Neither direction touches the files.
 */
#include "database/Dbstore.h"

#include <cstring>
#include <new>

#include "core/Database.h"

namespace zt {

namespace {

// The cursor members of a field; Value, names, the key file and the list
// child stay with the field itself.
void CopyCursor(const TztDatabaseField& from, TztDatabaseField* to) {
  // Serves both directions, field to copy in Capture and copy to field in Apply, so a member
  // listed here is saved and restored alike.
  to->Kind = from.Kind;
  to->Type = from.Type;
  to->Count = from.Count;
  to->KeySize = from.KeySize;
  to->ListOrderField = from.ListOrderField;
  to->Position = from.Position;
  to->CurrentNode = from.CurrentNode;
  to->ChainSteps = from.ChainSteps;
  to->HeaderSize = from.HeaderSize;
  to->BucketCount = from.BucketCount;
  to->RecordOffset = from.RecordOffset;
  to->ListOptions = from.ListOptions;
  to->CursorState = from.CursorState;
  to->BufferSize = from.BufferSize;
}

// A null source or a size of 0 still gives a zeroed block of at least one byte, so false means
// only that the allocation failed.
bool CopyBytes(const uint8_t* from, int32_t size, std::unique_ptr<uint8_t[]>* to) {
  to->reset(new (std::nothrow) uint8_t[size > 0 ? size : 1]());
  if (!*to) return false;
  if (from != nullptr && size > 0) std::memcpy(to->get(), from, static_cast<size_t>(size));
  return true;
}

}  // namespace

bool TztdbStore::Capture(TztDatabase* db) {
  db_ = db;
  record_ = db->CurrentRecord;
  list_entry_ = db->ListEntry;
  list_ordinal_ = db->ListOrdinal;
  if (!CopyBytes(db->RecordBuffer.get(), db->RecordSize, &record_copy_) ||
      !CopyBytes(db->SavedRecord.get(), db->RecordSize, &saved_copy_)) {
    return false;
  }
  fields_.reset(new (std::nothrow) std::unique_ptr<TztDatabaseField>[db->FieldCount]);
  if (!fields_) return false;
  field_count_ = db->FieldCount;
  for (int32_t i = 0; i < db->FieldCount; ++i) {
    const TztDatabaseField& field = *db->Fields[i];
    auto copy = std::unique_ptr<TztDatabaseField>(new (std::nothrow) TztDatabaseField);
    if (!copy) return false;
    CopyCursor(field, copy.get());
    // With a BufferSize of 0 the copy's two buffers stay null; otherwise both exist, zeroed where
    // the field had none.
    if (field.BufferSize != 0 &&
        (!CopyBytes(field.NodeBuffer.get(), field.BufferSize, &copy->NodeBuffer) ||
         !CopyBytes(field.SaveBuffer.get(), field.BufferSize, &copy->SaveBuffer))) {
      return false;
    }
    fields_[i] = std::move(copy);
  }
  return true;
}

void TztdbStore::Apply() {
  TztDatabase* db = db_;
  db->CurrentRecord = record_;
  db->ListEntry = list_entry_;
  db->ListOrdinal = list_ordinal_;
  size_t size = static_cast<size_t>(db->RecordSize);
  if (db->RecordBuffer && size > 0) std::memcpy(db->RecordBuffer.get(), record_copy_.get(), size);
  if (db->SavedRecord && size > 0) std::memcpy(db->SavedRecord.get(), saved_copy_.get(), size);
  for (int32_t i = 0; i < field_count_ && i < db->FieldCount; ++i) {
    const TztDatabaseField& copy = *fields_[i];
    TztDatabaseField* field = db->Fields[i].get();
    CopyCursor(copy, field);
    // The length comes from the copy, whose buffers were allocated with exactly that size.
    size_t n = static_cast<size_t>(copy.BufferSize);
    if (n != 0 && field->NodeBuffer && field->SaveBuffer) {
      std::memcpy(field->NodeBuffer.get(), copy.NodeBuffer.get(), n);
      std::memcpy(field->SaveBuffer.get(), copy.SaveBuffer.get(), n);
    }
  }
}

std::unique_ptr<TztdbStore> TztDatabase::SavePositionLocal() {
  auto store = std::unique_ptr<TztdbStore>(new (std::nothrow) TztdbStore);
  if (!store) return nullptr;
  if (RecordBuffer) FieldsToBuffer();
  // On failure the unique_ptr frees whatever was copied so far, and the caller sees only null.
  if (!store->Capture(this)) return nullptr;
  return store;
}

// The store is only read, so the same one can be restored again.
int32_t TztDatabase::RestorePositionLocal(TztdbStore& store) {
  store.Apply();
  if (RecordBuffer) FieldsFromBuffer();
  return DB_OK;
}

}  // namespace zt
