// Hash keys: the hash function, the slot and entry primitives, the searches,
// insert and remove, the record-level operations and open/create/close.

#include "keys/Dbhash.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/Database.h"
#include "core/Dbdate.h"
#include "core/Dbmain.h"
#include "core/Dbwait.h"
#include "base/Endian.h"

namespace zt {

namespace {

constexpr int32_t kSecondsPerDay = 86400;
// Byte offset of the serial number in a type 12 value.
constexpr int32_t kSerialOffset = 1;
// Room for "%d" of any 32-bit number and its terminator.
constexpr int32_t kDecimalTextSize = 16;

// ---- Little-endian words ----------------------------------------------------

int32_t Signed16(const uint8_t* p) { return static_cast<int16_t>(Load16(p)); }
int32_t Signed32(const uint8_t* p) { return static_cast<int32_t>(Load32(p)); }

// The absolute value in 32-bit arithmetic: the most negative number stays
// negative, and the caller then takes 0.
int32_t WrappingAbs(int32_t v) {
  return v < 0 ? static_cast<int32_t>(0u - static_cast<uint32_t>(v)) : v;
}

// ---- The hash function --------------------------------------------------------

// The decimal text of a number summed; the reversed text of types 9 and 10
// has the same bytes and so the same sum.
uint32_t DecimalSum(int32_t value, uint32_t buckets) {
  char text[kDecimalTextSize];
  const int n = std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
  return HashByteSum(reinterpret_cast<const uint8_t*>(text), n, buckets);
}

// The value truncated toward zero, as the processor's conversion gives it:
// NaN and values beyond the 64-bit range become the most negative number.
int64_t TruncateDouble(const uint8_t* p) {
  const uint64_t bits = Load64(p);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(d >= -kLimit && d < kLimit)) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Bytes of the value a number type's hash reads; 0 for a type without a
// hash (the byte and text types are summed in HashBucketOf).
int32_t HashedBytes(int32_t type) {
  switch (type) {
    case TYPE_SHORT_RAW: case TYPE_SHORT: case TYPE_SHORT_TEXT: case TYPE_SHORT_RTEXT:
      return 2;
    case TYPE_LONG_RAW: case TYPE_LONG: case TYPE_LONG_TEXT: case TYPE_LONG_RTEXT:
    case TYPE_LONG_DESC: case TYPE_TIME:
      return 4;
    case TYPE_REC_INFO_EX:
      return kSerialOffset + 4;
    case TYPE_INT64_RAW: case TYPE_INT64: case TYPE_DOUBLE:
      return 8;
    case TYPE_DATE: case TYPE_DATE_TIME:
      return DATE_SIZE;
    default:
      return 0;
  }
}

// The type's hash number h before the modulo; may be negative (then 0).
int64_t HashNumber(const uint8_t* value, int32_t type) {
  switch (type) {
    case TYPE_SHORT_RAW: case TYPE_SHORT:
      return WrappingAbs(Signed16(value));
    case TYPE_LONG_RAW: case TYPE_LONG: case TYPE_LONG_DESC:
      return WrappingAbs(Signed32(value));
    case TYPE_DATE:
      return WrappingAbs(DayNumber(value));
    case TYPE_TIME: {
      uint8_t date[DATE_SIZE];
      ExpandPackedDate(value, date);
      return WrappingAbs(DayNumber(date));
    }
    case TYPE_DATE_TIME: {
      const uint32_t seconds = static_cast<uint32_t>(DayNumber(value)) * kSecondsPerDay +
                               static_cast<uint32_t>(SecondsOfDay(value));
      return WrappingAbs(static_cast<int32_t>(seconds));
    }
    case TYPE_REC_INFO_EX:
      return Signed32(value + kSerialOffset);
    case TYPE_INT64_RAW: case TYPE_INT64: {
      const int64_t rest = static_cast<int64_t>(Load64(value)) % HASH_INT64_DIVISOR;
      return WrappingAbs(static_cast<int32_t>(static_cast<uint32_t>(rest)));
    }
    case TYPE_DOUBLE:
      return WrappingAbs(static_cast<int32_t>(static_cast<uint32_t>(TruncateDouble(value))));
    default:
      return 0;
  }
}

// ---- Field helpers --------------------------------------------------------------

int32_t EntrySize(const TztDatabaseField* f) { return f->KeySize + HASH_ENTRY_WORDS_SIZE; }

uint32_t Buckets(const TztDatabaseField* f) {
  return static_cast<uint32_t>(HashSettleBucketCount(f->BucketCount));
}

int64_t TableEnd(const TztDatabaseField* f) {
  return f->HeaderSize + static_cast<int64_t>(HASH_SLOT_SIZE) * Buckets(f);
}

// Position as the unsigned file offset it stands for.
int64_t Pos(const TztDatabaseField* f) { return static_cast<uint32_t>(f->Position); }

void SetPos(TztDatabaseField* f, uint32_t offset) { f->Position = static_cast<int32_t>(offset); }

bool IsHashKey(const TztDatabaseField* f) { return KeyKind(f->Kind) == KIND_HASH; }

bool Ready(const TztDatabaseField* f) {
  return f->KeyFile && f->Value && f->NodeBuffer && f->SaveBuffer && f->KeySize >= 0 &&
         f->BufferSize >= EntrySize(f);
}

bool SkipsValue(const TztDatabaseField* f) {
  return (f->Kind & KEY_SKIP_NULL) && IsNullValue(f->Value, f->Type, f->KeySize);
}

bool Matches(const TztDatabaseField* f) {
  return CompareValues(f->NodeBuffer.get(), f->Value, f->Type, f->KeySize) == 0;
}

// ---- Bounded file primitives --------------------------------------------------

// The file's length; a failing query is retried kRetryBudget times.
int64_t FileSize(Tztdb* file) {
  uint64_t length = 0;
  const int32_t result = FileLength(file, &length);
  return result == DB_OK ? static_cast<int64_t>(length) : DB_LSEEK_ERROR;
}

int32_t ReadBytes(Tztdb* file, void* buffer, int32_t n, int64_t offset) {
  return file->ReadAt(buffer, n, static_cast<int32_t>(offset)) == n ? DB_OK : DB_READ_ERROR;
}

// Seek, then WriteHere with the database's write-through flag.
int32_t WriteBytes(TztDatabase* db, Tztdb* file, const void* data, int32_t n, int64_t offset) {
  const int32_t at = static_cast<int32_t>(offset);
  const int32_t sought = RetryBounded(
      [&] { return file->Seek(at, SEEK_FROM_START) == at ? DB_OK : DB_LSEEK_ERROR; });
  if (sought != DB_OK) return sought;
  const int32_t done = file->WriteHere(db->WriteThrough ? 1 : 0, data, static_cast<uint32_t>(n));
  return done == n ? DB_OK : DB_WRITE_ERROR;
}

// A lock held by another is waited for without limit; any other failure is
// tried kRetryBudget times and then returned.
int32_t LockByte(Tztdb* file, int64_t offset) {
  return WaitLockByte(file, static_cast<uint32_t>(offset));
}

int32_t UnlockByte(Tztdb* file, int64_t offset) {
  return ReleaseLockByte(file, static_cast<uint32_t>(offset));
}

// Sets the length (zero-filling) and flushes when writing through.
int32_t Grow(TztDatabase* db, Tztdb* file, int64_t length) {
  if (length > HASH_MAX_OFFSET) {
    db->FullFile = file->Name();
    return DB_FILE_FULL_STATUS;
  }
  int32_t result = RetryBounded([&] {
    return file->SetSize(static_cast<uint32_t>(length)) == DB_OK ? DB_OK : DB_WRITE_ERROR;
  });
  if (result == DB_OK) {
    result = RetryBounded(
        [&] { return file->FlushIf(db->WriteThrough ? 1 : 0) < 0 ? DB_WRITE_ERROR : DB_OK; });
  }
  return result;
}

// ---- Chain walks ------------------------------------------------------------------

// Bounds a walk along a chain. The entries of a chain lie apart behind the
// slot table, so a walk that takes more steps than the file has room for
// entries has met a cycle (or overlapping entries) of a damaged file.
// A walk that a key command goes on with from call to call counts in the
// field's ChainSteps instead (positive forward, negative backward, begun
// again on a turn), so that a loop cannot be walked one call at a time.
class ChainWalk {
 public:
  ChainWalk() = default;
  // Counts into f->ChainSteps; forward tells the direction of the walk.
  ChainWalk(TztDatabaseField* f, bool forward) : shared_(&f->ChainSteps), sign_(forward ? 1 : -1) {
    if ((*shared_ >= 0) != forward) *shared_ = 0;
    steps_ = *shared_ * sign_;
  }

  // Counts one move to another entry. 0, or -20 past the bound.
  int32_t Step(TztDatabaseField* f) {
    ++steps_;
    if (shared_ != nullptr) *shared_ = steps_ * sign_;
    if (steps_ <= limit_) return DB_OK;
    limit_ = Capacity(f);  // computed late and again, as the file may grow
    return steps_ <= limit_ ? DB_OK : DB_KEY_LINK_ERROR;
  }

 private:
  static int64_t Capacity(TztDatabaseField* f) {
    const int64_t size = FileSize(f->KeyFile.get());
    const int64_t room = size - TableEnd(f);
    return room > 0 ? room / EntrySize(f) : 0;
  }

  int64_t* shared_ = nullptr;
  int64_t sign_ = 1;
  int64_t steps_ = 0;
  int64_t limit_ = 0;
};

// Whether the entry just read (its key in NodeBuffer) names a record that
// still holds that key; emptied entries do not stand.
int32_t EntryStands(TztDatabase* db, TztDatabaseField* f, const HashEntry& e, bool* stands) {
  return db->KeyEntryStands(e.record, f, f->NodeBuffer.get(), stands);
}

// Moves to offset and reads the entry there, as one step of the walk.
int32_t StepTo(TztDatabase* db, TztDatabaseField* f, ChainWalk* walk, uint32_t offset,
               HashEntry* entry) {
  if (offset == Pos(f)) return DB_KEY_LINK_ERROR;  // an entry that links to itself
  SetPos(f, offset);
  const int32_t result = walk->Step(f);
  return result != DB_OK ? result : HashReadEntry(db, f, entry);
}

int32_t NextEntry(TztDatabase* db, TztDatabaseField* f, ChainWalk* walk) {
  HashEntry e;
  int32_t result = HashReadEntry(db, f, &e);
  if (result != DB_OK) return result;
  uint32_t before = 0;  // the entry the walk came from to the last one
  while (e.next != 0) {
    const uint32_t from = static_cast<uint32_t>(Pos(f));
    result = StepTo(db, f, walk, e.next, &e);
    // The entry reached must link back: a chain bent back on itself does not.
    if (result == DB_OK && e.prev != from) result = DB_KEY_LINK_ERROR;
    bool stands = false;
    if (result == DB_OK) result = EntryStands(db, f, e, &stands);
    if (result != DB_OK || stands) return result;
    before = from;
  }
  // End of the chain: it must be where the slot says, or one entry past
  // it. An insert writes the new entry whole, links the old tail to it, and
  // names it in the slot last; a writer that ended in between leaves that
  // one entry, which names a record still marked deleted (or not yet
  // holding the value), and the next insert of the bucket links past it.
  const int64_t last = Pos(f);
  result = HashCompute(db, f);
  HashSlot slot;
  if (result == DB_OK) result = HashReadSlot(db, f, &slot);
  if (result != DB_OK) return result;
  if (last == slot.tail) return DB_END_OF_FILE;
  return before != 0 && before == slot.tail ? DB_END_OF_FILE : DB_KEY_LINK_ERROR;
}

int32_t PrevEntry(TztDatabase* db, TztDatabaseField* f, ChainWalk* walk) {
  HashEntry e;
  int32_t result = HashReadEntry(db, f, &e);
  if (result != DB_OK) return result;
  bool stands = false;
  do {
    if (e.prev == 0) {
      SetPos(f, 0);
      return DB_BEGIN_OF_FILE;
    }
    const uint32_t from = static_cast<uint32_t>(Pos(f));
    result = StepTo(db, f, walk, e.prev, &e);
    if (result == DB_OK && e.next != from) result = DB_KEY_LINK_ERROR;
    if (result == DB_OK) result = EntryStands(db, f, e, &stands);
    if (result != DB_OK) return result;
  } while (!stands);
  return DB_OK;
}

int32_t NextMatch(TztDatabase* db, TztDatabaseField* f, ChainWalk* walk) {
  for (;;) {
    const int32_t result = NextEntry(db, f, walk);
    if (result != DB_OK || Matches(f)) return result;
  }
}

int32_t PrevMatch(TztDatabase* db, TztDatabaseField* f, ChainWalk* walk) {
  for (;;) {
    const int32_t result = PrevEntry(db, f, walk);
    if (result != DB_OK || Matches(f)) return result;
  }
}

// The first (or last) live entry of the value's bucket, matching the value
// when match is set.
int32_t StartSearch(TztDatabase* db, TztDatabaseField* f, bool fromTail, bool match) {
  if (!Ready(f)) return DB_NOT_OPEN;
  int32_t result = HashCompute(db, f);
  HashSlot slot;
  if (result == DB_OK) result = HashReadSlot(db, f, &slot);
  if (result != DB_OK) return result;
  const uint32_t first = fromTail ? slot.tail : slot.head;
  if (first == 0) return DB_END_OF_FILE;
  f->ChainSteps = 0;
  ChainWalk walk(f, !fromTail);
  HashEntry e;
  result = StepTo(db, f, &walk, first, &e);
  bool stands = false;
  if (result == DB_OK) result = EntryStands(db, f, e, &stands);
  if (result != DB_OK) return result;
  if (stands && (!match || Matches(f))) return DB_OK;
  if (match) return fromTail ? PrevMatch(db, f, &walk) : NextMatch(db, f, &walk);
  return fromTail ? PrevEntry(db, f, &walk) : NextEntry(db, f, &walk);
}

// Empties the first entry of the slot's chain that holds record.
int32_t EmptyEntryOf(TztDatabase* db, TztDatabaseField* f, uint32_t record) {
  HashSlot slot;
  int32_t result = HashReadSlot(db, f, &slot);
  if (result != DB_OK) return result;
  ChainWalk walk;
  for (uint32_t at = slot.head;;) {
    HashEntry e;
    result = StepTo(db, f, &walk, at, &e);
    if (result != DB_OK) return result;
    if (e.record == record) {
      e.record = 0;
      return HashWriteEntry(db, f, e);
    }
    if (e.next == 0) return DB_OK;
    at = e.next;
  }
}

// KEY_UNIQUE: no standing entry of the value belongs to another record than
// db->CurrentRecord.
int32_t CheckUnique(TztDatabase* db, TztDatabaseField* f) {
  int32_t result = HashFind(db, f);
  while (result == DB_OK) {
    HashEntry e;
    result = HashReadEntry(db, f, &e);
    if (result != DB_OK) return result;
    if (static_cast<int32_t>(e.record) != db->CurrentRecord) return DB_DUPLICATE_KEY;
    result = HashNextMatch(db, f);
  }
  return result == DB_END_OF_FILE ? DB_OK : result;
}

// Whether an entry of the value's bucket files record under the value,
// standing or not: one left by an update that ended half way, which a
// second entry would show twice once the record holds the value.
int32_t HasAnyEntry(TztDatabase* db, TztDatabaseField* f, uint32_t record, bool* has) {
  *has = false;
  int32_t result = HashCompute(db, f);
  HashSlot slot;
  if (result == DB_OK) result = HashReadSlot(db, f, &slot);
  ChainWalk walk;
  for (uint32_t at = slot.head; result == DB_OK && at != 0 && !*has;) {
    HashEntry e;
    result = StepTo(db, f, &walk, at, &e);
    *has = result == DB_OK && e.record == record && Matches(f);
    at = e.next;
  }
  return result;
}

// Repeats an insert that fails, at most kRetryBudget times.
int32_t InsertRepeated(TztDatabase* db, TztDatabaseField* f, uint32_t record) {
  return RetryBounded([&] { return HashInsert(db, f, record); });
}

// ---- Open ---------------------------------------------------------------------------

int32_t AllocateBuffers(TztDatabaseField* f) {
  f->BufferSize = EntrySize(f);
  const size_t size = static_cast<size_t>(f->BufferSize);
  if (!f->NodeBuffer) f->NodeBuffer.reset(new (std::nothrow) uint8_t[size]());
  if (!f->SaveBuffer) f->SaveBuffer.reset(new (std::nothrow) uint8_t[size]());
  return f->NodeBuffer && f->SaveBuffer ? DB_OK : DB_NO_MEMORY;
}

int32_t WriteHeader(TztDatabase* db, TztDatabaseField* f) {
  uint8_t header[HASH_WIDE_HEADER];
  EncodeHashHeader(static_cast<uint32_t>(f->BucketCount), header);
  return WriteBytes(db, f->KeyFile.get(), header, f->HeaderSize, HASH_HEADER_AT);
}

// A fresh file: the header and an empty slot table.
int32_t LayOut(TztDatabase* db, TztDatabaseField* f) {
  if (TableEnd(f) > HASH_MAX_OFFSET) return DB_KEY_NODE_ERROR;
  const int32_t result = WriteHeader(db, f);
  return result != DB_OK ? result : Grow(db, f->KeyFile.get(), TableEnd(f));
}

// Settles BucketCount from the catalogue's count and the file's header.
int32_t SettleBuckets(TztDatabase* db, TztDatabaseField* f, bool writable) {
  const int64_t catalogue = f->BucketCount < 0 ? -static_cast<int64_t>(f->BucketCount)
                                               : f->BucketCount;
  const int64_t size = FileSize(f->KeyFile.get());
  if (size < 0) return static_cast<int32_t>(size);
  if (size == 0) {
    f->BucketCount = HashSettleBucketCount(catalogue);
    return writable ? LayOut(db, f) : DB_OK;
  }
  uint8_t header[HASH_WIDE_HEADER] = {};
  if (size < f->HeaderSize) return DB_READ_ERROR;
  int32_t result = ReadBytes(f->KeyFile.get(), header, f->HeaderSize, HASH_HEADER_AT);
  if (result != DB_OK) return result;
  const int64_t stored = f->HeaderSize == HASH_WIDE_HEADER ? Signed32(header) : Load16(header);
  if (catalogue != 0 && catalogue != stored) {
    f->BucketCount = HashSettleBucketCount(catalogue);
    return writable ? WriteHeader(db, f) : DB_OK;
  }
  // A header of 0 or a negative wide header is damage; settle it as a fresh
  // file would, so that no hash divides by zero.
  f->BucketCount = HashSettleBucketCount(stored);
  return DB_OK;
}

int32_t OpenHashFile(TztDatabase* db, TztDatabaseField* f, int32_t mode) {
  int32_t result = AllocateBuffers(f);
  if (result != DB_OK) return result;
  f->KeyFile.reset(new (std::nothrow) Tztdb());
  if (!f->KeyFile) return DB_NO_MEMORY;
  const std::string name = db->KeyFileName(f);
  result = f->KeyFile->Open(name, mode);
  if (result != DB_OK && !(mode & OPEN_READ_ONLY)) result = f->KeyFile->Create(name);
  if (result != DB_OK) {
    f->KeyFile.reset();
    return result;
  }
  f->HeaderSize = HashHeaderSize(f->Kind);
  return SettleBuckets(db, f, !(mode & OPEN_READ_ONLY));
}

}  // namespace

// ---- Inner operations ---------------------------------------------------------------

int32_t HashHeaderSize(uint32_t kind) {
  return (kind & KEY_WIDE_HEADER) ? HASH_WIDE_HEADER : HASH_NARROW_HEADER;
}

int32_t HashSettleBucketCount(int64_t count) {
  if (count < 0) count = -count;
  if (count == 0) return HASH_DEFAULT_BUCKETS;
  return count > HASH_MAX_BUCKETS ? static_cast<int32_t>(HASH_MAX_BUCKETS)
                                  : static_cast<int32_t>(count);
}

int32_t HashBucketOfNumber(const uint8_t* value, int32_t type, int32_t keySize,
                           uint32_t buckets, uint32_t* bucket) {
  const int32_t needed = HashedBytes(type);
  if (needed == 0 || value == nullptr || keySize < needed) return DB_NOT_KEY_FIELD;
  if (buckets == 0) return DB_KEY_NODE_ERROR;
  uint32_t result = 0;
  switch (type) {
    case TYPE_LONG_TEXT: case TYPE_LONG_RTEXT:
      result = DecimalSum(Signed32(value), buckets);
      break;
    case TYPE_SHORT_TEXT: case TYPE_SHORT_RTEXT:
      result = DecimalSum(Signed16(value), buckets);
      break;
    default: {
      const int64_t h = HashNumber(value, type);
      result = h < 0 ? 0 : static_cast<uint32_t>(h % buckets);
    }
  }
  if (bucket) *bucket = result;
  return DB_OK;
}

int64_t HashSlotOffset(int32_t headerSize, uint32_t bucket) {
  return headerSize + static_cast<int64_t>(HASH_SLOT_SIZE) * bucket;
}

int32_t HashCompute(TztDatabase*, TztDatabaseField* field) {
  if (field->Value == nullptr) return DB_NOT_KEY_FIELD;
  // NodeBuffer holds the value being hashed.
  if (field->NodeBuffer && KeyCopySize(field->Type, field->Count) <= field->BufferSize) {
    KeyCopy(field->NodeBuffer.get(), field->Value, field->Type, field->Count);
  }
  uint32_t bucket = 0;
  const int32_t result = HashBucketOf(field->Value, field->Type, field->Count, field->KeySize,
                                      Buckets(field), &bucket);
  if (result != DB_OK) return result;
  const int64_t slot = HashSlotOffset(field->HeaderSize, bucket);
  if (slot > HASH_MAX_OFFSET) return DB_KEY_NODE_ERROR;
  field->Position = static_cast<int32_t>(slot);
  return DB_OK;
}

namespace {

// 0 when Position is a slot of the table and lies inside the file.
int32_t CheckSlot(TztDatabaseField* f) {
  if (!Ready(f)) return DB_NOT_OPEN;
  const int64_t relative = Pos(f) - f->HeaderSize;
  if (relative < 0 || relative >= TableEnd(f) - f->HeaderSize) return DB_KEY_NODE_ERROR;
  if (relative % HASH_SLOT_SIZE != 0) return DB_LSEEK_ERROR;
  // A damaged header can announce a table longer than the file. A hash file
  // only grows while open, so a length seen once answers most asks.
  return f->KeyFile->Reaches(static_cast<uint64_t>(Pos(f)) + HASH_SLOT_SIZE) ? DB_OK
                                                                           : DB_KEY_NODE_ERROR;
}

// 0 when Position is an entry behind the table, wholly inside the file.
int32_t CheckEntry(TztDatabaseField* f) {
  if (!Ready(f)) return DB_NOT_OPEN;
  if (Pos(f) < TableEnd(f)) return DB_KEY_LINK_ERROR;
  return f->KeyFile->Reaches(static_cast<uint64_t>(Pos(f)) + static_cast<uint32_t>(EntrySize(f)))
             ? DB_OK
             : DB_LSEEK_ERROR;
}

}  // namespace

int32_t HashReadSlot(TztDatabase*, TztDatabaseField* field, HashSlot* slot) {
  int32_t result = CheckSlot(field);
  uint8_t bytes[HASH_SLOT_SIZE];
  if (result == DB_OK) result = ReadBytes(field->KeyFile.get(), bytes, HASH_SLOT_SIZE, Pos(field));
  if (result == DB_OK && slot) *slot = DecodeHashSlot(bytes);
  return result;
}

int32_t HashWriteSlot(TztDatabase* db, TztDatabaseField* field, const HashSlot& slot) {
  const int32_t result = CheckSlot(field);
  if (result != DB_OK) return result;
  uint8_t bytes[HASH_SLOT_SIZE];
  EncodeHashSlot(slot, bytes);
  return WriteBytes(db, field->KeyFile.get(), bytes, HASH_SLOT_SIZE, Pos(field));
}

int32_t HashReadEntry(TztDatabase*, TztDatabaseField* field, HashEntry* entry) {
  int32_t result = CheckEntry(field);
  if (result == DB_OK) {
    result = ReadBytes(field->KeyFile.get(), field->NodeBuffer.get(), EntrySize(field), Pos(field));
  }
  if (result == DB_OK && entry) *entry = DecodeHashEntry(field->NodeBuffer.get() + field->KeySize);
  return result;
}

int32_t HashWriteEntry(TztDatabase* db, TztDatabaseField* field, const HashEntry& entry) {
  const int32_t result = CheckEntry(field);
  if (result != DB_OK) return result;
  uint8_t words[HASH_ENTRY_WORDS_SIZE];
  EncodeHashEntry(entry, words);
  return WriteBytes(db, field->KeyFile.get(), words, HASH_ENTRY_WORDS_SIZE,
                    Pos(field) + field->KeySize);
}

int64_t HashAppendEntry(TztDatabase* db, TztDatabaseField* field, const HashEntry& entry) {
  if (!Ready(field)) return DB_NOT_OPEN;
  Tztdb* file = field->KeyFile.get();
  const int32_t n = EntrySize(field);
  std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[static_cast<size_t>(n)]);
  if (!image) return DB_NO_MEMORY;
  std::memcpy(image.get(), field->Value, static_cast<size_t>(field->KeySize));
  EncodeHashEntry(entry, image.get() + field->KeySize);
  const int32_t locked = LockByte(file, HASH_HEADER_AT);
  if (locked != DB_OK) return locked;
  int64_t result = FileSize(file);
  if (result >= 0 && !FitsInFile(static_cast<uint64_t>(result), static_cast<uint64_t>(n))) {
    db->FullFile = file->Name();
    result = DB_FILE_FULL_STATUS;
  }
  if (result >= 0) {
    const int32_t written = WriteBytes(db, file, image.get(), n, result);
    if (written != DB_OK) result = written;
  }
  const int32_t unlocked = UnlockByte(file, HASH_HEADER_AT);
  return result >= 0 && unlocked != DB_OK ? unlocked : result;
}

int32_t HashAddEntry(TztDatabase* db, TztDatabaseField* field, HashSlot* slot, uint32_t record) {
  if (SkipsValue(field)) return DB_OK;
  const int32_t slotPos = field->Position;
  const uint32_t oldTail = slot->tail;
  // The new entry is complete before anything points to it, so a reader
  // walking the chain never meets a half-written entry.
  const int64_t added = HashAppendEntry(db, field, HashEntry{oldTail, 0, record});
  if (added < 0) return static_cast<int32_t>(added);
  const uint32_t at = static_cast<uint32_t>(added);
  int32_t result = DB_OK;
  if (oldTail == 0) {
    slot->head = at;
  } else {
    SetPos(field, oldTail);
    HashEntry tail;
    result = HashReadEntry(db, field, &tail);
    if (result != DB_OK) return result;
    // The old tail's next word before the slot: a writer that ends in
    // between leaves one entry past the tail, which walks accept as the end
    // (NextEntry) and the next insert links past; the other order would
    // leave a tail that the chain never reaches.
    tail.next = at;
    result = HashWriteEntry(db, field, tail);
    if (result != DB_OK) return result;
  }
  slot->tail = at;
  field->Position = slotPos;
  return HashWriteSlot(db, field, *slot);
}

int32_t HashFind(TztDatabase* db, TztDatabaseField* field) {
  return StartSearch(db, field, false, true);
}

int32_t HashFindLast(TztDatabase* db, TztDatabaseField* field) {
  return StartSearch(db, field, true, true);
}

int32_t HashFirstEntry(TztDatabase* db, TztDatabaseField* field) {
  return StartSearch(db, field, false, false);
}

int32_t HashLastEntry(TztDatabase* db, TztDatabaseField* field) {
  return StartSearch(db, field, true, false);
}

int32_t HashNextMatch(TztDatabase* db, TztDatabaseField* field) {
  if (!Ready(field)) return DB_NOT_OPEN;
  ChainWalk walk(field, true);
  return NextMatch(db, field, &walk);
}

int32_t HashPrevMatch(TztDatabase* db, TztDatabaseField* field) {
  if (!Ready(field)) return DB_NOT_OPEN;
  ChainWalk walk(field, false);
  return PrevMatch(db, field, &walk);
}

int32_t HashNextEntry(TztDatabase* db, TztDatabaseField* field) {
  if (!Ready(field)) return DB_NOT_OPEN;
  ChainWalk walk(field, true);
  return NextEntry(db, field, &walk);
}

int32_t HashPrevEntry(TztDatabase* db, TztDatabaseField* field) {
  if (!Ready(field)) return DB_NOT_OPEN;
  ChainWalk walk(field, false);
  return PrevEntry(db, field, &walk);
}

// ---- Key commands and record operations --------------------------------------------

int32_t HashRead(TztDatabase* db, TztDatabaseField* field, int32_t command) {
  int32_t result = DB_NO_RESULT;
  switch (command) {
    case KEY_EQUAL: case KEY_FIRST: result = HashFind(db, field); break;
    case KEY_NEXT: result = HashNextMatch(db, field); break;
    case KEY_PREVIOUS: result = HashPrevMatch(db, field); break;
    case KEY_LAST: result = HashFindLast(db, field); break;
    case KEY_NEXT_DUPLICATE: result = HashNextEntry(db, field); break;
    case KEY_PREVIOUS_DUPLICATE: result = HashPrevEntry(db, field); break;
    case KEY_FIRST_DUPLICATE: result = HashFirstEntry(db, field); break;
    case KEY_LAST_DUPLICATE: result = HashLastEntry(db, field); break;
    default: result = DB_UNKNOWN_COMMAND;
  }
  if (result == DB_OK) {
    HashEntry entry;
    result = HashReadEntry(db, field, &entry);
    if (result == DB_OK) db->CurrentRecord = static_cast<int32_t>(entry.record);
  }
  db->LastStatus = result;
  return result;
}

int32_t HashInsert(TztDatabase* db, TztDatabaseField* field, uint32_t record) {
  if (!Ready(field)) return DB_NOT_OPEN;
  if (SkipsValue(field)) return DB_OK;
  int32_t result = HashCompute(db, field);
  if (result != DB_OK) return result;
  Tztdb* file = field->KeyFile.get();
  const int64_t slotPos = Pos(field);
  result = LockByte(file, slotPos);
  if (result != DB_OK) return result;
  HashSlot slot;
  result = HashReadSlot(db, field, &slot);
  if (result == DB_OK) result = HashAddEntry(db, field, &slot, record);
  const int32_t unlocked = UnlockByte(file, slotPos);
  return result != DB_OK ? result : unlocked;
}

int32_t HashRemove(TztDatabase* db, TztDatabaseField* field, uint32_t record) {
  if (!Ready(field)) return DB_NOT_OPEN;
  int32_t result = HashCompute(db, field);
  if (result != DB_OK) return result;
  Tztdb* file = field->KeyFile.get();
  const int64_t slotPos = Pos(field);
  result = LockByte(file, slotPos);
  if (result != DB_OK) return result;
  result = LockByte(file, HASH_HEADER_AT);
  if (result == DB_OK) {
    result = EmptyEntryOf(db, field, record);
    const int32_t headerUnlocked = UnlockByte(file, HASH_HEADER_AT);
    if (result == DB_OK) result = headerUnlocked;
  }
  const int32_t unlocked = UnlockByte(file, slotPos);
  return result != DB_OK ? result : unlocked;
}

int32_t HashCheckRecord(TztDatabase* db) {
  for (int32_t i = 0; i < db->FieldCount; ++i) {
    TztDatabaseField* f = db->Fields[i].get();
    if (!IsHashKey(f)) continue;
    if ((f->Kind & KEY_NOT_NULL) && IsNullValue(f->Value, f->Type, f->KeySize)) {
      return DB_NULL_KEY;
    }
    if (!(f->Kind & KEY_UNIQUE)) continue;
    const int32_t result = CheckUnique(db, f);
    if (result != DB_OK) return result;
  }
  return DB_OK;
}

int32_t HashInsertRecord(TztDatabase* db) {
  for (int32_t i = 0; i < db->FieldCount; ++i) {
    TztDatabaseField* f = db->Fields[i].get();
    if (!IsHashKey(f)) continue;
    const int32_t result = InsertRepeated(db, f, static_cast<uint32_t>(db->CurrentRecord));
    if (result != DB_OK) return result;
  }
  return DB_OK;
}

int32_t HashRoomForRecord(TztDatabase* db) {
  for (int32_t i = 0; i < db->FieldCount; ++i) {
    TztDatabaseField* f = db->Fields[i].get();
    if (!IsHashKey(f) || !f->KeyFile) continue;
    const int32_t result = db->RoomFor(f->KeyFile.get(), static_cast<uint64_t>(EntrySize(f)));
    if (result != DB_OK) return result;
  }
  return DB_OK;
}

namespace {

// Calls step(f, saved) for every hash key whose value differs from its
// before image in db->SavedRecord (saved); stops at the first failure.
template <typename Step>
int32_t ForEachChanged(TztDatabase* db, Step step) {
  for (int32_t i = 0; i < db->FieldCount; ++i) {
    TztDatabaseField* f = db->Fields[i].get();
    if (!IsHashKey(f)) continue;
    if (!db->SavedRecord || !Ready(f)) return DB_NOT_OPEN;
    const uint8_t* saved = db->SavedRecord.get() + f->RecordOffset;
    if (CompareValues(f->Value, saved, f->Type, f->KeySize) == 0) continue;
    const int32_t result = step(f, saved);
    if (result != DB_OK) return result;
  }
  return DB_OK;
}

}  // namespace

int32_t HashFileChanged(TztDatabase* db) {
  const uint32_t record = static_cast<uint32_t>(db->CurrentRecord);
  return ForEachChanged(db, [&](TztDatabaseField* f, const uint8_t*) {
    if (SkipsValue(f)) return DB_OK;
    // The record still holds the old value, so its entry under the new one
    // does not stand yet: look for the record's entry of any standing.
    bool has = false;
    int32_t result = HasAnyEntry(db, f, record, &has);
    if (result == DB_OK && !has) result = InsertRepeated(db, f, record);
    return result;
  });
}

int32_t HashUnfileChanged(TztDatabase* db) {
  const uint32_t record = static_cast<uint32_t>(db->CurrentRecord);
  return ForEachChanged(db, [&](TztDatabaseField* f, const uint8_t* saved) {
    const size_t size = static_cast<size_t>(f->KeySize);
    std::memcpy(f->SaveBuffer.get(), f->Value, size);
    std::memcpy(f->Value, saved, size);
    if (!SkipsValue(f)) HashRemove(db, f, record);  // an absent entry is no matter
    std::memcpy(f->Value, f->SaveBuffer.get(), size);
    return DB_OK;
  });
}

int32_t HashUpdateRecord(TztDatabase* db) {
  const int32_t result = HashFileChanged(db);
  return result != DB_OK ? result : HashUnfileChanged(db);
}

int32_t OpenHashFiles(TztDatabase* db, int32_t mode) {
  for (int32_t i = 0; i < db->FieldCount; ++i) {
    TztDatabaseField* f = db->Fields[i].get();
    if (!IsHashKey(f)) continue;
    const int32_t result = OpenHashFile(db, f, mode);
    if (result != DB_OK) return result;
  }
  return DB_OK;
}

int32_t CreateHashFiles(TztDatabase* db) {
  for (int32_t i = 0; i < db->FieldCount; ++i) {
    TztDatabaseField* f = db->Fields[i].get();
    if (!IsHashKey(f)) continue;
    f->KeyFile.reset(new (std::nothrow) Tztdb());
    if (!f->KeyFile) return DB_NO_MEMORY;
    const int32_t result = f->KeyFile->Create(db->KeyFileName(f));
    if (result != DB_OK) return result;
  }
  return DB_OK;
}

int32_t CloseHashFiles(TztDatabase* db) {
  for (int32_t i = 0; i < db->FieldCount; ++i) {
    TztDatabaseField* f = db->Fields[i].get();
    if (!IsHashKey(f) || !f->KeyFile) continue;
    f->KeyFile->Close();
    f->KeyFile.reset();
  }
  return DB_OK;
}

}  // namespace zt
