/*
 * Bulk-writes a database's record file from a caller's callback and supplies the seeded random
 * values such callbacks draw on. GenerateDatabase has the engine create the empty files and closes
 * them; RecordFileWriter then builds the slots chunk by chunk in memory, handing each one to the
 * callback as a RecordImage. Records marked deleted are collected on the way and become the delete
 * list, so the record file has to be finished first. Failures travel back as DB_ status codes.
 */
#include "Datagen.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "core/Database.h"
#include "core/Dbdate.h"
#include "core/Dbmain.h"
#include "core/Dbtypes.h"
#include "base/Endian.h"

namespace zt::datagen {

namespace {

// Bytes per sequential write of the record file.
constexpr size_t kChunkBytes = 1 << 20;

// Each step can be undone (xor-shift, odd multiplier), so different inputs give different results.
// Zero maps to zero, which is why callers add a constant first.
uint64_t Mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

const TztDatabaseField* FieldAt(const TztDatabase& db, int32_t field) {
  if (field < 0 || field >= db.FieldCount) return nullptr;
  return db.Fields[field].get();
}

// An empty catalogue asks for index -1 and so yields null.
const TztDatabaseField* StatusFieldOf(const TztDatabase& db) {
  return FieldAt(db, db.FieldCount - 1);
}

bool IsList(const TztDatabase& db) {
  return db.FieldCount > 0 && db.Fields[0]->Type == TYPE_LINK;
}

// Writes all of count bytes at the file pointer. 0 or -3.
int32_t WriteAll(Tztdb* file, const uint8_t* bytes, size_t count) {
  // Parts are capped at kChunkBytes, which also keeps each length within int32_t. A count of 0
  // writes nothing and succeeds, as an empty delete list needs.
  while (count > 0) {
    int32_t part = static_cast<int32_t>(std::min(count, kChunkBytes));
    if (file->Write(bytes, part) != part) return DB_WRITE_ERROR;
    bytes += part;
    count -= static_cast<size_t>(part);
  }
  return DB_OK;
}

// Writes slot 0 and the records of the record file anew, collecting the
// numbers of the deleted ones.
class RecordFileWriter {
 public:
  RecordFileWriter(TztDatabase* db, const FillRecord& fill)
      : db_(*db), fill_(fill), size_(static_cast<size_t>(db->RecordSize)) {}

  int32_t Write(uint32_t count, std::vector<uint32_t>* deleted) {
    const std::string name =
        db_.Path + (IsList(db_) ? LIST_RECORD_FILE_EXTENSION : RECORD_FILE_EXTENSION);
    Tztdb file;
    if (file.Create(name) != DB_OK) return DB_CANT_OPEN;
    // With 100-byte records a chunk holds 10485 slots; a record larger than kChunkBytes still gets
    // a chunk of one.
    const size_t perChunk = std::max<size_t>(1, kChunkBytes / size_);
    std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[perChunk * size_]);
    if (!chunk) return DB_NO_MEMORY;
    // Slot 0 goes out with the first chunk; record r sits at slot r.
    uint64_t slot = 0;
    int32_t status = DB_OK;
    // There are count + 1 slots, hence <=. For count 25000 and 10485 slots a chunk, the rounds
    // write 10485, 10485 and 4031 slots; count 0 writes slot 0 alone.
    while (status == DB_OK && slot <= count) {
      const size_t slots = static_cast<size_t>(std::min<uint64_t>(perChunk, count + 1 - slot));
      // The buffer is reused, so without this, fields the callback leaves unset would keep bytes
      // from the previous chunk.
      std::memset(chunk.get(), 0, slots * size_);
      for (size_t i = 0; i < slots; ++i) {
        FillSlot(static_cast<uint32_t>(slot + i), count, chunk.get() + i * size_, deleted);
      }
      status = WriteAll(&file, chunk.get(), slots * size_);
      slot += slots;
    }
    // A failed close counts as a write error, but does not replace an earlier status.
    if (file.Close() != DB_OK && status == DB_OK) status = DB_WRITE_ERROR;
    return status;
  }

 private:
  void FillSlot(uint32_t record, uint32_t count, uint8_t* bytes,
                std::vector<uint32_t>* deleted) {
    const TztDatabaseField* status = StatusFieldOf(db_);
    const bool serials = status->Type == TYPE_REC_INFO_EX;
    uint8_t* serial = bytes + status->RecordOffset + SERIAL_OFFSET;
    if (record == 0) {
      if (serials) Store32(serial, count);  // the last serial given out
      return;
    }
    RecordImage image(db_, bytes);
    fill_(record, image);
    // Stored after the callback, so the serial is the record number whatever the callback wrote
    // there.
    if (serials) Store32(serial, record);
    // Slots are filled in rising order, which is what makes the delete list ascending and free of
    // duplicates.
    if (image.Deleted()) deleted->push_back(record);
  }

  TztDatabase& db_;
  const FillRecord& fill_;
  size_t size_;
};

int32_t WriteDeleteList(const TztDatabase& db, const std::vector<uint32_t>& deleted) {
  Tztdb file;
  if (file.Create(db.Path + DELETE_LIST_EXTENSION) != DB_OK) return DB_CANT_OPEN;
  std::vector<uint8_t> bytes(deleted.size() * DELETE_ENTRY_SIZE);
  for (size_t i = 0; i < deleted.size(); ++i) {
    EncodeDeleteEntry(deleted[i], bytes.data() + i * DELETE_ENTRY_SIZE);
  }
  int32_t status = WriteAll(&file, bytes.data(), bytes.size());
  if (file.Close() != DB_OK && status == DB_OK) status = DB_WRITE_ERROR;
  return status;
}

}  // namespace

// ---- Random -------------------------------------------------------------------

uint64_t Random::Next() {
  // The odd step takes the state through all 2^64 values before it repeats.
  state_ += 0x9e3779b97f4a7c15ULL;
  return Mix(state_);
}

// Scales the upper 32 bits of one draw: 0x80000000 with bound 100 gives 50. A bound of 0 returns
// without drawing, so the stream does not advance.
uint32_t Random::Below(uint32_t bound) {
  if (bound == 0) return 0;
  // Multiply-shift: unbiased enough for test data, and without division.
  return static_cast<uint32_t>(((Next() >> 32) * bound) >> 32);
}

// The inner Mix scatters neighbouring indexes; a plain seed ^ index would give seed 2, index 3 the
// same result as seed 3, index 2.
uint64_t ItemSeed(uint64_t seed, uint64_t index) {
  return Mix(seed ^ Mix(index + 0x632be59bd9b4e019ULL));
}

// Fisher-Yates from the back: each number stays in exactly once, so the result can fill a unique
// key. For n = 3, draws 0 and 1 turn 1 2 3 into 3 2 1.
std::vector<int32_t> ShuffledNumbers(uint32_t n, uint64_t seed) {
  std::vector<int32_t> numbers(n);
  for (uint32_t i = 0; i < n; ++i) numbers[i] = static_cast<int32_t>(i + 1);
  Random random(seed);
  for (uint32_t i = n; i > 1; --i) std::swap(numbers[i - 1], numbers[random.Below(i)]);
  return numbers;
}

std::string RandomText(Random& random, std::string_view alphabet, uint32_t minLength,
                       uint32_t maxLength) {
  // Lengths 3 to 8 use Below(6), 0 to 5, added to 3. The length is drawn before the characters;
  // another order would change the data of every seed.
  const uint32_t length = minLength + random.Below(maxLength - minLength + 1);
  std::string text(length, ' ');
  for (char& c : text) c = alphabet[random.Below(static_cast<uint32_t>(alphabet.size()))];
  return text;
}

// ---- RecordImage --------------------------------------------------------------

uint8_t* RecordImage::FieldBytes(int32_t field) const {
  // The pointer leads into the writer's chunk buffer, so a callback must not keep it after
  // returning.
  const TztDatabaseField* f = FieldAt(db_, field);
  return f != nullptr ? slot_ + f->RecordOffset : nullptr;
}

int32_t RecordImage::FieldSize(int32_t field) const {
  const TztDatabaseField* f = FieldAt(db_, field);
  return f != nullptr ? f->KeySize : 0;
}

// A shorter value leaves the rest of the field as it was; a longer one loses its tail. The 32-bit
// value 0x12345678 put into a 2-byte field leaves 78 56.
void RecordImage::PutBytes(int32_t field, const void* bytes, size_t size) {
  uint8_t* at = FieldBytes(field);
  if (at == nullptr) return;
  std::memcpy(at, bytes, std::min(size, static_cast<size_t>(FieldSize(field))));
}

void RecordImage::PutByte(int32_t field, uint8_t value) { PutBytes(field, &value, 1); }

void RecordImage::PutInt16(int32_t field, int16_t value) {
  uint8_t bytes[2];
  Store16(bytes, static_cast<uint16_t>(value));
  PutBytes(field, bytes, sizeof bytes);
}

void RecordImage::PutInt32(int32_t field, int32_t value) {
  uint8_t bytes[4];
  Store32(bytes, static_cast<uint32_t>(value));
  PutBytes(field, bytes, sizeof bytes);
}

void RecordImage::PutInt64(int32_t field, int64_t value) {
  uint8_t bytes[8];
  Store64(bytes, static_cast<uint64_t>(value));
  PutBytes(field, bytes, sizeof bytes);
}

void RecordImage::PutDouble(int32_t field, double value) {
  static_assert(std::numeric_limits<double>::is_iec559, "IEEE doubles on disk");
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  PutInt64(field, static_cast<int64_t>(bits));
}

void RecordImage::PutText(int32_t field, std::string_view text) {
  const TztDatabaseField* f = FieldAt(db_, field);
  if (f == nullptr) return;
  const bool terminated = f->Type == TYPE_STRING || f->Type == TYPE_ISTRING;
  // A KeySize of 31 holds 30 characters and a zero in the terminated types; other types may use
  // every byte.
  const size_t room = static_cast<size_t>(std::max(0, f->KeySize - (terminated ? 1 : 0)));
  uint8_t* at = slot_ + f->RecordOffset;
  std::memset(at, 0, static_cast<size_t>(f->KeySize));
  std::memcpy(at, text.data(), std::min(room, text.size()));
}

void RecordImage::PutWideText(int32_t field, std::string_view text) {
  const TztDatabaseField* f = FieldAt(db_, field);
  if (f == nullptr) return;
  const size_t room = static_cast<size_t>(std::max(0, f->KeySize / 2 - 1));
  uint8_t* at = slot_ + f->RecordOffset;
  std::memset(at, 0, static_cast<size_t>(f->KeySize));
  for (size_t i = 0; i < std::min(room, text.size()); ++i) {
    // The cast through uint8_t prevents sign extension: byte 0xE5 becomes 0x00E5, not 0xFFE5. Each
    // byte becomes one unit, so multi-byte encodings are not decoded.
    Store16(at + 2 * i, static_cast<uint8_t>(text[i]));
  }
}

void RecordImage::PutDate(int32_t field, int32_t day, int32_t month, int32_t year,
                          int32_t hour, int32_t minute, int32_t second) {
  const TztDatabaseField* f = FieldAt(db_, field);
  if (f == nullptr) return;
  uint8_t* at = slot_ + f->RecordOffset;
  // The packed form has no room for a time of day, so hour, minute and second are dropped. No form
  // checks ranges here.
  if (f->Type == TYPE_TIME) {
    Store16(at + TIME_YEAR_OFFSET, static_cast<uint16_t>(year));
    at[TIME_MONTH_OFFSET] = static_cast<uint8_t>(month);
    at[TIME_DAY_OFFSET] = static_cast<uint8_t>(day);
    return;
  }
  if (f->Type != TYPE_DATE && f->Type != TYPE_DATE_TIME) return;
  const struct {
    int32_t offset;
    int32_t value;
  } members[] = {{DATE_SECOND_OFFSET, second}, {DATE_MINUTE_OFFSET, minute},
                 {DATE_HOUR_OFFSET, hour},     {DATE_DAY_OFFSET, day},
                 {DATE_MONTH_OFFSET, month},   {DATE_YEAR_OFFSET, year}};
  for (const auto& m : members) SetDateMember(at, m.offset, static_cast<int16_t>(m.value));
}

void RecordImage::MarkDeleted() {
  if (db_.FieldCount > 0) db_.MarkDeletedImage(slot_);
}

bool RecordImage::Deleted() const {
  return db_.FieldCount > 0 && db_.IsDeletedImage(slot_);
}

// ---- GenerateDatabase ---------------------------------------------------------

int32_t GenerateDatabase(TztDatabase* db, const std::string& name, uint32_t count,
                         const FillRecord& fill, GenerateResult* result) {
  // Close comes before the status check, so db is closed on failure too, and before the record
  // file is created again under the same name.
  int32_t status = db->Create(name);
  db->Close();
  if (status != DB_OK) return status;
  // Data files stay below 4 GiB.
  const uint64_t bytes = (static_cast<uint64_t>(count) + 1) * static_cast<uint32_t>(db->RecordSize);
  // Worked out in 64 bits so the product cannot wrap: 100-byte records allow at most 42,949,671
  // besides slot 0. A refusal leaves the files Create made in place.
  if (bytes > std::numeric_limits<uint32_t>::max()) return DB_WRITE_ERROR;
  std::vector<uint32_t> deleted;
  status = RecordFileWriter(db, fill).Write(count, &deleted);
  if (status == DB_OK && !IsList(*db)) status = WriteDeleteList(*db, deleted);
  if (status == DB_OK && result != nullptr) {
    result->records = count;
    result->deleted = static_cast<uint32_t>(deleted.size());
  }
  return status;
}

}  // namespace zt::datagen
