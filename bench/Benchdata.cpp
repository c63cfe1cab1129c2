/*
 * Makes the rows of the benchmark data set and writes them into a record database keyed by tree or
 * hash. RowSet derives each row from a seed and an index, giving every property its own generator,
 * so a row comes out the same whoever asks and in whatever order. MakeBenchDatabase declares the
 * catalogue, then hands the generator a callback that turns record numbers into rows.
 * DeclareBenchDatabase binds its catalogues to one set of values, which EncodeBenchRow fills
 * before it has the database build an image, so two encodings must not overlap.
 */
#include "Benchdata.h"

#include <algorithm>

#include "base/Endian.h"
#include "core/Database.h"
#include "Datagen.h"
#include "core/Dbtypes.h"

namespace zt::bench {

namespace {

using datagen::ItemSeed;
using datagen::Random;

constexpr char kCodeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr uint32_t kCodeMinLength = 6;
constexpr uint32_t kCodeMaxLength = 20;
constexpr uint32_t kRepeatPercent = 10;
constexpr uint32_t kDeletedPercent = 5;

// Streams of their own, so that each property can be made alone.
constexpr uint64_t kDeletedSalt = 0x44454c45544544ULL;
constexpr uint64_t kRepeatSalt = 0x524550454154ULL;
constexpr uint64_t kCodeSalt = 0x434f4445ULL;
constexpr uint64_t kAmountSalt = 0x414d4f554e54ULL;
constexpr uint64_t kShuffleSalt = 0x53485546464c45ULL;

// Hash tables: one bucket per id; code buckets are byte sums of at most 20
// characters, which stay below 4093.
constexpr int32_t kCodeBuckets = 4093;
constexpr int32_t kMinBuckets = 101;

}  // namespace

// The fields must be added in the order of kIdField to kStatusField, since the bucket counts here
// and the writes in MakeBenchDatabase address them by those indexes. The catalogue is bound to
// pointers into v, so v has to stay in place while db is used. The first failing call skips the
// rest and its code is returned.
int32_t DeclareBenchCatalogue(TztDatabase& db, BenchValues& v, uint32_t keyKind, uint32_t n) {
  const bool hash = keyKind == KIND_HASH;
  const uint32_t idKind = keyKind | KEY_UNIQUE | (hash ? KEY_WIDE_HEADER : 0);
  int32_t r = db.AddField(idKind, &v.id, TYPE_LONG, 1, "ID", "");
  if (r == 0) r = db.AddField(keyKind, v.code, TYPE_STRING, kCodeSize, "CODE", "");
  if (r == 0) r = db.AddField(KIND_NONE, &v.amount, TYPE_LONG, 1, "AMOUNT", "");
  if (r == 0) r = db.AddField(KIND_NONE, v.filler, TYPE_CHARACTER, kFillerSize, "FILLER", "");
  if (r == 0) r = db.AddField(KIND_NONE, &v.status, TYPE_REC_INFO, 1, "", "");
  if (r == 0 && hash) {
    // Small sets still get kMinBuckets: n = 50 gives 101 buckets, n = 5000 gives 5000.
    r = db.SetBucketCount(kIdField, static_cast<int32_t>(std::max<uint32_t>(n, kMinBuckets)));
  }
  if (r == 0 && hash) r = db.SetBucketCount(kCodeField, kCodeBuckets);
  return r;
}

RowSet::RowSet(uint32_t n, IdOrder order, uint64_t seed) : n_(n), order_(order), seed_(seed) {
  // Ascending ids are computed in Row, so only the random order needs the table.
  if (order == IdOrder::kRandom) shuffled_ = datagen::ShuffledNumbers(n, seed ^ kShuffleSalt);
}

bool RowSet::Deleted(uint32_t index) const {
  Random random(ItemSeed(seed_ ^ kDeletedSalt, index));
  return random.Percent(kDeletedPercent);
}

std::string RowSet::Code(uint32_t index, bool* repeated) const {
  // A repeat takes the code of an earlier row, which may itself be a repeat.
  *repeated = false;
  // Follows the chain of repeats to the row that owns its text. Below(index) gives a smaller index
  // each time and row 0 never repeats, so the loop ends. If row 50 picks row 12 and row 12 is no
  // repeat, the text is made from index 12, exactly as row 12 makes its own.
  for (;;) {
    Random pick(ItemSeed(seed_ ^ kRepeatSalt, index));
    if (index == 0 || !pick.Percent(kRepeatPercent)) break;
    index = pick.Below(index);
    *repeated = true;
  }
  Random text(ItemSeed(seed_ ^ kCodeSalt, index));
  return datagen::RandomText(text, kCodeAlphabet, kCodeMinLength, kCodeMaxLength);
}

BenchRow RowSet::Row(uint32_t index) const {
  BenchRow row;
  row.id = order_ == IdOrder::kRandom ? shuffled_[index] : static_cast<int32_t>(index + 1);
  // Seeded afresh for each row, so the amount does not depend on which rows were made before.
  row.amount = static_cast<int32_t>(Random(ItemSeed(seed_ ^ kAmountSalt, index)).Next());
  row.deleted = Deleted(index);
  row.code = Code(index, &row.repeatsCode);
  return row;
}

std::vector<uint32_t> RowSet::DeletedRecords() const {
  std::vector<uint32_t> records;
  // Asks only for the deletion draw, so no codes are made; index 0 is record 1.
  for (uint32_t i = 0; i < n_; ++i) {
    if (Deleted(i)) records.push_back(i + 1);
  }
  return records;
}

namespace {

// The values every catalogue DeclareBenchDatabase declares is bound to.
BenchValues g_values;

}  // namespace

int32_t DeclareBenchDatabase(TztDatabase* db, uint32_t keyKind, uint32_t n) {
  return DeclareBenchCatalogue(*db, g_values, keyKind, n);
}

void EncodeBenchRow(TztDatabase* db, const BenchRow& row, uint8_t* image) {
  // Clearing everything first zeroes the filler, leaves the status byte live and pads the code
  // with zeros. The copy below stops at kCodeSize - 1 bytes, so a terminating zero remains.
  g_values = BenchValues{};
  g_values.id = row.id;
  std::copy_n(row.code.data(), std::min<size_t>(row.code.size(), kCodeSize - 1), g_values.code);
  g_values.amount = row.amount;
  db->FieldsToImage(image);
}

int32_t MakeBenchDatabase(const RowSet& rows, const std::string& folder, uint32_t keyKind,
                          DataSetInfo* info) {
  TztDatabase db;
  int32_t r = DeclareBenchDatabase(&db, keyKind, rows.size());
  if (r != 0) return r;
  DataSetInfo counted;
  // Counts while it writes, which saves a second pass over the rows. Record numbers start at 1 and
  // row indexes at 0.
  auto fill = [&rows, &counted](uint32_t record, datagen::RecordImage& image) {
    BenchRow row = rows.Row(record - 1);
    image.PutInt32(kIdField, row.id);
    image.PutText(kCodeField, row.code);
    image.PutInt32(kAmountField, row.amount);
    if (row.deleted) image.MarkDeleted();
    counted.deleted += row.deleted ? 1 : 0;
    counted.repeatedCodes += row.repeatsCode ? 1 : 0;
  };
  const char* name = keyKind == KIND_HASH ? kHashDatabase : kTreeDatabase;
  r = datagen::GenerateDatabase(&db, folder + "/" + name, rows.size(), fill);
  // The caller's info is left untouched on failure, and may be null.
  if (r == 0 && info != nullptr) *info = counted;
  return r;
}

std::vector<uint8_t> DeleteListBytes(const RowSet& rows) {
  const std::vector<uint32_t> records = rows.DeletedRecords();
  std::vector<uint8_t> bytes(records.size() * 4);
  // Record 258 becomes the bytes 02 01 00 00.
  for (size_t i = 0; i < records.size(); ++i) Store32(bytes.data() + 4 * i, records[i]);
  return bytes;
}

}  // namespace zt::bench
