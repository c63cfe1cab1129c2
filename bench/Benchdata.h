// The benchmark's data set and the databases that hold it.
//
// N rows of 64-byte records: ID (signed 32-bit, 1..N shuffled or
// ascending), CODE (text of 6 to 20 upper-case letters and digits, about one
// in ten repeating an earlier row's code), AMOUNT (signed 32-bit), a 24-byte
// filler and the status byte, whose bit 0 marks about one record in twenty
// deleted. Row i is a pure function of the seed and i (only the shuffled ids
// are kept in memory), so the engine's files and SQLite's table get the same
// rows without holding them all.
//
// Two databases share that record layout: BENCHT keys ID and CODE with tree
// keys, BENCHH with hash keys. Their key files are left empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zt {
class TztDatabase;
}

namespace zt::bench {

enum class IdOrder { kRandom, kAscending };

// Catalogue indexes, shared by both databases.
constexpr int32_t kIdField = 0;
constexpr int32_t kCodeField = 1;
constexpr int32_t kAmountField = 2;
constexpr int32_t kFillerField = 3;
constexpr int32_t kStatusField = 4;
constexpr int32_t kCodeSize = 31;
constexpr int32_t kFillerSize = 24;
constexpr int32_t kRecordSize = 4 + kCodeSize + 4 + kFillerSize + 1;
static_assert(kRecordSize == 64);

// The seed every benchmark makes its rows with, so that they all time the
// same data.
constexpr uint64_t kSeed = 0x5a7462656e636831ULL;

constexpr char kTreeDatabase[] = "BENCHT";
constexpr char kHashDatabase[] = "BENCHH";

struct BenchRow {
  int32_t id = 0;
  int32_t amount = 0;
  bool deleted = false;
  bool repeatsCode = false;  // its code is an earlier row's
  std::string code;
};

class RowSet {
 public:
  RowSet(uint32_t n, IdOrder order, uint64_t seed);

  uint32_t size() const { return n_; }
  IdOrder order() const { return order_; }
  // The row of record number index + 1.
  // REQUIRES: index < size().
  BenchRow Row(uint32_t index) const;
  // Record numbers of the deleted rows, ascending.
  std::vector<uint32_t> DeletedRecords() const;

 private:
  bool Deleted(uint32_t index) const;
  std::string Code(uint32_t index, bool* repeated) const;

  uint32_t n_;
  IdOrder order_;
  uint64_t seed_;
  std::vector<int32_t> shuffled_;  // empty for ascending ids
};

// The delete list a rebuild must write for rows: their deleted record
// numbers, 4 bytes little-endian each, ascending.
std::vector<uint8_t> DeleteListBytes(const RowSet& rows);
// The value buffers of one record of either database.
struct BenchValues {
  int32_t id = 0;
  char code[kCodeSize] = {};
  int32_t amount = 0;
  char filler[kFillerSize] = {};
  uint8_t status = 0;
};

// Declares the catalogue on db with its values in v: ID (unique) and CODE
// keyed with keyKind (KIND_TREE or KIND_HASH; hash keys sized for n rows).
// 0 or AddField's code.
int32_t DeclareBenchCatalogue(TztDatabase& db, BenchValues& v, uint32_t keyKind, uint32_t n);

struct DataSetInfo {
  uint32_t deleted = 0;
  uint32_t repeatedCodes = 0;
};

// Gives db (without a catalogue) the catalogue of kTreeDatabase or
// kHashDatabase (chosen by keyKind), its hash tables sized for n records.
// 0 or a status code.
int32_t DeclareBenchDatabase(TztDatabase* db, uint32_t keyKind, uint32_t n);
// The record image of row, live, for a database that DeclareBenchDatabase
// made. REQUIRES: image holds kRecordSize bytes.
void EncodeBenchRow(TztDatabase* db, const BenchRow& row, uint8_t* image);

// Writes the rows into the database kTreeDatabase or kHashDatabase (chosen
// by keyKind, KIND_TREE or KIND_HASH) in folder. 0 or a status code.
int32_t MakeBenchDatabase(const RowSet& rows, const std::string& folder, uint32_t keyKind,
                          DataSetInfo* info);

}  // namespace zt::bench
