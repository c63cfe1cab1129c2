// The rebuild driver: one key rebuilt behind a backup of its key file; and
// the delete-list rebuild.
#include "rebuild/Rebuild.h"

#include <cctype>
#include <memory>
#include <new>

#include "core/Database.h"
#include "core/Dbpath.h"
#include "core/Dbtypes.h"
#include "database/Dbjournal.h"
#include "rebuild/Rebuildbulk.h"
#include "rebuild/Rebuildreport.h"

namespace zt {

namespace {

using rebuild::Retry;

// The files of one key rebuild and whether the previous key file was moved
// aside (it was not when there was none).
struct KeyFiles {
  std::string key;
  std::string backup;
  bool movedAside = false;
};

bool KeyFileMissing(const std::string& name) {
  Tztdb probe;
  return probe.Open(name, OPEN_READ_ONLY) == DB_FILE_NOT_FOUND;
}

// Moves the key file aside, and makes the move reach the disk before the
// new key file is created under its name. -5 when the key file exists but
// cannot be moved: the stage's create would truncate the only copy of the
// index; the sync's code when the move cannot be made to reach the disk
// (the key file is then moved back).
int32_t MoveAside(Tztdb* files, TztDatabaseField* field, KeyFiles* names) {
  field->KeyFile->Close();
  if (files->Rename(names->key, names->backup) != DB_OK) {
    return KeyFileMissing(names->key) ? DB_OK : DB_CANT_OPEN;
  }
  const int32_t synced = SyncDatabaseFolder(names->key);
  if (synced != DB_OK) {
    Retry([&] { return files->Rename(names->backup, names->key); });
    return synced;
  }
  names->movedAside = true;
  return DB_OK;
}

// The journal of a key rebuild, once the writers are kept out: a leftover
// backup goes first (and its removal reaches the disk), so that the backup
// the journal names can only be this rebuild's; the key file reaches the
// disk before the journal identifies it. -5 when another process's journal
// is there (the next open undoes it).
int32_t BeginKeyJournal(TztDatabase* db, TztDatabaseField* field, const KeyFiles& names,
                        RebuildGuard* guard) {
  if (JournalPending(db->Path)) {
    rebuild::Error(db, ERROR_REBUILD_BUSY);
    return DB_CANT_OPEN;
  }
  int32_t result = RemoveLeftoverBackup(db->Path);
  if (result != DB_OK) return result;
  const bool hasFile = !KeyFileMissing(names.key);
  if (hasFile && field->KeyFile->IsOpen()) {
    result = Retry([&] { return field->KeyFile->Flush(); });
    if (result != DB_OK) return result;
  }
  return guard->BeginKey(names.key, hasFile ? names.backup : "");
}

}  // namespace

int32_t BuildKeyFile(TztDatabase* db, TztDatabaseField* field, const std::string& key,
                     const RebuildOptions& options) {
  if (field->KeyFile->Create(key) != DB_OK) {
    rebuild::FailStage(db);
    return DB_CANT_OPEN;
  }
  const bool bulk = options.method == RebuildMethod::kBulk;
  if (KeyKind(field->Kind) == KIND_HASH) {
    return bulk ? BulkBuildHashKey(db, field, options.memoryBudget) : BuildHashKey(db, field);
  }
  if (bulk) return BulkBuildTree(db, field, options.memoryBudget);
  uint32_t nodeCount = 0;
  const int32_t result = CreateTree(db, field, &nodeCount);
  if (rebuild::Active(db)) ReorganiseTree(db, field, nodeCount);
  return result;
}

void RemoveTreeWorkFiles(const std::string& key) {
  Tztdb files;
  files.Delete(key + TREE_NODE_ORDER_EXTENSION);
  files.Delete(key + TREE_OUTPUT_EXTENSION);
}

namespace {

// After the database is closed: the journal goes once the new key file is
// on the disk (the commit), then the backup; or the backup comes back and
// then the journal goes. The code of the restore when it fails; the backup
// and the journal then stay, and the next open puts the backup back.
int32_t Finish(TztDatabase* db, Tztdb* files, const KeyFiles& names, int32_t result,
               RebuildGuard* guard) {
  if (rebuild::Active(db)) {
    const int32_t committed = guard->Commit();
    if (committed != DB_OK) return committed;
    if (names.movedAside) Retry([&] { return files->Delete(names.backup); });
    return result;
  }
  if (!names.movedAside) {
    files->Delete(names.key);
    guard->Commit();
    return DB_ABORTED;
  }
  const int32_t restored = Retry([&] {
    files->Delete(names.key);  // the partial index, if it is there
    return files->Rename(names.backup, names.key);
  });
  if (restored != DB_OK) return restored;
  guard->Commit();
  return DB_ABORTED;
}

// Everything after the open: the writers kept out, the journal written, the
// key file aside, the stage, the close, and the backup thrown away or put
// back. The database is closed on return.
int32_t RebuildOpened(TztDatabase* db, TztDatabaseField* field, Tztdb* files,
                      const RebuildOptions& options) {
  KeyFiles names{db->KeyFileName(field), db->Path + REBUILD_BACKUP_EXTENSION};
  RebuildGuard guard;
  int32_t result = DB_NOT_OPEN;
  if (field->KeyFile && db->RecordFile) {
    result = guard.Lock(db->Path, db->RecordFile->Name());
    if (result != DB_OK) rebuild::Error(db, ERROR_REBUILD_BUSY);
  }
  bool journal = false;
  if (result == DB_OK) {
    result = BeginKeyJournal(db, field, names, &guard);
    journal = result == DB_OK;
  }
  if (result == DB_OK) result = MoveAside(files, field, &names);
  if (result != DB_OK) {
    db->Close();
    if (journal) guard.Commit();  // nothing was changed
    return result;
  }
  result = BuildKeyFile(db, field, names.key, options);
  // The new index reaches the disk before the old one is given up.
  if (rebuild::Active(db) && Retry([&] { return field->KeyFile->Flush(); }) != DB_OK) {
    rebuild::FailStage(db);
  }
  db->Close();
  if (KeyKind(field->Kind) == KIND_TREE) RemoveTreeWorkFiles(names.key);
  return Finish(db, files, names, result, &guard);
}

// A list key moves no file: its stage keeps and puts back its own copy.
// A catalogue that does not fit the list is refused before any file is
// touched.
int32_t RebuildOpenedList(TztDatabase* db, TztDatabaseField* field, Tztdb* files,
                          int32_t listOptions, int32_t listOrderField) {
  int32_t result = CheckListKey(db, field, listOptions, listOrderField);
  if (result != DB_OK) {
    db->Close();
    return result;
  }
  result = RebuildListKey(db, field, listOptions, listOrderField);
  db->Close();
  if (!rebuild::Active(db) && result == DB_OK) result = DB_ABORTED;
  return result;
}

}  // namespace

int32_t RebuildKey(TztDatabase* db, std::string path, int32_t fieldIndex,
                   int32_t listOptions, int32_t listOrderField, const RebuildOptions& options) {
  if (db == nullptr || fieldIndex < 0 || fieldIndex >= db->FieldCount) {
    return DB_NOT_A_FIELD;
  }
  TztDatabaseField* field = db->Fields[fieldIndex].get();
  const uint32_t kind = KeyKind(field->Kind);
  if (kind != KIND_TREE && kind != KIND_HASH && kind != KIND_LIST) return DB_NOT_KEY_FIELD;
  db->FullFile.clear();
  const int32_t opened = db->Open(path, 0, 0);
  if (opened != DB_OK) {
    // -4: another rebuild of this database runs now.
    if (opened == DB_RECORD_LOCKED) rebuild::Error(db, ERROR_REBUILD_BUSY);
    db->Close();
    return DB_CANT_OPEN;
  }
  // A rebuild moves key files aside, which only the server's own side can
  // do while the server holds them open.
  if (db->IsRemote()) {
    db->Close();
    return DB_NOT_SUPPORTED;
  }
  db->RebuildActive = true;
  std::unique_ptr<Tztdb> files(new (std::nothrow) Tztdb);
  int32_t result = DB_NO_MEMORY;
  if (files && kind == KIND_LIST) {
    result = RebuildOpenedList(db, field, files.get(), listOptions, listOrderField);
  } else if (files) {
    result = RebuildOpened(db, field, files.get(), options);
  } else {
    db->Close();
  }
  db->RebuildActive = false;
  return result;
}

void AbortRebuild(TztDatabase* db) {
  if (db != nullptr) db->RebuildActive = false;
}

void RebuildDeleteList(TztDatabase* db, std::string path, const RebuildOptions& options) {
  // Writers stay out while the list is written anew. A database without a
  // record file (or a list database, which has none of this name) has no
  // writers to keep out.
  RebuildGuard guard;
  const std::string resolved = ResolvePath(path);
  if (db != nullptr && !IsRemoteAddress(resolved)) {
    const int32_t locked = guard.Lock(resolved, resolved + RECORD_FILE_EXTENSION);
    if (locked != DB_OK && locked != DB_FILE_NOT_FOUND) {
      rebuild::Error(db, ERROR_REBUILD_BUSY);
      return;
    }
  }
  if (options.method == RebuildMethod::kBulk && db != nullptr) {
    BulkRebuildDeleteList(db, std::move(path));
    return;
  }
  // An open object belongs to its user; a list database has no delete list.
  if (db == nullptr || db->IsOpen || db->FieldCount < 1 ||
      db->Fields[0]->Type == TYPE_LINK) {
    return;
  }
  if (db->Open(path, 0, 0) != DB_OK || db->IsRemote()) {
    db->Close();
    return;
  }
  rebuild::Stage(db, STAGE_DELETE_LIST);
  Tztdb* list = db->DeleteListFile.get();
  // When the list cannot be cut it stays as it was rather than mixing new
  // entries into old ones.
  const bool rewrite = list != nullptr && list->SetSize(0) == DB_OK;
  const int32_t count = db->RecordCount();
  const uint32_t n = count < 0 ? 0 : static_cast<uint32_t>(count);
  rebuild::Range(db, n);
  for (uint32_t r = 1; r <= n; ++r) {
    db->SetCurrentRecord(static_cast<int32_t>(r));
    const int32_t status = db->GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, GET_READ_LOCKED);
    // A short write is cut off again, so that the list stays whole entries.
    if (status == DB_RECORD_DELETED && rewrite) PushDeleteEntry(list, r, false);
    rebuild::Position(db, r);
  }
  db->Close();
  rebuild::Position(db, n);
}

bool ParseMemorySize(const std::string& text, uint64_t* bytes) {
  constexpr uint64_t kLargest = uint64_t{1} << 48;
  size_t i = 0;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > kLargest) return false;
  }
  if (i == 0) return false;
  std::string unit;
  for (; i < text.size(); ++i) unit += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  int shift = 0;
  if (!unit.empty() && unit[0] != 'B') {
    const size_t at = std::string("KMG").find(unit[0]);
    if (at == std::string::npos) return false;
    shift = 10 * static_cast<int>(at + 1);
    unit.erase(0, 1);
  }
  if (unit != "" && unit != "B" && !(shift > 0 && unit == "IB")) return false;
  if (value == 0 || value > (kLargest >> shift)) return false;
  *bytes = value << shift;
  return true;
}

}  // namespace zt
