// The rebuild journal: what makes a rebuild atomic for every way a process
// can end, and what keeps a rebuild and the writers of a database apart.
//
// The writers' lock (WRITERS_LOCK_OFFSET, core/Dbmain.h) is held by every
// add, update and delete for its length, and by a rebuild from before it
// changes anything until it has finished or put back what it changed. Locks
// die with their process, so a lock that is free while a journal exists
// means that the rebuild that wrote the journal has ended without finishing.
//
// A journal is a small text file beside the database (path + ".rbj"),
// written whole under another name and renamed into place, so it is either
// complete or absent. It names what the rebuild changes and where the
// previous state is kept:
//   key rebuild:   "key" NAME and "backup" NAME (or "-" when the key had no
//                  file), and "size" N and "check" HEX of the key file it
//                  moves aside (its length and a checksum of its first
//                  block), so that a backup left by another rebuild is never
//                  taken for this one's;
//   list rebuild:  "list" FIELD, "copy" NAME and "child" NAME on the parent,
//                  and "parent" NAME on the child;
//   load:          "load" LENGTH (the record file's length before), "serial"
//                  N (slot 0's serial counter before, type 12 status only),
//                  "deletes" NAME (a copy of the delete list), and for the
//                  i-th key file "keyI" NAME and "backupI" NAME (or "-").
// Names are of files in the journal's own folder, so a folder copied or
// moved recovers its own files. A list child in another folder is named by
// its full path; such a name (and any of an older journal) is written to
// only when the journal at the other end names this one back.
// The journal goes only after the new state has reached the disk; its
// removal is the commit point. Every open recovers first: with a journal
// whose lock is free, the previous state is put back before any key is read
// or written (docs/rebuild.md).
//
// Thread safety: the functions run on the thread that uses the database
// object; the guard belongs to the rebuild's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Db.h"

namespace zt {

class TztDatabase;
class TztDatabaseField;

constexpr char REBUILD_JOURNAL_EXTENSION[] = ".rbj";
// The backup of a key file: the database's resolved path + this.
constexpr char REBUILD_BACKUP_EXTENSION[] = ".tmp";

// Puts back what an unfinished rebuild or load of the open database
// changed. Called by Open once the record file is open and before any key
// file is.
// 0 when there was nothing to do or the previous state is back (*note then
// says what was done, else it is left empty); -4 while a rebuild of the
// database runs in another process or object; -40 for a journal that is
// not one; the code of a restore that failed (the journal then stays, and
// the next open tries again).
int32_t RecoverRebuild(TztDatabase* db, std::string* note);

// Held by a rebuild for its whole length: the writers' lock on a handle of
// its own (the database object is opened and closed during the rebuild),
// and the journal of what the rebuild changes.
class RebuildGuard {
 public:
  RebuildGuard() = default;
  ~RebuildGuard();  // releases the lock; a journal left stays
  RebuildGuard(const RebuildGuard&) = delete;
  RebuildGuard& operator=(const RebuildGuard&) = delete;

  // Takes the writers' lock of the database whose resolved path is path
  // (its record file recordFile), waiting a little for a writer that holds
  // it. 0; -5 when it stays held (another rebuild, or a writer that does
  // not finish) or the record file cannot be opened; -31 when there is no
  // record file.
  int32_t Lock(const std::string& path, const std::string& recordFile);

  // Writes the journal of a key rebuild: key and backup are file paths, an
  // empty backup when the key has no file to move aside; the journal
  // identifies the key file by its length and first block.
  // REQUIRES: the key file has reached the disk (it is flushed), so what
  // the journal identifies is what a power cut leaves.
  // 0 or a read or write code.
  int32_t BeginKey(const std::string& key, const std::string& backup);
  // Writes the journals of a list rebuild of parent's list field field
  // (index), whose previous state is in copy; child is the child's path.
  int32_t BeginList(int32_t field, const std::string& copy, const std::string& child);

  // Removes the journals (the commit point), then makes the folder's
  // entries reach the disk. 0 or the delete's code (the journal then stays
  // and the next open puts the previous state back).
  int32_t Commit();

 private:
  std::string path_;        // the database's resolved path
  std::string childPath_;   // list rebuild: the child's resolved path
  std::unique_ptr<Tztdb> records_;  // the handle that holds the lock
};

// Whether the database at path (resolved) has a journal. A rebuild that
// holds the writers' lock and finds one leaves it for the next open, which
// undoes it: it is another process's, which ended.
bool JournalPending(const std::string& path);

// Removes a key backup (path + ".tmp") that no journal names, and makes the
// removal reach the disk before a journal names a backup of that name
// again. 0 or the delete's or the sync's code.
// REQUIRES: the writers' lock is held and no journal is pending.
int32_t RemoveLeftoverBackup(const std::string& path);

// Makes the entries of the folder that holds the database at path (its
// renames, creates and deletes) reach the disk. 0 or -3.
int32_t SyncDatabaseFolder(const std::string& path);

// ---- Load --------------------------------------------------------------------
// A load appends records to the record file and writes every key file and
// the delete list anew, all of it undone as one by RecoverRebuild until
// CommitLoad: the record file cut back to its length and slot 0's serial
// counter put back, the delete list written back from its copy, and each
// key file's backup renamed back over it.

// Extensions of the load's copies: the delete list's (database path +
// this) and each key file's backup (key file name + this).
constexpr char LOAD_DELETES_EXTENSION[] = ".ldx";
constexpr char LOAD_KEY_BACKUP_EXTENSION[] = ".ldk";

// Copies the delete list and writes the journal of a load of db, which is
// open, and whose writers' lock this object holds. keyFiles: the key files
// the load will move aside to their backups and write anew. Leftover
// copies of an earlier load that committed are removed first. 0, -40 for a
// record file that is not whole slots, or a read, write or create code
// (nothing is then changed and no journal is left).
int32_t BeginLoad(TztDatabase* db, const std::vector<std::string>& keyFiles);
// The commit of a load: removes its journal, then the backups and the
// copy. 0 or the delete's code (the journal then stays, and the next open
// undoes the load). Backups and a copy left by a process that ended after
// the commit are removed by the next open.
int32_t CommitLoad(TztDatabase* db, const std::vector<std::string>& keyFiles);

// The copy of what a list rebuild may change: the child's list file whole,
// and of the parent its length, a trailing partial record and every anchor
// of the list field at anchorOffset. A work file keeps memory small however
// large the files are.
// SaveListCopy: 0, or a read, write or create code (the copy is then
// incomplete; delete it). RestoreListCopy writes everything back and
// flushes both files: 0, or the failing code.
int32_t SaveListCopy(const std::string& copy, Tztdb* parent, uint32_t parentRecordSize,
                     uint32_t anchorOffset, Tztdb* child);
int32_t RestoreListCopy(const std::string& copy, Tztdb* parent, uint32_t parentRecordSize,
                        uint32_t anchorOffset, Tztdb* child);

}  // namespace zt
