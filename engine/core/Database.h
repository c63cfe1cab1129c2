// TztDatabase: one database of the engine.
//
// A database is an ordered catalogue of fields (Databasefield.h) that
// describes a fixed-size record, the data files that hold the records and
// their keys, the record buffers through which records are read and written,
// and the callbacks through which long operations report back. A catalogue
// is built once, either field by field with AddField (each field bound to a
// variable of the caller) or from the format file with OpenCatalogue (the
// fields then live in FieldStorage, owned by the object). It must not change
// while the database is open. The last field of a catalogue is the record's
// status field, of type 3 or 12.
//
// Every operation returns an int32 status (Dbstatus.h) unless its comment
// says otherwise, and starts from DB_NO_RESULT. Nothing throws. Output
// parameters are pointers that may be null.
//
// Where the operations run is chosen once, by Open and Create from the
// resolved name: on the object's own files, or on a dbsrv server over the
// object's own connection (a "ztdb://" name). The operations marked
// "(backend)" forward to that choice (database/Dbbackend.h); a closed
// object works locally.
//
// Ownership: the object owns its fields, its record-file, delete-list and
// log-file objects and its byte blocks. Parent and the fields' ListChild are
// not owned.
// Thread safety: one thread at a time. The only exception is RebuildActive,
// which another thread may clear to stop a rebuild.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Databasefield.h"
#include "core/Db.h"
#include "core/Dbmain.h"
#include "core/Formatfile.h"

namespace zt {

class DatabaseBackend;
class ListJournal;
class TztdbStore;
class TztRecordScan;

// Key indexes of GetRecord that are no field.
// FailedReason of a format file that is empty, cut short or not one at all.
constexpr char NOT_A_DATABASE_FILE[] = "not a database file";
// FailedReason of CreateNew when the database is there already.
constexpr char DATABASE_EXISTS[] = "the database exists already";

constexpr int32_t KEY_INDEX_RECORD_ORDER = -1;
constexpr int32_t KEY_INDEX_LIST_ORDER = -2;

class TztDatabase : public Tztdbsrv {
 public:
  // Empty catalogue, no files, no buffers, every callback empty, every flag
  // clear; local until an Open or Create of a remote name.
  TztDatabase();
  // Closes the database when it is open, releases everything it owns and
  // unbinds itself from its parent. Fields whose list child is still bound
  // beep and unbind the child.
  ~TztDatabase();
  TztDatabase(const TztDatabase&) = delete;
  TztDatabase& operator=(const TztDatabase&) = delete;

  // ---- Catalogue ---------------------------------------------------------

  // Appends a field bound to the caller's variable at value, which is
  // cleared (KeySize bytes of zeros) and advances RecordSize. 0; -24 when
  // the array or the field cannot be allocated; -40 for a count below 1 or
  // a record that would grow past FORMAT_MAX_RECORD_SIZE.
  // REQUIRES: value points to at least UnitSize(type) x count writable
  // bytes that outlive this object.
  int32_t AddField(uint32_t kind, void* value, int32_t type, int32_t count,
                   std::string name, std::string listName);

  // Loads the catalogue from the format file, path + ".zt", and binds every
  // field to a slice of FieldStorage. Sets Path and BaseName. The file is
  // opened read-only. 0; -5 when the file cannot be opened (FailedFile and
  // FailedReason say why); -2 when it
  // ends early or cannot be read; -40 when it is damaged (absurd size or
  // field count, a field count below 1, sizes that do not add up to the
  // stored record size) or the object is not fresh; -24. On any failure
  // the catalogue stays empty; for -2 and -40 FailedReason is
  // NOT_A_DATABASE_FILE.
  // REQUIRES: a fresh object (no fields, RecordSize 0).
  int32_t OpenCatalogue(std::string path);

  // Copies the field's value (through the record buffer when one exists)
  // into value, and its type, kind word and count into the others. 0, or
  // -28 for an index outside 0..FieldCount-1. Also sets LastStatus.
  int32_t GetField(int32_t index, void* value, int32_t* type, int32_t* kind,
                   int32_t* count);
  // 0 or -28.
  int32_t GetFieldName(int32_t index, std::string* name);
  // List parameters of a list field (kind word exactly 3). 0; -28 for an
  // index outside the catalogue; -19 for any other kind word.
  int32_t GetListInfo(int32_t index, std::string* listName,
                      int32_t* listOptions, int32_t* listOrderField);
  // 0, -28 or -19 as GetListInfo.
  int32_t SetListInfo(int32_t index, int32_t listOptions,
                      int32_t listOrderField);
  // Sets the table size of a hash key. 0, or -19 for an index outside the
  // catalogue or a field whose key kind is not hash.
  int32_t SetBucketCount(int32_t index, int32_t count);
  // Index of the first field whose Value is value, else -28.
  int32_t FieldIndexOf(const void* value) const;

  // ---- Names and files ---------------------------------------------------

  // The key file of a field of this catalogue: the resolved Name + ".tNN"
  // for the NN-th tree key, + ".hNN" for the NN-th hash key; the ListName of
  // a list field; "" for any other field.
  std::string KeyFileName(const TztDatabaseField* field) const;
  // Removes every data file of the database name. 0, or the first failing
  // delete's code (-5); files deleted before stay deleted.
  int32_t Remove(std::string name);

  // ---- Format file -------------------------------------------------------

  // The catalogue as the format file stores it: RecordSize, the definition
  // signature, BaseName, the named-field count and every field.
  FormatImage CatalogueImage() const;
  // The definition signature of the catalogue (Formatfile.h).
  uint16_t Signature() const;
  // Writes Path + ".zt" anew (created exclusively) from the catalogue.
  // 0; the create's code, also stored in LastStatus; -3 for a short write.
  // REQUIRES: Path and BaseName set (Open sets both).
  int32_t WriteFormatFile();

  // ---- Record file and delete list (Dbmain.cpp) --------------------------
  //
  // The record file is Path + ".ztr", or + ".ztl" for a list database (one
  // whose first field has type 15); the delete list is Path + ".ztx" and is
  // not opened for a list database. Layout and locks: Dbmain.h.
  //
  // Waiting: a lock held by another process is waited for as long as it is
  // held (the loops back off and yield the processor); a failure of any
  // other kind is tried kRetryBudget times (Dbwait.h) and then reported:
  // -1 when a file's length cannot be read, -2 for a read that stays short,
  // -3 for a write, a resize or a flush that keeps failing, -4 for a lock
  // that keeps failing without being held anywhere, -12 for a lock that
  // cannot be released.
  //
  // Without a record file every record operation gives -5; so do the reads
  // and writes without RecordBuffer (RecordSize bytes, allocated by Open).

  // Opens the record file and the delete list with the data-file mode bits
  // (OPEN_EXCLUSIVE, OPEN_READ_ONLY). A missing file is created, except in
  // read-only mode, where it gives -31. An empty record file (not read-only)
  // is given its zero-filled slot 0. CurrentRecord becomes 0. Sets
  // LastStatus. 0; -36 for a list database whose records are shorter than
  // 12 bytes; -40 for an empty catalogue; -24; the open's code. Files opened
  // before a failure stay open; a file that failed to open is not kept.
  int32_t OpenRecordFiles(int32_t mode);
  // Creates (or empties) the record file and the delete list, the latter for
  // list databases too, named after Name resolved as Open resolves it. Both
  // stay open and empty; the next OpenRecordFiles adds slot 0. Returns the
  // status without storing it: 0, -36, -40, -24 or the create's code.
  int32_t CreateRecordFiles();
  // Closes and releases the record file and the delete list. 0.
  int32_t CloseRecordFiles();

  // Reads slot record into RecordBuffer and the values; it becomes the
  // current record. -1 when the slot is not wholly inside the file; -4 when
  // another process holds the record lock, unless flags has GET_READ_LOCKED,
  // with which all but the locked last byte is read and that byte reads 0.
  // Only GET_READ_LOCKED acts here. Sets LastStatus.
  int32_t ReadRecord(uint32_t record, uint8_t flags);
  // Whether a key entry that files record under key (field's KeySize bytes
  // in stored form) still stands: the slot is not marked deleted and its
  // field holds a value equal to key (CompareValues). Key entries may
  // outlive their record's values when a writer ended half way, and every
  // search passes over those that do not stand. Reads the slot into a
  // buffer of its own; RecordBuffer, the values and CurrentRecord stay as
  // they are; another process's record lock is read around. 0 with *stands
  // false for record 0 (an emptied entry), and true for any other without a
  // record file (key files opened on their own); -20 when the slot lies
  // past the end of the record file; -5, -28, or the read's code.
  int32_t KeyEntryStands(uint32_t record, const TztDatabaseField* field,
                         const uint8_t* key, bool* stands);
  // Writes RecordBuffer to slot record (past the end extends the file,
  // flushed when WriteThrough); it becomes the current record. -1 when the
  // slot's start cannot be reached. Sets LastStatus.
  int32_t WriteRecord(uint32_t record);
  // Reads one field of slot record into its place in RecordBuffer (not into
  // its value; follow with FieldFromBuffer), waiting out another process's
  // lock. CurrentRecord is not changed. -1 when the field's bytes are not
  // wholly inside the file; -28 for a field outside the record. Sets
  // LastStatus.
  // REQUIRES: field is one of this catalogue's.
  int32_t ReadField(uint32_t record, const TztDatabaseField* field);
  // Writes one field from RecordBuffer into slot record. -1 when the field
  // starts past the end of the file; -28 as ReadField. Sets LastStatus.
  int32_t WriteField(uint32_t record, const TztDatabaseField* field);
  // Takes (releases) the record lock of CurrentRecord. -1 when its slot
  // starts past the end of the file; -4 when the lock is held, also by this
  // object (-12 when it is not held here). Never waits. Sets LastStatus.
  int32_t LockRecord();
  int32_t UnlockRecord();
  // Takes the writers' lock (WRITERS_LOCK_OFFSET, Dbmain.h) on the record
  // file, waiting up to WRITERS_LOCK_WAIT_MS for another writer. 0; -4 when
  // it stays held (another writer, or a rebuild); -46 without a local
  // record file. UnlockWriters releases it.
  int32_t LockWriters();
  void UnlockWriters();
  // Set from a LockWriters that succeeded to UnlockWriters: the key code
  // then reads without asking for other holders' locks
  // (Tztdb::ReadAtUnguarded).
  bool WritersLockHeld = false;
  // Adds a zero-filled slot at the end of the record file, under the header
  // lock; it becomes the current record. 0. Sets LastStatus.
  int32_t AppendRecord();
  // Makes a slot for a new record current: the last entry of the delete
  // list whose slot is still marked deleted (the mark is cleared, the rest
  // of the slot left as it was), else a slot appended. Entries that are 0,
  // outside the record file or no longer marked deleted are dropped; a
  // delete list whose length is not a multiple of 4 is emptied. 0. Sets
  // LastStatus when it appends or fails.
  int32_t NewRecord();
  // Writes RecordBuffer as a new record, as it is (an add writes it marked
  // deleted until its keys are filed): into the slot NewRecord would reuse,
  // its mark left set, else into a slot appended with the image in one
  // write. The slot becomes current. 0 or the failing code.
  int32_t PlaceNewRecord();
  // With a status field of type 12: takes the next serial number from slot
  // 0's counter (the first is 1; never reused) and puts it into the status
  // field's value and RecordBuffer. Without one: nothing, 0. Does not set
  // LastStatus.
  int32_t AssignSerial();
  // Takes count serial numbers at once from slot 0's counter (a load's
  // records): *first is the first of them. Without a type 12 status field:
  // *first 0, and 0. Does not set LastStatus.
  int32_t ReserveSerials(uint32_t count, uint32_t* first);
  // Moves in record-number order and reads the record reached: operation
  // KEY_EQUAL (1) the current record; KEY_GREATER_EQUAL (4) the current or
  // record 1, clipped to the last; KEY_LESS_EQUAL (5) the current, clipped
  // to the last; KEY_NEXT (6); KEY_PREVIOUS (7); KEY_LAST (8); KEY_FIRST (9).
  // Deleted records are passed over in the direction of the move (4 and 9
  // forward, 5 and 8 backward) unless flags has GET_DELETED; for KEY_EQUAL a
  // deleted record gives -7 and stays current. flags: GET_LOCK takes the
  // record lock of the record reached before reading (released again when
  // the record is passed over or the read fails); GET_WAIT waits for another
  // process's lock instead of -4, calling OnLockWait after every attempt,
  // until OnLockWaitCancel ends the wait; GET_UNLOCK_PREVIOUS releases the lock of the record that was current
  // before, once the move succeeds; GET_READ_LOCKED as ReadRecord.
  // 0; -14 at either end and on an empty file; -11 for KEY_EQUAL or
  // KEY_LESS_EQUAL without a current record in the file; -18 for another
  // operation. Sets LastStatus only through ReadRecord.
  int32_t MoveToRecord(int32_t operation, int32_t flags);

  // The status field: the catalogue's last field; bit 0 (RECORD_DELETED) of
  // its first byte marks a deleted record (Dbmain.h).
  // REQUIRES: FieldCount >= 1.
  const TztDatabaseField* StatusField() const { return Fields[FieldCount - 1].get(); }
  // Whether image, a record's RecordSize bytes (RecordBuffer, or a slot read
  // from the record file), is marked deleted.
  bool IsDeletedImage(const uint8_t* image) const {
    return (image[StatusField()->RecordOffset] & RECORD_DELETED) != 0;
  }
  // Whether the status field's value (not RecordBuffer) is marked deleted.
  bool IsDeletedValue() const { return (StatusField()->Value[0] & RECORD_DELETED) != 0; }
  // Sets the deleted mark in image, a record's RecordSize bytes.
  void MarkDeletedImage(uint8_t* image) const {
    image[StatusField()->RecordOffset] |= RECORD_DELETED;
  }

  // The slots of a record file of length bytes, slot 0 included; 0 without
  // a record size.
  uint32_t SlotsIn(uint64_t length) const {
    return RecordSize > 0 ? static_cast<uint32_t>(length / static_cast<uint32_t>(RecordSize)) : 0;
  }
  // Whether file, one of this database's data files, has room for grow
  // bytes more (MAX_FILE_LENGTH, core/Db.h). 0; DB_FILE_FULL_STATUS with
  // FullFile set to the file's name; -1 when the length cannot be read.
  int32_t RoomFor(Tztdb* file, uint64_t grow);
  // The slots of the open record file, slot 0 included, its length query
  // tried kRetryBudget times. 0; -5 without a record file or record size;
  // -1 when the length cannot be read.
  int32_t RecordSlots(uint32_t* slots);
  // Takes freed slot entry for a new record: clears its deleted mark under
  // its record lock (unless keepMark); *reused tells whether the mark was
  // set, so that a slot someone else took meanwhile is never taken twice.
  // REQUIRES: entry below a slot count the caller read (the record file
  // only grows while open, so no second length query); an entry of 0 is
  // left alone. 0 or a read, write or lock code.
  int32_t ClaimIfDeleted(uint32_t entry, bool* reused, bool keepMark);

  // Copies between RecordBuffer and the fields' values. Text fields get a
  // terminator in the value's last unit (types 4 and 19: the byte at
  // KeySize - 1; 23 and 24: the 16-bit unit at Count - 1); the fixed-size
  // types copy their fixed size. FieldFromBuffer returns the field's Value.
  // Nothing is copied while RecordBuffer or the value is missing.
  void FieldsFromBuffer();
  uint8_t* FieldFromBuffer(const TztDatabaseField* field);
  void FieldsToBuffer();
  void FieldToBuffer(const TztDatabaseField* field);
  // Writes every field's value into image, RecordSize bytes, the way
  // FieldsToBuffer writes them into RecordBuffer: a record image built
  // without an open database (a load's input).
  void FieldsToImage(uint8_t* image) const;

  // ---- Misc --------------------------------------------------------------

  // Packed current time: ((seconds since 1601 mod 2^22) << 10) +
  // (low 32 bits of the milliseconds since 1601) mod 1000. Not a status.
  static uint32_t TimeStamp();

  // ---- Open, create, close ----------------------------------------------

  // Opens the database name with the catalogue built before: checks the
  // format file (writes it when missing, rewrites it when its list names
  // are stale), then opens the record file, the delete list and every tree
  // and hash key file. mode: OPEN_EXCLUSIVE, OPEN_READ_ONLY (writes
  // nothing, creates nothing). IsOpen is set whatever the result, so that
  // Close releases what was opened. 0; -51 for a base name over 8
  // characters; -40 for a format file of another record layout or a
  // catalogue without a status field last; -5; or a data file's code.
  int32_t Open(std::string name, int32_t writeThrough = 0, int32_t mode = 0);
  // Makes empty data files and a format file for this catalogue, then Open.
  // An existing database of that name is replaced: its records are lost
  // (CreateNew refuses instead).
  int32_t Create(std::string name, int32_t writeThrough = 0);
  // Create, but only when no file of a database name exists yet (format,
  // record or list record file, delete list, key files); otherwise -5 with
  // LastStatus -5, FailedFile the first such file and FailedReason saying
  // the database exists, and nothing is touched. A remote name's
  // files are listed by its server.
  int32_t CreateNew(std::string name, int32_t writeThrough = 0);
  // Closes every file (backend), unbinds list children and parent, frees
  // the record buffers; the catalogue and callbacks stay, and the object is
  // local again. 0.
  int32_t Close();
  // Whether the records are list entries: the first field is a link.
  bool IsListDatabase() const;
  // Whether the last Open or Create chose the server: a "ztdb://" name whose
  // object has not been closed since.
  bool IsRemote() const;
  // Makes this database the list child of parent's list field parentField
  // (backend). 0; -28 when that field is no list field or listOrderField
  // (0 = none) is no field of this database; -40 when that field holds no
  // anchor or this database's first field no link (keys/Dblist.h
  // CheckListFit); -5 when parent is not open.
  int32_t BindList(TztDatabase* parent, int32_t listOptions,
                   int32_t listOrderField, int32_t parentField);
  // Record slots after the reserved record 0 (backend); -1 when not open.
  int32_t RecordCount();
  // Records that are not deleted (backend): by the delete list's length, or
  // for a list database by its free list's count (keys/Dblist.h).
  int32_t LiveRecordCount();
  // Records whose status says live, read from the record file itself: unlike
  // LiveRecordCount, not misled by a slot that a stopped writer left neither
  // live nor in the delete list. A list database or a remote one answers by
  // LiveRecordCount. Reads whole chunks; uses the record buffer for a chunk
  // that meets another process's record lock. 0; -46 when not open; -2 on a
  // failed read, -24 without memory (*live then undefined).
  int32_t ScanLiveCount(uint32_t* live);

  // A read-only walk in record order (index KEY_INDEX_RECORD_ORDER) or in a
  // tree key's order that reads the files in large blocks and gives what
  // GetRecord(index, KEY_FIRST / KEY_NEXT, flags) would, or KEY_LAST /
  // KEY_PREVIOUS when reverse (database/Dbscan.h). Null without memory.
  // REQUIRES: open; the walk ends before the database is closed.
  std::unique_ptr<TztRecordScan> Scan(int32_t index, bool reverse, int32_t flags);

  // ---- Position store (backend) ----------------------------------------------

  // A copy of the whole position (current record, buffers, key cursors), or
  // null when it could not be made.
  std::unique_ptr<TztdbStore> SavePosition();
  // Puts the position back and releases the store. 0; -18 for none.
  int32_t RestorePosition(std::unique_ptr<TztdbStore> store);
  void ReleasePosition(std::unique_ptr<TztdbStore> store);

  // ---- Record operations (backend) -------------------------------------------

  // Empties the current record: no current record, every value zero.
  int32_t ClearRecord();
  // Finds and reads a record. index: a tree or hash key field (command
  // KEY_EQUAL .. KEY_LAST_KEY searches for that field's Value), or
  // KEY_INDEX_RECORD_ORDER, or KEY_INDEX_LIST_ORDER. flags: GET_*. On
  // success the record is current and in the values; on failure the
  // position is as before (unless GET_NO_RESTORE). Sets LastStatus.
  int32_t GetRecord(int32_t index, int32_t command, int32_t flags);
  // Writes the values as a new record and files it under every key. -33,
  // -34 when a key refuses the values (checked before a slot is taken:
  // nothing written, CurrentRecord as before); -4 when another writer or a
  // rebuild keeps the writers' lock. The record is written marked deleted,
  // filed under its keys, and made live last. Sets LastStatus.
  int32_t AddRecord();
  // Writes the values over the current record (only the fields that
  // changed) and moves its key entries: the entries of the new values are
  // filed first, the fields written next, the old entries removed last, so
  // a process that ends halfway leaves only entries that searches pass
  // over. -11 without a current record.
  int32_t UpdateRecord();
  // Sets CurrentRecord without reading. 0.
  int32_t SetCurrentRecord(int32_t record);
  // Deletes the current record, an extension of this engine (whose other
  // writers deleted records on their own): marks it deleted, empties its
  // entries in every tree and hash key (searched by the values the record
  // holds) and puts its number on the delete list, from which NewRecord
  // takes the slot again. Locks, in the order taken: the record lock while
  // the record is read, its keys are removed and it is marked; then, with
  // the record lock released, the record file's header lock while the
  // number is appended. Never both at once, since NewRecord takes them the
  // other way round. The record lock is tried once: -4 when another holder
  // has it (the caller decides how long to try again). A list database's
  // entry is deleted through its binding: its keys are removed, then it is
  // unlinked from the list of the parent's current record, which must be
  // the record it belongs to (-39 otherwise; -37 when not bound), and freed
  // onto the list file's free chain (keys/Dblist.h ListRemoveEntry).
  // 0; -11 for a current record outside the record file; -7 for a record
  // already deleted; -5 when not open; otherwise the status of the key or
  // data file that failed, with the record as it was. On a server the
  // delete runs there as one request (-2 from a server that does not know
  // it). Once the record is marked deleted (a list entry: taken out of its
  // list) the delete stands and gives 0, whatever fails after: a key entry
  // left names a deleted record, which searches pass over, and the slot is
  // then kept off the delete list (free chain) until a rebuild. The values
  // show the record as it now is. Sets LastStatus.
  int32_t DeleteRecord();
  // Gives back the slot record that AddRecord took for values it then
  // refused (-33, -34): the slot is marked deleted again and its number goes
  // back onto the delete list, so that neither a blank record nor a deleted
  // one brought back to life is left behind. The record lock is tried once,
  // as for DeleteRecord. 0, -11, -50 as DeleteRecord, or the failing file's
  // status. The values are left as they are; CurrentRecord becomes record.
  // REQUIRES: nothing is filed under record's keys.
  int32_t ReleaseSlot(int32_t record);

  // ---- Change log (Dbdataio.h) ---------------------------------------------

  // enable != 0: attaches the log at path, opened, or created when it does
  // not exist, with keyField as the field of its key lines; sets LogActive
  // and LogPath. 0; -44 while a log is attached (that one stays); -5 for an
  // empty path; -24; the open's or the create's code (then no log is kept).
  // enable == 0: closes and releases the log, clears LogActive. 0.
  int32_t SetChangeLog(std::string path, int32_t keyField, int32_t enable);
  // Append the entry of the record just added (updated) under the log's
  // header lock; an update in which no field differs from SavedRecord
  // writes nothing. 0, WriteLogEntry's code, or -3 when the header lock
  // cannot be taken. AddRecord and UpdateRecord call them.
  // REQUIRES: LogFile.
  int32_t LogAddedRecord();
  int32_t LogUpdatedRecord();

  // ---- Members -----------------------------------------------------------

  std::unique_ptr<Tztdb> RecordFile;  // the record file while open
  std::string Name;          // the name given to the last Open or Create
  int32_t LastStatus = 0;    // status of the last record operation
  int32_t CurrentRecord = 0; // 0 = none; record 0 is reserved
  int32_t RecordSize = 0;    // bytes per record: the sum of the KeySizes
  int32_t ListEntry = 0;     // list navigation: the entry last positioned on
  int32_t ListOrdinal = 0;   // its 1-based place in the parent's list; 0 = unknown
  // Callbacks: empty by default and called only when set.
  std::function<void()> OnLockWait;  // between attempts on a locked record
  // Asked after OnLockWait: true ends the wait, and the operation answers
  // -4 as if it had not been asked to wait (a server ends the wait of a
  // client that has gone).
  std::function<bool()> OnLockWaitCancel;
  std::function<void(uint32_t)> OnRebuildRange;     // progress scale
  std::function<void(uint32_t)> OnRebuildPosition;  // progress position
  std::function<void(std::string)> OnRebuildStage;  // a stage begins
  std::function<void(std::string)> OnRebuildError;  // a stage fails
  int32_t FieldCount = 0;
  // The catalogue in record order; FieldCapacity slots, FieldCount used.
  std::unique_ptr<std::unique_ptr<TztDatabaseField>[]> Fields;
  std::unique_ptr<uint8_t[]> RecordBuffer;  // RecordSize bytes while open
  std::vector<uint8_t> EntryProbe;  // a slot read by KeyEntryStands
  // The data file whose growth was last refused because it would pass
  // MAX_FILE_LENGTH (RoomFor); add, update and rebuild clear it when they
  // begin, so that a front end can tell a full file from a failed write.
  std::string FullFile;
  TztDatabase* Parent = nullptr;  // list databases: bound parent; not owned
  // List databases: the journal of the list change under way (keys/
  // Listjournal.h), through which the list code writes; not owned.
  ListJournal* ListWrites = nullptr;
  int32_t FieldCapacity = 0;
  int32_t ParentField = 0;        // list databases: the parent's list field
  int32_t ListOrderField = 0;     // list databases: copy of the parent field's
  int32_t LogKeyField = 0;        // change log: field that identifies a record
  std::string BaseName;           // local: file name without folder and extension
  std::string LogPath;            // change log: path of the log file
  std::unique_ptr<Tztdb> DeleteListFile;  // the delete list while open
  std::unique_ptr<Tztdb> LogFile;         // the change log while attached
  std::unique_ptr<uint8_t[]> SavedRecord;   // before image, RecordSize bytes
  std::unique_ptr<uint8_t[]> FieldStorage;  // values of a loaded catalogue
  uint32_t ListOptions = 0;       // list databases: copy of the parent field's
  bool WriteThrough = false;      // flush after every write that extends a file
  std::atomic<bool> RebuildActive{false};  // cleared to stop a rebuild
  bool LogActive = false;         // the change log has been attached
  bool IsOpen = false;            // Open or Create has run and Close has not
  int32_t OpenMode = 0;           // the mode of the last Open
  // Remote databases: the id this object gives itself in its definition
  // block, by which the server's record-state replies name it; 0 while it
  // is not open remotely (database/Dbremote.h).
  int32_t ClientId = 0;
  // What the last Open did about an unfinished rebuild it found (the
  // previous index put back), for the user to be told; empty otherwise.
  std::string RecoveryNote;
  // Where the last Open, Create, CreateNew or OpenCatalogue that failed
  // stopped: the file (or remote address) and why, in words ("no such file",
  // "not a database file", "in use by another process", ...); both empty
  // after one that succeeded, and FailedFile empty when no one file is to
  // blame. The status code says what failed; these say where.
  std::string FailedFile;
  std::string FailedReason;

 private:
  friend class LocalDatabaseBackend;
  friend class RemoteDatabaseBackend;

  // Where the operations run; one of the two process-wide backends, never
  // null.
  const DatabaseBackend* backend_;

  // Index in 0..FieldCount-1.
  bool ValidIndex(int32_t index) const { return index >= 0 && index < FieldCount; }
  // Makes room for one more field; false when the array cannot grow.
  bool ReserveField();
  // Builds the fields of a decoded catalogue. 0 or -24.
  int32_t LoadFields(const FormatImage& image);
  int32_t LoadCatalogue(const FormatImage& image);
  // FailedFile and FailedReason: cleared as an open begins; filled from the
  // last failed file operation when it ends in failure without them.
  void BeginFailureRecord();
  void EndFailureRecord(int32_t status);
  // Back to an empty catalogue.
  void ClearCatalogue();
  void CloseIfOpen();

  // Open and close (Dbopen.cpp). The *Local members are the local
  // backend's forms of the public operations of the same name.
  // The start of Open and Create: closes what is open, drops a stale
  // connection, sets Name and Path and picks the backend that serves Path.
  void ChooseBackend(std::string name);
  bool CatalogueUsable() const;
  int32_t CheckFormatFile(int32_t mode);
  int32_t OpenLocal(int32_t writeThrough, int32_t mode);
  int32_t CreateLocal(int32_t writeThrough);
  int32_t CloseLocal();
  int32_t BindListLocal(TztDatabase* parent, int32_t listOptions,
                        int32_t listOrderField, int32_t parentField);
  int32_t RecordCountLocal();
  int32_t LiveRecordCountLocal();

  // Position store (Dbstore.cpp).
  std::unique_ptr<TztdbStore> SavePositionLocal();
  int32_t RestorePositionLocal(TztdbStore& store);

  // The connection (database/Dbclient.cpp).
  // Drops the connection an earlier remote open or remove left behind, so
  // that a local open is not taken for a remote one.
  void DropStaleConnection();
  void ReleaseClientId();
  // The client side of a list binding, as the local BindList records it.
  void RecordBinding(TztDatabase* parent, int32_t listOptions,
                     int32_t listOrderField, int32_t parentField);
  // Close's common part: unbinds children (closing them) and the parent.
  void UnbindAll();

  // Record operations (Dbrecord.cpp).
  int32_t ClearRecordLocal();
  int32_t GetRecordLocal(int32_t index, int32_t command, int32_t flags);
  int32_t AddRecordLocal();
  int32_t UpdateRecordLocal();
  int32_t SetCurrentRecordLocal(int32_t record);
  int32_t DeleteRecordLocal();
  int32_t ReleaseSlotLocal(int32_t record);
  // Waits a moment before the next attempt; false when the wait is to end.
  bool WaitForLockedRecord(int32_t flags);
  bool LockWaitCancelled() const { return OnLockWaitCancel && OnLockWaitCancel(); }
  void UnlockPrevious(int32_t previous);
  int32_t SearchByKey(int32_t index, int32_t command, int32_t flags, int32_t previous);
  int32_t MoveInOrder(int32_t index, int32_t command, int32_t flags);
  int32_t FollowParent(int32_t flags);
  // The writers' lock, and for a bound list database its parent's first
  // (the order a list rebuild takes them in): a list change writes the
  // parent's anchors.
  int32_t LockForWrite();
  void UnlockForWrite();
  // AddRecord and UpdateRecord under the writers' lock.
  int32_t AddLocked();
  int32_t AddListEntry();
  int32_t RoomForKeys();
  int32_t RoomForAdd();
  int32_t DeleteCurrent();
  int32_t UpdateLocked();
  void MarkLive();
  int32_t CheckDeletable(int32_t record);
  int32_t DeleteLocked(uint32_t record, bool* keysGone);
  int32_t DeleteEntryLocked(uint32_t record);
  int32_t DeleteListEntry(uint32_t record);
  int32_t RemoveKeys(uint32_t record);
  int32_t MarkDeleted(uint32_t record);
  int32_t PushDeleted(uint32_t record);
  bool FieldChanged(const TztDatabaseField* field) const;

  // Record file (Dbmain.cpp).
  uint64_t SlotStart(uint64_t record) const {
    return record * static_cast<uint32_t>(RecordSize);
  }
  uint64_t LockByteOf(uint64_t record) const { return SlotStart(record + 1) - 1; }
  int32_t CheckRecordLayout() const;
  int32_t CheckField(const TztDatabaseField* field) const;
  int32_t CheckInsideFile(uint64_t end);
  int32_t ReserveSlotZero(int32_t mode);
  int32_t ReadSlot(uint32_t record, uint8_t flags);
  int32_t ReadSlotInto(uint32_t record, uint8_t flags, uint8_t* buffer);
  int32_t LockOrUnlockCurrent(bool lock);
  int32_t AppendSlot();
  int32_t ReuseDeletedSlot(bool* reused, bool keepMark);
  int32_t AppendImage();
  int32_t NextSerials(uint32_t count, uint32_t* first);
  void FieldToImage(const TztDatabaseField* field, uint8_t* image) const;
  int32_t VisitCurrent(int32_t flags);
  bool CurrentIsDeleted() const;
};

}  // namespace zt
