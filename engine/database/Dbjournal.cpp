#include "database/Dbjournal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <new>
#include <vector>

#include "base/Endian.h"
#include "core/Database.h"
#include "core/Dbmain.h"
#include "core/Dbpath.h"
#include "core/Dbtypes.h"
#include "core/Dbwait.h"
#include "keys/Dblist.h"
#include "platform/Platform.h"

namespace zt {

namespace {

constexpr char kJournalHead[] = "ztdb rebuild journal";
constexpr char kNewSuffix[] = ".new";
constexpr char kNoFile[] = "-";
// A journal is short lines, two for each key of a load at most; anything
// larger is not one.
constexpr int32_t kMaxJournal = 1 << 16;
// How long a rebuild waits for a writer to let go of the writers' lock.
constexpr int32_t kWriterGraceMs = 2000;

constexpr uint32_t kCopyChunk = 1u << 16;
// Copy layout: the child's length and the parent's, then the child's list
// file whole, the bytes of the parent's trailing partial record, and the
// anchor of every parent record from 1 on.
constexpr int32_t kCopyChildLengthAt = 0;
constexpr int32_t kCopyParentLengthAt = 4;
constexpr int32_t kCopyHeader = 8;

using Journal = std::map<std::string, std::string>;


std::string FolderOf(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut == 0 ? 1 : cut);
}

std::string InFolderOf(const std::string& path, const std::string& name) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? name : path.substr(0, cut + 1) + name;
}

std::string FileNameOf(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// A name a journal gives for a file of its own folder: no folder part, no
// drive, nothing that climbs out.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string::npos;
}

// How a journal beside the database at path names the database other: by
// its file name when it shares the folder, else by its full path.
std::string NameFor(const std::string& path, const std::string& other) {
  return FolderOf(other) == FolderOf(path) ? FileNameOf(other) : other;
}

// The database a journal beside the database at path names, and whether it
// lies in the journal's own folder (a full path of that folder, as older
// journals wrote, counts as in it).
std::string NamedPath(const std::string& path, const std::string& named, bool* inFolder) {
  *inFolder = PlainName(named) || FolderOf(named) == FolderOf(path);
  return *inFolder ? InFolderOf(path, FileNameOf(named)) : named;
}

bool Exists(const std::string& name) {
  Tztdb probe;
  return probe.Open(name, OPEN_READ_ONLY) != DB_FILE_NOT_FOUND;
}

int32_t SyncFolderOf(const std::string& path) {
  return platform::CurrentEnv()->SyncFolder(FolderOf(path)) == platform::Error::kNone
             ? DB_OK
             : DB_WRITE_ERROR;
}

int32_t Remove(const std::string& name) {
  if (!Exists(name)) return DB_OK;
  return RetryBounded([&] { return Tztdb().Delete(name); });
}

// Written whole under another name, flushed, and renamed into place, so a
// journal is complete or absent whenever the process ends.
int32_t WriteJournal(const std::string& name, const Journal& entries) {
  std::string text = std::string(kJournalHead) + "\n";
  for (const auto& [word, value] : entries) text += word + " " + value + "\n";
  const std::string work = name + kNewSuffix;
  Remove(work);
  Tztdb file;
  int32_t result = file.Create(work);
  if (result != DB_OK) {
    Remove(work);  // made, but not opened
    return result;
  }
  const int32_t n = static_cast<int32_t>(text.size());
  result = file.WriteAt(text.data(), n, 0) == n ? DB_OK : DB_WRITE_ERROR;
  if (result == DB_OK) result = RetryBounded([&] { return file.Flush(); });
  // An open file can be neither renamed nor removed.
  const int32_t closed = RetryBounded([&] { return file.Close(); });
  if (result == DB_OK) result = closed;
  if (result == DB_OK) result = Remove(name);
  if (result == DB_OK) result = RetryBounded([&] { return Tztdb().Rename(work, name); });
  if (result == DB_OK) result = SyncFolderOf(name);
  if (result != DB_OK) Remove(work);
  return result;
}

// 0 with the journal's entries; -31 when there is none; -40 when the file
// is not a journal; a read code.
int32_t ReadJournal(const std::string& name, Journal* entries) {
  Tztdb file;
  int32_t result = file.Open(name, OPEN_READ_ONLY);
  if (result != DB_OK) return result == DB_FILE_NOT_FOUND ? result : DB_CANT_OPEN;
  const int32_t size = file.Size();
  if (size < 0) return DB_READ_ERROR;
  if (size > kMaxJournal) return DB_FORMAT_MISMATCH;
  std::string text(static_cast<size_t>(size), '\0');
  if (size > 0 && file.ReadAt(text.data(), size, 0) != size) return DB_READ_ERROR;
  size_t at = 0;
  bool head = true;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) return DB_FORMAT_MISMATCH;  // cut short
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (head) {
      if (line != kJournalHead) return DB_FORMAT_MISMATCH;
      head = false;
      continue;
    }
    const size_t space = line.find(' ');
    if (space == std::string::npos || space == 0 || space + 1 >= line.size()) {
      return DB_FORMAT_MISMATCH;
    }
    (*entries)[line.substr(0, space)] = line.substr(space + 1);
  }
  return head ? DB_FORMAT_MISMATCH : DB_OK;
}

// ---- What identifies a key file -------------------------------------------

constexpr uint32_t kIdentifyBlock = 4096;

// FNV-1a over bytes.
uint32_t Checksum(const uint8_t* bytes, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 16777619u;
  return h;
}

std::string Hex(uint32_t v) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

// The length of file name and the checksum of its first block, as the
// journal words "size" and "check" give them.
int32_t Identify(const std::string& name, std::string* size, std::string* check) {
  Tztdb file;
  int32_t result = file.Open(name, OPEN_READ_ONLY);
  if (result != DB_OK) return result == DB_FILE_NOT_FOUND ? result : DB_CANT_OPEN;
  uint64_t length = 0;  // key files may pass 2 GiB
  result = FileLength(&file, &length);
  if (result != DB_OK) return result;
  uint8_t block[kIdentifyBlock];
  const auto n = static_cast<int32_t>(std::min<uint64_t>(length, kIdentifyBlock));
  if (n > 0 && file.ReadAt(block, n, 0) != n) return DB_READ_ERROR;
  *size = std::to_string(length);
  *check = Hex(Checksum(block, static_cast<size_t>(n)));
  return DB_OK;
}

// Whether backup is the file the journal's rebuild moved aside. A journal
// of an older version names no size: its backup is taken as it always was.
bool BackupIsOurs(const std::string& backup, const std::map<std::string, std::string>& journal) {
  const auto size = journal.find("size");
  const auto check = journal.find("check");
  if (size == journal.end() || check == journal.end()) return true;
  std::string haveSize, haveCheck;
  return Identify(backup, &haveSize, &haveCheck) == DB_OK && haveSize == size->second &&
         haveCheck == check->second;
}

// Lengths of files that stay below 4 GiB.
int32_t LengthOf(Tztdb* file, uint32_t* length) {
  uint64_t bytes = 0;
  const int32_t result = FileLength(file, &bytes);
  *length = static_cast<uint32_t>(bytes);
  return result;
}

int32_t ReadExactly(Tztdb* file, void* buffer, uint32_t count, uint32_t at) {
  const int32_t n = static_cast<int32_t>(count);
  return file->ReadAt(buffer, n, static_cast<int32_t>(at)) == n ? DB_OK : DB_READ_ERROR;
}

int32_t WriteExactly(Tztdb* file, const void* buffer, uint32_t count, uint32_t at) {
  const int32_t n = static_cast<int32_t>(count);
  return file->WriteAt(buffer, n, static_cast<int32_t>(at)) == n ? DB_OK : DB_WRITE_ERROR;
}

int32_t CopyBytes(Tztdb* from, uint32_t fromAt, Tztdb* to, uint32_t toAt, uint32_t count) {
  std::vector<uint8_t> chunk;
  try {
    chunk.resize(kCopyChunk);
  } catch (const std::bad_alloc&) {
    return DB_NO_MEMORY;
  }
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(kCopyChunk, count - done);
    int32_t result = ReadExactly(from, chunk.data(), n, fromAt + done);
    if (result == DB_OK) result = WriteExactly(to, chunk.data(), n, toAt + done);
    if (result != DB_OK) return result;
    done += n;
  }
  return DB_OK;
}

// The tail of a partial last record, then the anchors of records 1 on, a
// chunk of records at a time.
int32_t SaveAnchors(Tztdb* copy, uint32_t at, Tztdb* parent, uint32_t r, uint32_t anchorOffset,
                    uint32_t parentLength) {
  const uint32_t slots = parentLength / r;
  const uint32_t tail = parentLength - slots * r;
  int32_t result = CopyBytes(parent, slots * r, copy, at, tail);
  at += tail;
  const uint32_t perChunk = std::max<uint32_t>(1, kCopyChunk / r);
  std::vector<uint8_t> records;
  std::vector<uint8_t> anchors;
  try {
    records.resize(static_cast<size_t>(perChunk) * r);
    anchors.resize(static_cast<size_t>(perChunk) * ANCHOR_BYTES);
  } catch (const std::bad_alloc&) {
    return DB_NO_MEMORY;
  }
  for (uint32_t first = 1; result == DB_OK && first < slots; first += perChunk) {
    const uint32_t n = std::min(perChunk, slots - first);
    result = ReadExactly(parent, records.data(), n * r, first * r);
    for (uint32_t i = 0; result == DB_OK && i < n; ++i) {
      std::memcpy(&anchors[i * ANCHOR_BYTES], &records[i * r + anchorOffset], ANCHOR_BYTES);
    }
    if (result == DB_OK) result = WriteExactly(copy, anchors.data(), n * ANCHOR_BYTES, at);
    at += n * ANCHOR_BYTES;
  }
  return result;
}

int32_t RestoreAnchors(Tztdb* copy, uint32_t at, Tztdb* parent, uint32_t r, uint32_t anchorOffset,
                       uint32_t parentLength) {
  const uint32_t slots = parentLength / r;
  const uint32_t tail = parentLength - slots * r;
  int32_t result = ResizeFile(parent, parentLength);
  if (result == DB_OK) result = CopyBytes(copy, at, parent, slots * r, tail);
  at += tail;
  uint8_t anchor[ANCHOR_BYTES];
  for (uint32_t record = 1; result == DB_OK && record < slots; ++record) {
    result = ReadExactly(copy, anchor, ANCHOR_BYTES, at);
    if (result == DB_OK) result = WriteExactly(parent, anchor, ANCHOR_BYTES, record * r + anchorOffset);
    at += ANCHOR_BYTES;
  }
  return result;
}

// The list field's anchor offset and the parent's record size, from the
// catalogue of the database at path.
int32_t ListLayout(const std::string& path, int32_t fieldIndex, uint32_t* recordSize,
                   uint32_t* anchorOffset) {
  TztDatabase catalogue;
  if (catalogue.OpenCatalogue(path) != DB_OK || fieldIndex < 0 ||
      fieldIndex >= catalogue.FieldCount) {
    return DB_FORMAT_MISMATCH;
  }
  const TztDatabaseField* field = catalogue.Fields[fieldIndex].get();
  if (field->Type != TYPE_LIST || field->KeySize < ANCHOR_BYTES || catalogue.RecordSize <= 0) {
    return DB_FORMAT_MISMATCH;
  }
  *recordSize = static_cast<uint32_t>(catalogue.RecordSize);
  *anchorOffset = static_cast<uint32_t>(field->RecordOffset);
  return DB_OK;
}

// Whether the journal of the database at path names other (its "child"
// or "parent") back: what lets a journal name a database of another folder.
bool NamesBack(const std::string& path, const std::string& word, const std::string& other) {
  Journal journal;
  if (ReadJournal(path + REBUILD_JOURNAL_EXTENSION, &journal) != DB_OK) return false;
  const auto named = journal.find(word);
  bool inFolder = false;
  return named != journal.end() && NamedPath(path, named->second, &inFolder) == other;
}

// Undoes a list rebuild from its parent's journal: the copy goes back into
// both record files, then the journals and the copy go. parentRecords: the
// parent's record file open for writing, or null to open one here. A child
// in another folder is written only when its journal names this parent
// back; otherwise nothing is written and only the parent's journal goes
// (*outside is then set).
int32_t RecoverList(const std::string& parentPath, const Journal& journal, Tztdb* parentRecords,
                    bool* outside) {
  const auto field = journal.find("list");
  const auto copy = journal.find("copy");
  const auto child = journal.find("child");
  if (field == journal.end() || copy == journal.end() || child == journal.end() ||
      !PlainName(copy->second)) {
    return DB_FORMAT_MISMATCH;
  }
  bool inFolder = false;
  const std::string childPath = NamedPath(parentPath, child->second, &inFolder);
  *outside = !inFolder && !NamesBack(childPath, "parent", parentPath);
  if (*outside) {
    const int32_t result = Remove(parentPath + REBUILD_JOURNAL_EXTENSION);
    return result == DB_OK ? SyncFolderOf(parentPath) : result;
  }
  const std::string copyName = InFolderOf(parentPath, copy->second);
  uint32_t recordSize = 0;
  uint32_t anchorOffset = 0;
  int32_t result = DB_OK;
  if (Exists(copyName)) {
    const int32_t index = std::atoi(field->second.c_str());
    result = ListLayout(parentPath, index, &recordSize, &anchorOffset);
    Tztdb ownParent;
    Tztdb* parent = parentRecords;
    if (result == DB_OK && parent == nullptr) {
      result = ownParent.Open(parentPath + RECORD_FILE_EXTENSION);
      parent = &ownParent;
    }
    Tztdb childRecords;
    if (result == DB_OK) result = childRecords.Open(childPath + LIST_RECORD_FILE_EXTENSION);
    if (result == DB_OK) {
      result = RestoreListCopy(copyName, parent, recordSize, anchorOffset, &childRecords);
    }
  }
  if (result == DB_OK) result = Remove(childPath + REBUILD_JOURNAL_EXTENSION);
  if (result == DB_OK) result = Remove(parentPath + REBUILD_JOURNAL_EXTENSION);
  if (result == DB_OK) Remove(copyName);
  if (result == DB_OK) result = SyncFolderOf(parentPath);
  if (result == DB_OK && !inFolder) result = SyncFolderOf(childPath);
  return result;
}

constexpr char kListUndone[] = "An unfinished list rebuild was undone: the previous lists are back";

std::string OutsideNote(const std::string& other) {
  return "An unfinished list rebuild named " + other +
         ", outside this folder, which was left alone: run ztdb rebuild --faulty on the parent";
}

// A list child's journal: the parent's journal decides.
int32_t RecoverChild(const std::string& childPath, const Journal& journal, std::string* note) {
  const auto named = journal.find("parent");
  if (named == journal.end()) return DB_FORMAT_MISMATCH;
  bool inFolder = false;
  const std::string parentPath = NamedPath(childPath, named->second, &inFolder);
  const std::string own = childPath + REBUILD_JOURNAL_EXTENSION;
  if (!inFolder && !NamesBack(parentPath, "child", childPath)) {
    // The parent's rebuild committed, or this folder was copied or moved
    // away from it: nothing of the parent's is this journal's to write.
    const int32_t result = Remove(own);
    if (result == DB_OK && Exists(parentPath + REBUILD_JOURNAL_EXTENSION)) *note = OutsideNote(parentPath);
    return result == DB_OK ? SyncFolderOf(childPath) : result;
  }
  Journal parentJournal;
  const int32_t read = ReadJournal(parentPath + REBUILD_JOURNAL_EXTENSION, &parentJournal);
  if (read == DB_FILE_NOT_FOUND) {
    const int32_t result = Remove(own);  // the parent's rebuild committed
    return result == DB_OK ? SyncFolderOf(childPath) : result;
  }
  if (read != DB_OK) return read;
  bool outside = false;
  const int32_t result = RecoverList(parentPath, parentJournal, nullptr, &outside);
  if (result == DB_OK) *note = kListUndone;
  return result;
}

// Undoes a key rebuild: the backup comes back over whatever the rebuild
// left, or, when the key had no file before, that file goes.
int32_t RecoverKey(const std::string& path, const Journal& journal, std::string* note) {
  const auto key = journal.find("key");
  const auto backup = journal.find("backup");
  if (key == journal.end() || backup == journal.end()) return DB_FORMAT_MISMATCH;
  // Only files of the journal's own folder are ever touched.
  if (!PlainName(key->second) || (backup->second != kNoFile && !PlainName(backup->second))) {
    return DB_FORMAT_MISMATCH;
  }
  const std::string keyName = InFolderOf(path, key->second);
  int32_t result = DB_OK;
  if (backup->second == kNoFile) {
    result = Remove(keyName);
    *note = "An unfinished rebuild of " + key->second + " was undone: its partial key file was removed";
  } else if (const std::string backupName = InFolderOf(path, backup->second);
             Exists(backupName) && !BackupIsOurs(backupName, journal)) {
    // Another key's backup that a killed rebuild left: the rebuild of this
    // key ended before it moved its key file aside.
    result = Remove(backupName);
    *note = "An unfinished rebuild of " + key->second + " was undone: the key file was not changed";
  } else if (Exists(backupName)) {
    result = Remove(keyName);
    if (result == DB_OK) result = RetryBounded([&] { return Tztdb().Rename(backupName, keyName); });
    *note = "An unfinished rebuild of " + key->second + " was undone: the previous key file is back";
  } else {
    // The rebuild ended before it moved the key file aside.
    *note = "An unfinished rebuild of " + key->second + " was undone: the key file was not changed";
  }
  if (result == DB_OK) result = SyncFolderOf(path);
  if (result == DB_OK) result = Remove(path + REBUILD_JOURNAL_EXTENSION);
  if (result == DB_OK) result = SyncFolderOf(path);
  return result;
}

// ---- Load ----------------------------------------------------------------------

std::string Numbered(const char* word, size_t i) { return word + std::to_string(i + 1); }

// The record file and the delete list a load recovery writes: the object's
// own handles, unless it opened them read-only (a reader's open recovers
// too).
struct LoadFiles {
  Tztdb* records = nullptr;
  Tztdb* deletes = nullptr;
  Tztdb ownRecords;
  Tztdb ownDeletes;

  int32_t Open(TztDatabase* db) {
    records = db->RecordFile.get();
    deletes = db->DeleteListFile.get();
    const bool readOnly = (db->OpenMode & OPEN_READ_ONLY) != 0;
    int32_t result = DB_OK;
    if (readOnly || records == nullptr) {
      result = ownRecords.Open(db->Path + RECORD_FILE_EXTENSION);
      records = &ownRecords;
    }
    if (result == DB_OK && (readOnly || deletes == nullptr)) {
      result = ownDeletes.Open(db->Path + DELETE_LIST_EXTENSION);
      deletes = &ownDeletes;
    }
    return result;
  }
};

// Where slot 0 keeps the serial counter; false without a type 12 status.
bool SerialAt(const TztDatabase* db, uint32_t* at) {
  if (db->FieldCount < 1 || db->StatusField()->Type != TYPE_REC_INFO_EX) return false;
  *at = static_cast<uint32_t>(db->StatusField()->RecordOffset + SERIAL_OFFSET);
  return true;
}

// The record file's length and serial counter, and the delete list from its
// copy.
int32_t RestoreLoadedFiles(TztDatabase* db, const Journal& journal, LoadFiles* files) {
  const auto length = journal.find("load");
  if (length == journal.end()) return DB_FORMAT_MISMATCH;
  int32_t result = ResizeFile(files->records, std::strtoull(length->second.c_str(), nullptr, 10));
  uint32_t at = 0;
  if (const auto serial = journal.find("serial"); result == DB_OK && serial != journal.end()) {
    if (!SerialAt(db, &at)) return DB_FORMAT_MISMATCH;
    uint8_t word[4];
    Store32(word, static_cast<uint32_t>(std::strtoul(serial->second.c_str(), nullptr, 10)));
    result = WriteExactly(files->records, word, sizeof word, at);
  }
  if (result == DB_OK) result = RetryBounded([&] { return files->records->Flush(); });
  const std::string copyName = db->Path + LOAD_DELETES_EXTENSION;
  if (result != DB_OK || !Exists(copyName)) return result;  // gone: already written back
  Tztdb copy;
  uint32_t copyLength = 0;
  result = copy.Open(copyName, OPEN_READ_ONLY);
  if (result == DB_OK) result = LengthOf(&copy, &copyLength);
  if (result == DB_OK) result = ResizeFile(files->deletes, copyLength);
  if (result == DB_OK) result = CopyBytes(&copy, 0, files->deletes, 0, copyLength);
  if (result == DB_OK) result = RetryBounded([&] { return files->deletes->Flush(); });
  return result;
}

// Each key file's backup back over whatever the load left; a key file that
// had none before goes.
int32_t RestoreKeyFiles(const std::string& path, const Journal& journal) {
  int32_t result = DB_OK;
  for (size_t i = 0; result == DB_OK; ++i) {
    const auto key = journal.find(Numbered("key", i));
    const auto backup = journal.find(Numbered("backup", i));
    if (key == journal.end()) break;
    if (backup == journal.end()) return DB_FORMAT_MISMATCH;
    const std::string keyName = InFolderOf(path, key->second);
    if (backup->second == kNoFile) {
      result = Remove(keyName);
    } else if (const std::string backupName = InFolderOf(path, backup->second);
               Exists(backupName)) {
      result = Remove(keyName);
      if (result == DB_OK) result = RetryBounded([&] { return Tztdb().Rename(backupName, keyName); });
    }  // else the load ended before it moved this key file aside
  }
  return result;
}

// The writers' lock for a recovery, taken on a handle that can write: the
// object's own, or, for a reader's open (whose handle takes only a shared
// lock, which another reader would share), one of its own.
class RecoveryLock {
 public:
  ~RecoveryLock() {
    if (held_ != nullptr) held_->UnlockFar(WRITERS_LOCK_OFFSET);
  }
  // 0; -4 while another holds the lock; -3 when the record file cannot be
  // opened for writing; -5 without a record file.
  int32_t Take(TztDatabase* db) {
    Tztdb* records = db->RecordFile.get();
    if (records == nullptr) return DB_CANT_OPEN;
    if ((db->OpenMode & OPEN_READ_ONLY) != 0) {
      if (own_.Open(records->Name()) != DB_OK) return DB_WRITE_ERROR;
      records = &own_;
    }
    const int32_t locked = records->LockFar(WRITERS_LOCK_OFFSET);
    if (locked == DB_OK) held_ = records;
    return locked;
  }
  // The record file open for writing, while the lock is held.
  Tztdb* Writable() { return held_; }

 private:
  Tztdb own_;
  Tztdb* held_ = nullptr;
};

// Files of a process that ended without a journal to undo: a journal's
// work file that never became the journal (removed only while no rebuild
// holds the writers' lock: it may be writing it now), and the copies of a
// load that ended between its commit and their removal; the delete list's
// copy goes last, so while it is there the key files' backups may be too.
void RemoveLeftovers(TztDatabase* db, const std::string& journalWork) {
  // A key backup no journal names: a rebuild that ended between its commit
  // and the backup's removal (a running one holds the lock).
  if (Exists(journalWork) || Exists(db->Path + REBUILD_BACKUP_EXTENSION)) {
    RecoveryLock lock;
    if (lock.Take(db) == DB_OK) {
      Remove(journalWork);
      RemoveLeftoverBackup(db->Path);
    }
  }
  const std::string copyName = db->Path + LOAD_DELETES_EXTENSION;
  if (!Exists(copyName)) return;
  for (int32_t i = 0; i < db->FieldCount; ++i) {
    const TztDatabaseField* f = db->Fields[i].get();
    const uint32_t kind = KeyKind(f->Kind);
    if (kind == KIND_TREE || kind == KIND_HASH) {
      Remove(db->KeyFileName(f) + LOAD_KEY_BACKUP_EXTENSION);
    }
  }
  Remove(copyName);
}

// Undoes a load. The journal goes only once everything is back; the copy
// of the delete list after it.
int32_t RecoverLoad(TztDatabase* db, const Journal& journal, std::string* note) {
  LoadFiles files;
  int32_t result = files.Open(db);
  if (result == DB_OK) result = RestoreLoadedFiles(db, journal, &files);
  if (result == DB_OK) result = RestoreKeyFiles(db->Path, journal);
  if (result == DB_OK) result = SyncFolderOf(db->Path);
  if (result == DB_OK) result = Remove(db->Path + REBUILD_JOURNAL_EXTENSION);
  if (result == DB_OK) result = SyncFolderOf(db->Path);
  if (result != DB_OK) return result;
  Remove(db->Path + LOAD_DELETES_EXTENSION);
  *note = "An unfinished load was undone: the records, the delete list and the key files are as before";
  return DB_OK;
}

}  // namespace

int32_t BeginLoad(TztDatabase* db, const std::vector<std::string>& keyFiles) {
  if (!db->RecordFile || !db->DeleteListFile || db->RecordSize <= 0) return DB_CANT_OPEN;
  uint32_t length = 0;
  uint32_t listLength = 0;
  int32_t result = LengthOf(db->RecordFile.get(), &length);
  if (result == DB_OK) result = LengthOf(db->DeleteListFile.get(), &listLength);
  if (result != DB_OK) return result;
  // A partial last slot, left by a write that failed (a full disk), is no
  // record: it is cut before the load, which would otherwise write over it
  // and could not put it back.
  const uint32_t whole = length - length % static_cast<uint32_t>(db->RecordSize);
  if (whole != length) {
    result = ResizeFile(db->RecordFile.get(), whole);
    if (result != DB_OK) return result;
    length = whole;
  }
  Journal journal{{"load", std::to_string(length)},
                  {"deletes", FileNameOf(db->Path + LOAD_DELETES_EXTENSION)}};
  uint32_t at = 0;
  if (SerialAt(db, &at) && length > at + 4) {
    uint8_t word[4];
    result = ReadExactly(db->RecordFile.get(), word, sizeof word, at);
    if (result != DB_OK) return result;
    journal["serial"] = std::to_string(Load32(word));
  }
  for (size_t i = 0; i < keyFiles.size(); ++i) {
    const std::string backup = keyFiles[i] + LOAD_KEY_BACKUP_EXTENSION;
    result = Remove(backup);  // left by a load that committed
    if (result != DB_OK) return result;
    journal[Numbered("key", i)] = FileNameOf(keyFiles[i]);
    journal[Numbered("backup", i)] = Exists(keyFiles[i]) ? FileNameOf(backup) : kNoFile;
  }
  const std::string copyName = db->Path + LOAD_DELETES_EXTENSION;
  Tztdb copy;
  result = Remove(copyName);
  if (result == DB_OK) result = copy.Create(copyName);
  if (result == DB_OK) result = CopyBytes(db->DeleteListFile.get(), 0, &copy, 0, listLength);
  if (result == DB_OK) result = RetryBounded([&] { return copy.Flush(); });
  const int32_t closed = RetryBounded([&] { return copy.Close(); });
  if (result == DB_OK) result = closed;
  // The journal's rename makes the copy's folder entry reach the disk too.
  const std::string name = db->Path + REBUILD_JOURNAL_EXTENSION;
  if (result == DB_OK) result = WriteJournal(name, journal);
  // Nothing is changed yet: a journal whose folder entry may not have
  // reached the disk goes again, and the copy when the journal is gone.
  if (result != DB_OK && Remove(name) == DB_OK) Remove(copyName);
  return result;
}

int32_t CommitLoad(TztDatabase* db, const std::vector<std::string>& keyFiles) {
  // The key files written anew reach the disk under their names before the
  // journal that undoes the load goes.
  int32_t result = SyncFolderOf(db->Path);
  if (result == DB_OK) result = Remove(db->Path + REBUILD_JOURNAL_EXTENSION);
  if (result == DB_OK) result = SyncFolderOf(db->Path);
  if (result != DB_OK) return result;
  for (const std::string& key : keyFiles) Remove(key + LOAD_KEY_BACKUP_EXTENSION);
  Remove(db->Path + LOAD_DELETES_EXTENSION);
  return DB_OK;
}

int32_t RecoverRebuild(TztDatabase* db, std::string* note) {
  note->clear();
  const std::string name = db->Path + REBUILD_JOURNAL_EXTENSION;
  if (!Exists(name)) {
    RemoveLeftovers(db, name + kNewSuffix);
    return DB_OK;
  }
  // A rebuild that runs holds the lock: its journal is not ours to undo.
  RecoveryLock lock;
  const int32_t locked = lock.Take(db);
  if (locked == DB_WRITE_ERROR) {
    *note = "An unfinished rebuild or load could not be undone: the files cannot be written here; "
            "a command that writes must open the database first";
    return DB_CANT_OPEN;
  }
  if (locked != DB_OK) return locked;
  Journal journal;
  int32_t result = ReadJournal(name, &journal);
  if (result == DB_FILE_NOT_FOUND) {
    result = DB_OK;  // the rebuild finished meanwhile
  } else if (result == DB_OK && journal.count("parent")) {
    result = RecoverChild(db->Path, journal, note);
  } else if (result == DB_OK && journal.count("load")) {
    result = RecoverLoad(db, journal, note);
  } else if (result == DB_OK && journal.count("list")) {
    bool outside = false;
    result = RecoverList(db->Path, journal, lock.Writable(), &outside);
    if (result == DB_OK) *note = outside ? OutsideNote(journal["child"]) : kListUndone;
  } else if (result == DB_OK) {
    result = RecoverKey(db->Path, journal, note);
  }
  return result;
}

bool JournalPending(const std::string& path) { return Exists(path + REBUILD_JOURNAL_EXTENSION); }

int32_t RemoveLeftoverBackup(const std::string& path) {
  const std::string backup = path + REBUILD_BACKUP_EXTENSION;
  if (!Exists(backup)) return DB_OK;
  const int32_t result = Remove(backup);
  return result == DB_OK ? SyncFolderOf(path) : result;
}

int32_t SyncDatabaseFolder(const std::string& path) { return SyncFolderOf(path); }

RebuildGuard::~RebuildGuard() {
  if (records_) records_->UnlockFar(WRITERS_LOCK_OFFSET);
}

int32_t RebuildGuard::Lock(const std::string& path, const std::string& recordFile) {
  path_ = path;
  records_.reset(new (std::nothrow) Tztdb);
  const int32_t opened = records_ ? records_->Open(recordFile) : DB_NO_MEMORY;
  if (opened != DB_OK) {
    records_.reset();
    return opened == DB_FILE_NOT_FOUND ? opened : DB_CANT_OPEN;
  }
  // Writers hold the lock for one record each; a rebuild holds it long.
  if (WaitWritersLock(records_.get(), kWriterGraceMs) == DB_OK) return DB_OK;
  records_.reset();
  return DB_CANT_OPEN;
}

int32_t RebuildGuard::BeginKey(const std::string& key, const std::string& backup) {
  Journal journal{{"key", FileNameOf(key)},
                  {"backup", backup.empty() ? std::string(kNoFile) : FileNameOf(backup)}};
  if (!backup.empty()) {
    const int32_t result = Identify(key, &journal["size"], &journal["check"]);
    if (result != DB_OK) return result;
  }
  return WriteJournal(path_ + REBUILD_JOURNAL_EXTENSION, journal);
}

int32_t RebuildGuard::BeginList(int32_t field, const std::string& copy, const std::string& child) {
  childPath_ = child;
  int32_t result = WriteJournal(path_ + REBUILD_JOURNAL_EXTENSION,
                                {{"list", std::to_string(field)},
                                 {"copy", FileNameOf(copy)},
                                 {"child", NameFor(path_, child)}});
  if (result == DB_OK) {
    result = WriteJournal(child + REBUILD_JOURNAL_EXTENSION, {{"parent", NameFor(child, path_)}});
  }
  return result;
}

int32_t RebuildGuard::Commit() {
  // What the rebuild renamed and created reaches the disk before the
  // journal that undoes it goes.
  int32_t result = SyncFolderOf(path_);
  if (result == DB_OK) result = Remove(path_ + REBUILD_JOURNAL_EXTENSION);
  if (result == DB_OK) result = SyncFolderOf(path_);
  // The child's journal only points at the parent's, which is gone now.
  if (result == DB_OK && !childPath_.empty()) {
    Remove(childPath_ + REBUILD_JOURNAL_EXTENSION);
    SyncFolderOf(childPath_);
  }
  return result;
}

int32_t SaveListCopy(const std::string& copy, Tztdb* parent, uint32_t parentRecordSize,
                     uint32_t anchorOffset, Tztdb* child) {
  uint32_t childLength = 0;
  uint32_t parentLength = 0;
  int32_t result = LengthOf(child, &childLength);
  if (result == DB_OK) result = LengthOf(parent, &parentLength);
  Tztdb work;
  if (result == DB_OK) result = work.Create(copy);
  if (result != DB_OK) return result;
  uint8_t header[kCopyHeader];
  Store32(header + kCopyChildLengthAt, childLength);
  Store32(header + kCopyParentLengthAt, parentLength);
  result = WriteExactly(&work, header, kCopyHeader, 0);
  if (result == DB_OK) result = CopyBytes(child, 0, &work, kCopyHeader, childLength);
  if (result == DB_OK) {
    result = SaveAnchors(&work, kCopyHeader + childLength, parent, parentRecordSize, anchorOffset,
                         parentLength);
  }
  if (result == DB_OK) result = RetryBounded([&] { return work.Flush(); });
  work.Close();
  if (result == DB_OK) result = SyncFolderOf(copy);
  return result;
}

int32_t RestoreListCopy(const std::string& copy, Tztdb* parent, uint32_t parentRecordSize,
                        uint32_t anchorOffset, Tztdb* child) {
  Tztdb work;
  int32_t result = work.Open(copy, OPEN_READ_ONLY);
  if (result != DB_OK) return result;
  uint8_t header[kCopyHeader];
  result = ReadExactly(&work, header, kCopyHeader, 0);
  if (result != DB_OK) return result;
  const uint32_t childLength = Load32(header + kCopyChildLengthAt);
  const uint32_t parentLength = Load32(header + kCopyParentLengthAt);
  uint32_t copyLength = 0;
  result = LengthOf(&work, &copyLength);
  // A copy that does not hold what its header announces is not written back.
  const uint64_t slots = parentRecordSize == 0 ? 0 : parentLength / parentRecordSize;
  const uint64_t need = kCopyHeader + uint64_t{childLength} + (parentLength - slots * parentRecordSize) +
                        (slots > 0 ? (slots - 1) * ANCHOR_BYTES : 0);
  if (result == DB_OK && (parentRecordSize == 0 || need > copyLength)) result = DB_FORMAT_MISMATCH;
  if (result == DB_OK) result = ResizeFile(child, childLength);
  if (result == DB_OK) result = CopyBytes(&work, kCopyHeader, child, 0, childLength);
  if (result == DB_OK) {
    result = RestoreAnchors(&work, kCopyHeader + childLength, parent, parentRecordSize, anchorOffset,
                            parentLength);
  }
  if (result == DB_OK) result = RetryBounded([&] { return child->Flush(); });
  if (result == DB_OK) result = RetryBounded([&] { return parent->Flush(); });
  return result;
}

}  // namespace zt
