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

#include "Databasefield.h"
#include "Db.h"
#include "Formatfile.h"

namespace zt {

class TztDatabase : public Tztdbsrv {
 public:
  // Empty catalogue, no files, no buffers, every callback empty, every flag
  // clear.
  TztDatabase() = default;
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
  // field to a slice of FieldStorage. Sets Path and BaseName.
  // 0; -5 when the file cannot be opened (whatever the reason); -2 when it
  // ends early or cannot be read; -40 when it is damaged (absurd size or
  // field count, a field count below 1, sizes that do not add up to the
  // stored record size) or the object is not fresh; -24. On any failure
  // the catalogue stays empty.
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

  // ---- Misc --------------------------------------------------------------

  // Packed current time: ((seconds since 1601 mod 2^22) << 10) +
  // (low 32 bits of the milliseconds since 1601) mod 1000. Not a status.
  static uint32_t TimeStamp();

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
  std::function<void(uint32_t)> OnRebuildRange;     // progress scale
  std::function<void(uint32_t)> OnRebuildPosition;  // progress position
  std::function<void(std::string)> OnRebuildStage;  // a stage begins
  std::function<void(std::string)> OnRebuildError;  // a stage fails
  int32_t FieldCount = 0;
  // The catalogue in record order; FieldCapacity slots, FieldCount used.
  std::unique_ptr<std::unique_ptr<TztDatabaseField>[]> Fields;
  std::unique_ptr<uint8_t[]> RecordBuffer;  // RecordSize bytes while open
  TztDatabase* Parent = nullptr;  // list databases: bound parent; not owned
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

 private:
  // Index in 0..FieldCount-1.
  bool ValidIndex(int32_t index) const { return index >= 0 && index < FieldCount; }
  // Makes room for one more field; false when the array cannot grow.
  bool ReserveField();
  // Builds the fields of a decoded catalogue. 0 or -24.
  int32_t LoadFields(const FormatImage& image);
  // Back to an empty catalogue.
  void ClearCatalogue();
  void CloseIfOpen();
  void CopyValuesToRecordBuffer();
};

}  // namespace zt
