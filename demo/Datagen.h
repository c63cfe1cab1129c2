// Data generation: makes databases of many records fast, for the demo data
// folder, tests and benchmarks.
//
// Filing a million records one by one through AddRecord keeps every key in
// step and is far too slow for that. GenerateDatabase instead lets the
// engine make the empty database (format file, record file, delete list,
// key files) and then writes the record file itself in large sequential
// writes, and the delete list in one write. The key files stay as Create
// made them, empty, and list anchors and links stay as the caller wrote
// them: a generated database must have its keys rebuilt (RebuildKey) before
// it is searched by key.
//
// Everything here is deterministic: the same seed gives the same data on
// every platform and standard library.
//
// Thread safety: none shared; each object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zt {
class TztDatabase;
}

namespace zt::datagen {

// Pseudo-random numbers (SplitMix64). Unlike the standard distributions its
// results do not depend on the standard library.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  // Uniform in 0 .. bound - 1; 0 when bound is 0.
  uint32_t Below(uint32_t bound);
  // True with the chance percent in 100.
  bool Percent(uint32_t percent) { return Below(100) < percent; }

 private:
  uint64_t state_;
};

// A seed of its own for item index of a stream seeded with seed, so that
// item i can be made without making the items before it.
uint64_t ItemSeed(uint64_t seed, uint64_t index);

// 1 .. n in an order shuffled by seed.
std::vector<int32_t> ShuffledNumbers(uint32_t n, uint64_t seed);

// minLength .. maxLength characters drawn from alphabet.
// REQUIRES: alphabet not empty; minLength <= maxLength.
std::string RandomText(Random& random, std::string_view alphabet, uint32_t minLength,
                       uint32_t maxLength);

// One record slot being filled. Each Put writes a value into a field's
// bytes in the record form the engine reads (little-endian), never past
// the field's KeySize bytes; a field index outside the catalogue is
// ignored. Texts are cut so that a terminator always fits.
// REQUIRES: slot holds RecordSize bytes of db; db's catalogue does not
// change while the image is used.
class RecordImage {
 public:
  RecordImage(const TztDatabase& db, uint8_t* slot) : db_(db), slot_(slot) {}

  void PutByte(int32_t field, uint8_t value);
  void PutInt16(int32_t field, int16_t value);
  void PutInt32(int32_t field, int32_t value);
  void PutInt64(int32_t field, int64_t value);
  void PutDouble(int32_t field, double value);
  // Types 0, 4, 19: bytes of text, then zeros.
  void PutText(int32_t field, std::string_view text);
  // Types 23, 24: each character widened to a 16-bit unit, then zeros.
  void PutWideText(int32_t field, std::string_view text);
  // Types 11 and 18 (date-time record) and 14 (packed date); month 0 is
  // January. Other types are left alone.
  void PutDate(int32_t field, int32_t day, int32_t month, int32_t year,
               int32_t hour = 0, int32_t minute = 0, int32_t second = 0);
  // Raw bytes, at most the field's size.
  void PutBytes(int32_t field, const void* bytes, size_t size);

  // The deleted flag of the status field (the last field).
  void MarkDeleted();
  bool Deleted() const;

  // The field's bytes in the slot, or null for an index outside the
  // catalogue.
  uint8_t* FieldBytes(int32_t field) const;
  // KeySize of the field, 0 outside the catalogue.
  int32_t FieldSize(int32_t field) const;

 private:
  const TztDatabase& db_;
  uint8_t* slot_;
};

// Fills the slot of record number record (1 .. count), which arrives
// zero-filled.
using FillRecord = std::function<void(uint32_t record, RecordImage& image)>;

struct GenerateResult {
  uint32_t records = 0;  // slots written after slot 0
  uint32_t deleted = 0;  // of them marked deleted
};

// Makes the database name (a path without extension, or "APP:DB") with the
// catalogue of db, which must have been built with AddField (and
// SetBucketCount for its hash keys, whose files carry the bucket count):
// Create, Close, then the record file is rewritten with slot 0 and count
// records from fill, in order. A status field of type 12 gets the serial
// number record in each record and count in slot 0, as if every record had
// been added. Outside list databases the delete list is written with the
// numbers of the records marked deleted, ascending. db is closed on return;
// db->Path is the database's resolved path.
// 0; Create's code; -5 when a file cannot be made; -3 for a short write or a
// record file that would reach 4 GiB; -24.
int32_t GenerateDatabase(TztDatabase* db, const std::string& name, uint32_t count,
                         const FillRecord& fill, GenerateResult* result = nullptr);

}  // namespace zt::datagen
