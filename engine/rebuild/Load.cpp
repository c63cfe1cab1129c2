// The load: check, append, rebuild every key and the delete list, commit;
// or put everything back.
#include "rebuild/Load.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "base/Endian.h"
#include "core/Database.h"
#include "core/Dbmain.h"
#include "core/Dbpath.h"
#include "core/Dbtypes.h"
#include "core/Keyorder.h"
#include "database/Dbjournal.h"
#include "rebuild/Bulkread.h"
#include "rebuild/Rebuild.h"
#include "rebuild/Rebuildbulk.h"
#include "rebuild/Rebuildreport.h"

namespace zt {

namespace {

using rebuild::Retry;

// Bytes of record images one append writes.
constexpr size_t kAppendBytes = size_t{4} << 20;

// List keys fail this test: they have no key file to write, and Prepare empties their fields in
// the record image instead. The check, the load and LoadKeyCount share the test, so all three
// cover the same set of keys.
bool IsFiledKey(const TztDatabaseField* f) {
  const uint32_t kind = KeyKind(f->Kind);
  return kind == KIND_TREE || kind == KIND_HASH;
}

// ---- The check --------------------------------------------------------------------

// One value under a unique key: from an input record or a live record.
struct KeyValue {
  // Borrowed: points into UniqueCheck::stored_ for a live record and into the caller's images for
  // an input record, so both must stay in place while values_ is in use.
  const uint8_t* value;
  uint32_t word;    // the value's first key-order word, or 0
  uint32_t number;  // input index, or record number
  bool stored;      // a record of the database
};

// Finds duplicates by sorting rather than by looking values up in the key: ReadStored gathers the
// live values, Run adds the input's and sorts them together, and Report walks the runs of equal
// values. One object serves one field and one Run.
class UniqueCheck {
 public:
  UniqueCheck(TztDatabase* db, const TztDatabaseField* field, int32_t index)
      : db_(db), field_(field), index_(index) {}

  int32_t Run(const uint8_t* images, uint32_t count, std::vector<LoadProblem>* problems);

 private:
  // Leaves null values out under a key that skips them, for live and input records alike. Without
  // KEY_SKIP_NULL nulls are compared as ordinary values, so a second null is a duplicate.
  bool Filed(const uint8_t* value) const {
    return !(field_->Kind & KEY_SKIP_NULL) ||
           !IsNullValue(value, field_->Type, field_->KeySize);
  }
  int32_t ReadStored();
  void Report(std::vector<LoadProblem>* problems);

  TztDatabase* db_;
  const TztDatabaseField* field_;
  int32_t index_;
  std::vector<KeyValue> values_;
  std::vector<uint8_t> stored_;  // the live records' values, KeySize bytes each
  std::vector<uint32_t> records_;
};

// The live records' values, copied: the reader's buffer is reused.
int32_t UniqueCheck::ReadStored() {
  uint32_t slots = 0;
  if (db_->RecordSlots(&slots) != DB_OK) return DB_READ_ERROR;
  const size_t size = static_cast<size_t>(field_->KeySize);
  const size_t recordSize = static_cast<size_t>(db_->RecordSize);
  bulk::RecordChunks chunks(db_, 1, slots);
  if (!chunks.Allocate()) return DB_NO_MEMORY;
  // Both vectors grow together: the value of records_[i] is at stored_[i * KeySize]. Run depends
  // on this pairing.
  const auto keep = [&](uint32_t record, const uint8_t* value) {
    if (!Filed(value)) return;
    stored_.insert(stored_.end(), value, value + size);
    records_.push_back(record);
  };
  return chunks.ScanAll(field_, [&](uint32_t first, uint32_t n, const uint8_t* whole) {
    for (uint32_t i = 0; i < n; ++i) {
      // With whole images at hand, the deleted mark and the value are taken straight from the
      // slot. A null pointer means this range must be read record by record, each value arriving
      // in field_->Value.
      if (whole != nullptr) {
        const uint8_t* slot = whole + i * recordSize;
        if (!db_->IsDeletedImage(slot)) keep(first + i, slot + field_->RecordOffset);
        continue;
      }
      bool deleted = false;
      if (!rebuild::ReadKeyAndStatus(db_, field_, first + i, &deleted)) return DB_READ_ERROR;
      if (!deleted) keep(first + i, field_->Value);
    }
    return DB_OK;
  });
}

int32_t UniqueCheck::Run(const uint8_t* images, uint32_t count,
                         std::vector<LoadProblem>* problems) {
  // Must finish before values_ is filled: the entries point into stored_, and a later insert could
  // reallocate it and leave them dangling.
  int32_t result = ReadStored();
  if (result != DB_OK) return result;
  const size_t size = static_cast<size_t>(field_->KeySize);
  const size_t recordSize = static_cast<size_t>(db_->RecordSize);
  // Most comparisons end at the first key-order word; ties go on with
  // CompareValues. The packed date is left to CompareValues alone, where
  // its words and CompareValues part (core/Keyorder.h).
  const KeyOrder order(field_->Type, field_->KeySize);
  const bool words = !order.Generic() && field_->Type != TYPE_TIME;
  // When words are not usable every entry gets 0, so all of them tie on the word and the sort and
  // Report fall through to CompareValues.
  const auto word = [&](const uint8_t* value) { return words ? order.Word(value, 0) : 0u; };
  values_.reserve(records_.size() + count);
  for (size_t i = 0; i < records_.size(); ++i) {
    values_.push_back({&stored_[i * size], word(&stored_[i * size]), records_[i], true});
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* value = images + i * recordSize + field_->RecordOffset;
    if (Filed(value)) values_.push_back({value, word(value), i, false});
  }
  // Equal values side by side, the database's records first, then the
  // input in its order: the first of each run keeps the value.
  std::sort(values_.begin(), values_.end(), [&](const KeyValue& a, const KeyValue& b) {
    // The last two tests make the order total, so the outcome does not depend on std::sort being
    // unstable.
    if (a.word != b.word) return a.word < b.word;
    const int32_t compared = CompareValues(a.value, b.value, field_->Type, field_->KeySize);
    if (compared != 0) return compared < 0;
    if (a.stored != b.stored) return a.stored;
    return a.number < b.number;
  });
  Report(problems);
  return DB_OK;
}

void UniqueCheck::Report(std::vector<LoadProblem>* problems) {
  // Each pass handles one run of equal values, whose first entry is the owner. If live record 7
  // and inputs 2 and 5 share a value, both inputs are reported with record 7. If only the inputs
  // share it, input 5 alone is reported, with record 0 and earlier 2.
  for (size_t first = 0; first < values_.size();) {
    size_t end = first + 1;
    while (end < values_.size() && values_[first].word == values_[end].word &&
           CompareValues(values_[first].value, values_[end].value, field_->Type,
                         field_->KeySize) == 0) {
      ++end;
    }
    const KeyValue& owner = values_[first];
    for (size_t i = first + 1; i < end; ++i) {
      if (values_[i].stored) continue;  // a fault of the database, not of the input
      LoadProblem p;
      p.index = values_[i].number;
      p.status = DB_DUPLICATE_KEY;
      p.field = index_;
      p.record = owner.stored ? owner.number : 0;
      p.earlier = owner.stored ? 0 : owner.number;
      problems->push_back(p);
    }
    first = end;
  }
}

// ---- The load ----------------------------------------------------------------------

class Load {
 public:
  Load(TztDatabase* db, const LoadOptions& options, LoadResult* result)
      : db_(db), options_(options), result_(result) {}

  // REQUIRES: db is open exclusively and RebuildActive is set.
  int32_t Run(const uint8_t* images, uint32_t count);

 private:
  std::vector<bool> Refused(uint32_t count) const;
  int32_t Append(const uint8_t* images, const std::vector<bool>& refused);
  void Prepare(uint8_t* image, uint32_t serial) const;
  int32_t BuildKeys();
  int32_t Undo(int32_t failure);

  TztDatabase* db_;
  const LoadOptions& options_;
  LoadResult* result_;
  std::vector<int32_t> keys_;          // catalogue indexes of the filed keys
  std::vector<std::string> keyFiles_;  // their key files
};

// Turns the problem list into one flag per input record. A record refused under several keys
// appears several times in the list but is flagged, and so left out, once.
std::vector<bool> Load::Refused(uint32_t count) const {
  std::vector<bool> refused(count, false);
  for (const LoadProblem& p : result_->problems) refused[p.index] = true;
  return refused;
}

// An input image as a new record: live, its serial, its lists empty.
void Load::Prepare(uint8_t* image, uint32_t serial) const {
  for (int32_t i = 0; i < db_->FieldCount; ++i) {
    const TztDatabaseField* f = db_->Fields[i].get();
    // The links in a list field belong to the place the image came from and would mean nothing in
    // the new slot. The FieldInsideRecord test keeps the memset within the image.
    if (KeyKind(f->Kind) == KIND_LIST && bulk::FieldInsideRecord(db_, f)) {
      std::memset(image + f->RecordOffset, 0, static_cast<size_t>(f->KeySize));
    }
  }
  const TztDatabaseField* status = db_->StatusField();
  // Clears the deleted bit alone; the other bits of the status byte stay as the caller gave them.
  image[status->RecordOffset] &= static_cast<uint8_t>(~RECORD_DELETED);
  // A status field of another type or a smaller size has no room for a serial, and writing one
  // would overwrite the bytes after it.
  if (status->Type == TYPE_REC_INFO_EX && status->KeySize >= REC_INFO_EX_SIZE) {
    Store32(image + status->RecordOffset + SERIAL_OFFSET, serial);
  }
}

// The records after the last slot, a few megabytes a write.
int32_t Load::Append(const uint8_t* images, const std::vector<bool>& refused) {
  const uint32_t count = static_cast<uint32_t>(refused.size());
  // The number of records to be written, which sizes the space check, the serial reservation and
  // the progress range; count still includes the refused ones.
  const uint32_t loaded = static_cast<uint32_t>(std::count(refused.begin(), refused.end(), false));
  const size_t recordSize = static_cast<size_t>(db_->RecordSize);
  uint32_t slots = 0;
  if (db_->RecordSlots(&slots) != DB_OK) return DB_READ_ERROR;
  // Data files stay below 4 GiB.
  if ((uint64_t{slots} + loaded) * recordSize > UINT32_MAX) return DB_WRITE_ERROR;
  uint32_t serial = 0;
  int32_t status = db_->ReserveSerials(loaded, &serial);
  if (status != DB_OK) return status;
  result_->firstRecord = slots;
  rebuild::Stage(db_, STAGE_WRITING_RECORDS);
  rebuild::Range(db_, loaded);
  // At least one record a write, even when a record is larger than kAppendBytes. With 1000-byte
  // records a chunk holds 4194.
  const size_t perChunk = std::max<size_t>(1, kAppendBytes / recordSize);
  std::unique_ptr<uint8_t[]> chunk = bulk::NewArray<uint8_t>(perChunk * recordSize);
  if (!chunk) return DB_NO_MEMORY;
  uint64_t offset = uint64_t{slots} * recordSize;
  uint32_t done = 0;
  // The active flag is looked at once per chunk, so an abort takes effect between writes and
  // leaves whole chunks behind for Undo to cut off.
  for (uint32_t i = 0; i < count && rebuild::Active(db_);) {
    size_t n = 0;
    for (; i < count && n < perChunk; ++i) {
      // Advances i but not n, so the accepted records are packed without gaps in the file.
      if (refused[i]) continue;
      uint8_t* image = chunk.get() + n * recordSize;
      std::memcpy(image, images + i * recordSize, recordSize);
      // Serials follow the accepted records, not the input index. With serial 100 and 4194 records
      // already written, the next chunk starts at 4294. A reserved serial of 0 gives every record
      // 0.
      Prepare(image, serial == 0 ? 0 : serial + done + static_cast<uint32_t>(n));
      ++n;
    }
    if (!bulk::WriteWhole(db_->RecordFile.get(), chunk.get(), n * recordSize, offset)) {
      return DB_WRITE_ERROR;
    }
    offset += n * recordSize;
    done += static_cast<uint32_t>(n);
    rebuild::Position(db_, done);
  }
  if (!rebuild::Active(db_)) return DB_ABORTED;
  result_->loaded = done;
  return Retry([&] { return db_->RecordFile->Flush(); });
}

// Each key file moved aside and written anew, then the delete list.
int32_t Load::BuildKeys() {
  RebuildOptions bulk;
  bulk.method = RebuildMethod::kBulk;
  for (size_t k = 0; k < keys_.size(); ++k) {
    TztDatabaseField* field = db_->Fields[keys_[k]].get();
    const std::string& key = keyFiles_[k];
    if (options_.onKey) options_.onKey(keys_[k]);
    // The file is closed before it is renamed; BuildKeyFile opens the same object again by
    // creating the new file.
    field->KeyFile->Close();
    Tztdb files;
    if (files.Rename(key, key + LOAD_KEY_BACKUP_EXTENSION) != DB_OK) {
      Tztdb probe;
      // A failed rename is acceptable only when there was no key file to keep. In any other case
      // going on would create a new file over the only copy of the index.
      if (probe.Open(key, OPEN_READ_ONLY) != DB_FILE_NOT_FOUND) return DB_CANT_OPEN;
    } else if (const int32_t synced = SyncDatabaseFolder(key); synced != DB_OK) {
      // The new key file must not reach the disk under the name before the
      // move does.
      return synced;
    }
    int32_t status = BuildKeyFile(db_, field, key, bulk);
    // The new index must be on the disk before CommitLoad gives up the backups. After an abort or
    // a failed stage the file is going to be thrown away, so it is not flushed.
    if (rebuild::Active(db_) && Retry([&] { return field->KeyFile->Flush(); }) != DB_OK) {
      status = DB_WRITE_ERROR;
    }
    // Done before the status is looked at, so the work files also go when the stage failed.
    if (KeyKind(field->Kind) == KIND_TREE) RemoveTreeWorkFiles(key);
    if (status != DB_OK) return status;
    // A stage can stop with the active flag cleared and still return DB_OK, so the flag is tested
    // as well as the status.
    if (!rebuild::Active(db_)) return DB_ABORTED;
  }
  if (options_.onKey) options_.onKey(-1);
  int32_t status = BulkWriteDeleteList(db_);
  if (status == DB_OK) status = Retry([&] { return db_->DeleteListFile->Flush(); });
  return status;
}

// Everything back as it was, through the journal's own recovery.
int32_t Load::Undo(int32_t failure) {
  // The key files are closed first because recovery replaces them under their names.
  for (int32_t index : keys_) db_->Fields[index]->KeyFile->Close();
  for (const std::string& key : keyFiles_) RemoveTreeWorkFiles(key);
  db_->UnlockWriters();
  std::string note;
  const int32_t restored = RecoverRebuild(db_, &note);
  if (restored != DB_OK) {
    result_->undoPending = true;
    // The restore's code takes the place of the original failure, since the database is not yet
    // back as it was. After a good restore the original failure is returned.
    return restored;
  }
  result_->firstRecord = 0;
  result_->loaded = 0;
  return failure;
}

int32_t Load::Run(const uint8_t* images, uint32_t count) {
  // Names are gathered before anything is locked or written. keyFiles_[k] belongs to keys_[k], and
  // BuildKeys relies on the two staying in step.
  for (int32_t i = 0; i < db_->FieldCount; ++i) {
    TztDatabaseField* f = db_->Fields[i].get();
    if (!IsFiledKey(f)) continue;
    if (!f->KeyFile) return DB_NOT_OPEN;
    keys_.push_back(i);
    keyFiles_.push_back(db_->KeyFileName(f));
  }
  // Taken before the check, so that no writer can add a record between the check and the append
  // and make its result stale. The early returns below leave the unlocking to LoadRecords.
  int32_t status = db_->LockWriters();
  if (status != DB_OK) return status;
  rebuild::Stage(db_, STAGE_CHECKING_KEYS);
  status = CheckLoadRecords(db_, images, count, &result_->problems);
  if (status != DB_OK) return status;
  for (const LoadProblem& p : result_->problems) {
    // A null key refuses the load even with skipDuplicates. The loop does not stop at a duplicate,
    // so a null found later decides the code: a duplicate at input 0 and a null at input 3 return
    // DB_NULL_KEY.
    if (p.status != DB_DUPLICATE_KEY) return p.status;
    if (!options_.skipDuplicates) status = DB_DUPLICATE_KEY;
  }
  if (status != DB_OK) return status;
  if (!rebuild::Active(db_)) return DB_ABORTED;
  const std::vector<bool> refused = Refused(count);
  // The dividing line of the load: up to here a failure simply returns, as nothing has been
  // written; once the journal has begun, every failure goes through Undo.
  status = BeginLoad(db_, keyFiles_);
  if (status != DB_OK) return status;
  status = Append(images, refused);
  if (status == DB_OK) status = BuildKeys();
  // The last point at which an abort is honoured; after this the result of CommitLoad decides.
  if (status == DB_OK && !rebuild::Active(db_)) status = DB_ABORTED;
  if (status == DB_OK) status = CommitLoad(db_, keyFiles_);
  return status == DB_OK ? DB_OK : Undo(status);
}

}  // namespace

int32_t CheckLoadRecords(TztDatabase* db, const uint8_t* images, uint32_t count,
                         std::vector<LoadProblem>* problems) {
  const size_t recordSize = static_cast<size_t>(db->RecordSize);
  std::vector<LoadProblem> found;
  try {
    for (int32_t i = 0; i < db->FieldCount; ++i) {
      const TztDatabaseField* f = db->Fields[i].get();
      // Both checks read the value at RecordOffset within the input image, so a key whose field
      // lies outside the record cannot be checked here.
      if (!IsFiledKey(f) || !bulk::FieldInsideRecord(db, f)) continue;
      if (f->Kind & KEY_NOT_NULL) {
        for (uint32_t r = 0; r < count; ++r) {
          if (IsNullValue(images + r * recordSize + f->RecordOffset, f->Type, f->KeySize)) {
            found.push_back({r, DB_NULL_KEY, i, 0, 0});
          }
        }
      }
      if (f->Kind & KEY_UNIQUE) {
        const int32_t status = UniqueCheck(db, f, i).Run(images, count, &found);
        if (status != DB_OK) return status;
      }
    }
    // Stable, so one record's problems stay in catalogue order. Input 4 under field 1, then inputs
    // 1 and 4 under field 2, become 1 (field 2), 4 (field 1), 4 (field 2).
    std::stable_sort(found.begin(), found.end(),
                     [](const LoadProblem& a, const LoadProblem& b) { return a.index < b.index; });
    // Handed over only at the end: when the check itself fails, the caller's list is left as it
    // was.
    problems->insert(problems->end(), found.begin(), found.end());
  } catch (const std::bad_alloc&) {
    return DB_NO_MEMORY;
  }
  return DB_OK;
}

int32_t LoadRecords(TztDatabase* db, std::string path, const uint8_t* images, uint32_t count,
                    const LoadOptions& options, LoadResult* result) {
  *result = LoadResult();
  // A null images pointer is accepted with a count of 0; such a load appends nothing but still
  // writes every filed key and the delete list anew.
  if (db == nullptr || (images == nullptr && count > 0)) return DB_NO_RESULT;
  if (db->IsListDatabase()) return DB_NO_PARENT;
  // Records and key files are written where the files are.
  if (IsRemoteAddress(ResolvePath(path))) return DB_NOT_SUPPORTED;
  int32_t status = db->Open(std::move(path), 0, OPEN_EXCLUSIVE);
  // Asked again after the open, because a path that does not look remote may still have led to a
  // server.
  if (status == DB_OK && db->IsRemote()) status = DB_NOT_SUPPORTED;
  if (status != DB_OK) {
    db->Close();
    return status;
  }
  // Set before Run, whose steps take a cleared flag as an abort.
  db->RebuildActive = true;
  try {
    status = Load(db, options, result).Run(images, count);
  } catch (const std::bad_alloc&) {
    status = DB_NO_MEMORY;  // only the check allocates this way, before anything is written
  }
  db->RebuildActive = false;
  // Releases the lock for the paths on which Run returned without Undo, including a successful
  // load.
  db->UnlockWriters();
  db->Close();
  return status;
}

uint32_t LoadKeyCount(const TztDatabase& db) {
  uint32_t keys = 0;
  for (int32_t i = 0; i < db.FieldCount; ++i) keys += IsFiledKey(db.Fields[i].get()) ? 1 : 0;
  return keys;
}

}  // namespace zt
