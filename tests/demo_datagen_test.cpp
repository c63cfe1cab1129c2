// The data generator: what it writes must be a database the engine opens
// and reads as if its records had been added one by one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/Database.h"
#include "Datagen.h"
#include "core/Dbtypes.h"
#include "base/Endian.h"
#include "test_util.h"

namespace zt {
namespace {

using datagen::GenerateDatabase;
using datagen::GenerateResult;
using datagen::RecordImage;
using test::TempDir;

// Deleted: every fourth record. Texts longer than their field.
bool IsDeleted(uint32_t record) { return record % 4 == 0; }
// Record 1 gives "name-1-longer-than-sixteen", 26 characters for a 16-byte field, so the read-back
// test sees the cut: "name-1-longer-t" and a closing zero.
std::string NameOf(uint32_t record) { return "name-" + std::to_string(record) + "-longer-than-sixteen"; }

struct Values {
  int32_t id = 0;
  char name[16] = {};
  int64_t big = 0;
  double weight = 0;
  uint8_t taken[DATE_SIZE] = {};
  uint8_t status[REC_INFO_EX_SIZE] = {};
};

// The order of the AddField calls fixes the field numbers, 0 for ID up to 5 for the status, which
// Fill and the tests use as bare indexes.
void Declare(TztDatabase& db, Values& v, int32_t statusType) {
  ASSERT_EQ(db.AddField(KIND_TREE | KEY_UNIQUE, &v.id, TYPE_LONG, 1, "ID", ""), DB_OK);
  ASSERT_EQ(db.AddField(KIND_HASH, v.name, TYPE_STRING, 16, "NAME", ""), DB_OK);
  ASSERT_EQ(db.AddField(KIND_NONE, &v.big, TYPE_INT64, 1, "BIG", ""), DB_OK);
  ASSERT_EQ(db.AddField(KIND_NONE, &v.weight, TYPE_DOUBLE, 1, "WEIGHT", ""), DB_OK);
  ASSERT_EQ(db.AddField(KIND_NONE, v.taken, TYPE_DATE, 1, "TAKEN", ""), DB_OK);
  ASSERT_EQ(db.AddField(KIND_NONE, v.status, statusType, 1, "", ""), DB_OK);
  // Far fewer buckets than records: the 30000 live names of the largest run must share 31 chains.
  ASSERT_EQ(db.SetBucketCount(1, 31), DB_OK);
}

// Values depend on the record number alone, so a test can work them out again. IDs are negated, so
// records written in ascending order arrive at the tree in descending key order.
void Fill(uint32_t record, RecordImage& image) {
  image.PutInt32(0, -static_cast<int32_t>(record));
  image.PutText(1, NameOf(record));
  // A multiple of 2^32 has only zeros in its low half, so a value cut to 32 bits would read back
  // as 0.
  image.PutInt64(2, 0x100000000LL * record);
  image.PutDouble(3, record / 4.0);
  image.PutDate(4, 7, 2, 2024, 13, 14, 15);
  if (IsDeleted(record)) image.MarkDeleted();
}

// Kept apart from the parameterised fixture so that a test needing one particular status type can
// name it.
class Generated : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.File("GEN"); }

  void Generate(uint32_t count, int32_t statusType) {
    TztDatabase db;
    Values values;
    Declare(db, values, statusType);
    GenerateResult made;
    ASSERT_EQ(GenerateDatabase(&db, Path(), count, Fill, &made), DB_OK);
    // The generator must leave the database closed, since each test then opens the same files
    // through a second object.
    EXPECT_FALSE(db.IsOpen);
    EXPECT_EQ(made.records, count);
    // Whole division counts the multiples of four: 10 records have 2 deleted, 4 and 8.
    EXPECT_EQ(made.deleted, count / 4);
  }

  // Opens the generated database from its format file, as the tools do.
  void Open(TztDatabase& db) {
    // The catalogue comes first because db arrives with no fields declared, and the tests read
    // through db.Fields.
    ASSERT_EQ(db.OpenCatalogue(Path()), DB_OK);
    ASSERT_EQ(db.Open(Path()), DB_OK);
  }

  TempDir dir_;
};

// Both kinds of status field.
class Datagen : public Generated, public ::testing::WithParamInterface<int32_t> {
 protected:
  // This overload hides the two-argument one of the base, hence the qualified call.
  void Generate(uint32_t count) { Generated::Generate(count, GetParam()); }
};

TEST_P(Datagen, RecordsReadBackWithTheirValuesAndCounts) {
  const uint32_t count = 40000;  // 55-byte records: three 1 MiB writes
  Generate(count);
  TztDatabase db;
  Open(db);
  EXPECT_EQ(db.RecordCount(), static_cast<int32_t>(count));
  EXPECT_EQ(db.LiveRecordCount(), static_cast<int32_t>(count - count / 4));

  // 1 MiB holds 19065 whole records of 55 bytes, so 19064 to 19066 lie around the end of the first
  // write. 19064 and 40000 are multiples of four: ReadRecord must return deleted records too, with
  // their values intact.
  for (uint32_t record : {1u, 2u, 19064u, 19065u, 19066u, count}) {
    SCOPED_TRACE(record);
    ASSERT_EQ(db.ReadRecord(record, 0), DB_OK);
    EXPECT_EQ(static_cast<int32_t>(Load32(db.Fields[0]->Value)), -static_cast<int32_t>(record));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(db.Fields[1]->Value)), NameOf(record).substr(0, 15));
    EXPECT_EQ(Load64(db.Fields[2]->Value), 0x100000000ULL * record);
    double weight = 0;
    std::memcpy(&weight, db.Fields[3]->Value, sizeof weight);
    // Exact comparison works because quarters have an exact binary form.
    EXPECT_EQ(weight, record / 4.0);
    const uint8_t* taken = db.Fields[4]->Value;
    EXPECT_EQ(Load16(taken + 6), 7);  // day, month (0 = January), year
    EXPECT_EQ(Load16(taken + 8), 2);
    EXPECT_EQ(Load16(taken + 10), 2024);
    EXPECT_EQ(Load16(taken + 4), 13);
  }
  // A deleted record is seen as deleted.
  ASSERT_EQ(db.SetCurrentRecord(4), DB_OK);
  EXPECT_EQ(db.MoveToRecord(KEY_EQUAL, 0), DB_RECORD_DELETED);
  ASSERT_EQ(db.SetCurrentRecord(3), DB_OK);
  // From record 3 the next live one is 5, as 4 is skipped.
  EXPECT_EQ(db.MoveToRecord(KEY_NEXT, 0), DB_OK);
  EXPECT_EQ(db.CurrentRecord, 5);
}

TEST_P(Datagen, DeleteListIsAscendingAndTheNextRecordTakesTheHighestSlot) {
  const uint32_t count = 10;
  Generate(count);
  std::vector<uint8_t> list = test::ReadAll(Path() + ".ztx");
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(Load32(list.data()), 4u);
  EXPECT_EQ(Load32(list.data() + 4), 8u);

  TztDatabase db;
  Open(db);
  ASSERT_EQ(db.NewRecord(), DB_OK);
  // The list holds 4 then 8 and the slot is taken from its end, so record 8 is used again and the
  // live count goes from 8 to 9.
  EXPECT_EQ(db.CurrentRecord, 8);
  EXPECT_EQ(db.LiveRecordCount(), 9);
}

TEST_F(Generated, SerialNumbersCarryOnAfterTheGeneratedOnes) {
  const uint32_t count = 10;
  Generate(count, TYPE_REC_INFO_EX);
  TztDatabase db;
  Open(db);
  ASSERT_EQ(db.ReadRecord(6, 0), DB_OK);
  // The serial number sits after the first status byte and equals the record number. The next one
  // is 11, not 9: deleted records have used up serials as well.
  EXPECT_EQ(Load32(db.Fields[5]->Value + 1), 6u);
  ASSERT_EQ(db.AssignSerial(), DB_OK);
  EXPECT_EQ(Load32(db.Fields[5]->Value + 1), count + 1);
}

INSTANTIATE_TEST_SUITE_P(StatusTypes, Datagen, ::testing::Values(TYPE_REC_INFO, TYPE_REC_INFO_EX),
                         [](const auto& info) { return "Type" + std::to_string(info.param); });

TEST(DatagenList, ListDatabaseGetsItsListFileAndNoDeleteList) {
  TempDir dir;
  struct {
    uint8_t link[LINK_SIZE];
    uint8_t status;
  } v{};
  TztDatabase db;
  ASSERT_EQ(db.AddField(KIND_NONE, v.link, TYPE_LINK, 1, "LINK", ""), DB_OK);
  ASSERT_EQ(db.AddField(KIND_NONE, &v.status, TYPE_REC_INFO, 1, "", ""), DB_OK);
  auto fill = [](uint32_t record, RecordImage& image) {
    Store32(image.FieldBytes(0), record * 10);
    if (record == 2) image.MarkDeleted();
  };
  ASSERT_EQ(GenerateDatabase(&db, dir.File("KIDS"), 3, fill), DB_OK);
  std::vector<uint8_t> records = test::ReadAll(dir.File("KIDS.ztl"));
  // Three records make four slots because slot 0 comes before record 1. Record n therefore starts
  // at n times the record size, and the byte just before record 3 is the status that ends record
  // 2.
  ASSERT_EQ(records.size(), 4u * (LINK_SIZE + 1));
  EXPECT_EQ(Load32(records.data() + 3 * (LINK_SIZE + 1)), 30u);
  EXPECT_EQ(records[3 * (LINK_SIZE + 1) - 1], 1);  // record 2's status
  EXPECT_FALSE(test::Exists(dir.File("KIDS.ztr")));
  EXPECT_TRUE(test::ReadAll(dir.File("KIDS.ztx")).empty());
}

TEST(DatagenErrors, FailuresComeBackAsStatusCodes) {
  TempDir dir;
  // Static keeps the 64 KiB block off the stack.
  struct {
    char block[1 << 16];
    uint8_t status;
  } static v;
  const auto noFill = [](uint32_t, RecordImage&) {};
  TztDatabase big;
  ASSERT_EQ(big.AddField(KIND_NONE, v.block, TYPE_CHARACTER, sizeof v.block, "", ""), DB_OK);
  ASSERT_EQ(big.AddField(KIND_NONE, &v.status, TYPE_REC_INFO, 1, "", ""), DB_OK);
  // 65537 slots of 65537 bytes would pass 4 GiB: refused before writing.
  EXPECT_EQ(GenerateDatabase(&big, dir.File("BIG"), 65536, noFill), DB_WRITE_ERROR);
  // The file exists but is one slot long, 65537 bytes, so none of the 65536 records was written.
  EXPECT_EQ(test::ReadAll(dir.File("BIG.ztr")).size(), sizeof v.block + 1);

  TztDatabase lost;
  ASSERT_EQ(lost.AddField(KIND_NONE, &v.status, TYPE_REC_INFO, 1, "", ""), DB_OK);
  // Any failure will do here; the exact code is not pinned.
  EXPECT_NE(GenerateDatabase(&lost, dir.File("no/such/folder/X"), 1, noFill), DB_OK);

  // A database with no fields declared is turned down with a status code of its own.
  TztDatabase empty;
  EXPECT_EQ(GenerateDatabase(&empty, dir.File("EMPTY"), 1, noFill), DB_FORMAT_MISMATCH);
}

}  // namespace
}  // namespace zt
