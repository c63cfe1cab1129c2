// Files between 2 GiB and the 4 GiB a data file may hold: record, key and
// delete-list files grown sparse (a hole costs no disk), then add, find,
// update, delete and rebuild across the 2 GiB line, and an add refused
// before anything is written when a file would pass its largest length.
//
// Records are 1 MiB wide, so that a file of 4 GiB has only some 4,000 slots:
// the padding slots are marked deleted one byte each, and the stepwise
// rebuild reads the key field of each slot, never gigabytes of holes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/Database.h"
#include "core/Db.h"
#include "core/Dbmain.h"
#include "core/Dbtypes.h"
#include "rebuild/Rebuild.h"
#include "rebuild/Verify.h"
#include "test_util.h"

namespace zt {
namespace {

using test::TempDir;

constexpr int32_t kId = 0;    // unique tree key
constexpr int32_t kCode = 1;  // hash key
constexpr int32_t kBlobCount = 1 << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

uint64_t LengthOf(const std::string& path) {
  std::error_code ec;
  const uintmax_t length = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(length);
}

// Grows a file with a hole; the bytes it adds read as zeros.
void GrowSparse(const std::string& path, uint64_t length) {
  std::error_code ec;
  std::filesystem::resize_file(path, length, ec);
  ASSERT_FALSE(ec) << path << ": " << ec.message();
}

// Writes n bytes at offset. Through a stream, whose offsets have 64 bits on
// every system: fseek's long has 32 on Windows.
void PutAt(std::fstream& file, uint64_t offset, const void* bytes, size_t n) {
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(n));
  ASSERT_TRUE(file.good()) << offset;
}

void Put32(uint8_t* p, int32_t v) { std::memcpy(p, &v, sizeof v); }
int32_t Get32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

class LargeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(db_.AddField(KIND_TREE | KEY_UNIQUE, id_, TYPE_LONG, 1, "ID", ""), DB_OK);
    ASSERT_EQ(db_.AddField(KIND_HASH, code_, TYPE_LONG, 1, "CODE", ""), DB_OK);
    blob_.assign(kBlobCount, 0);
    ASSERT_EQ(db_.AddField(KIND_NONE, blob_.data(), TYPE_STRING, kBlobCount, "BLOB", ""), DB_OK);
    ASSERT_EQ(db_.AddField(KIND_NONE, &status_, TYPE_REC_INFO, 1, "", ""), DB_OK);
    ASSERT_EQ(db_.Create(Path()), DB_OK);
    Add(1, 100);
    Add(2, 200);
  }
  void TearDown() override { db_.Close(); }

  std::string Path() const { return dir_.File("BIG"); }
  std::string Records() const { return Path() + ".ztr"; }
  std::string Tree() const { return Path() + ".t01"; }
  std::string Hash() const { return Path() + ".h01"; }
  std::string DeleteList() const { return Path() + ".ztx"; }
  uint64_t R() const { return static_cast<uint64_t>(db_.RecordSize); }

  int32_t TryAdd(int32_t id, int32_t code) {
    db_.ClearRecord();
    Put32(id_, id);
    Put32(code_, code);
    return db_.AddRecord();
  }
  void Add(int32_t id, int32_t code) { ASSERT_EQ(TryAdd(id, code), DB_OK) << id; }

  // The record numbers a key finds for a value.
  std::vector<uint32_t> Find(int32_t field, int32_t value) {
    std::vector<uint32_t> out;
    Put32(db_.Fields[field]->Value, value);
    const int32_t next = field == kId ? KEY_NEXT_DUPLICATE : KEY_NEXT;
    for (int32_t s = db_.GetRecord(field, KEY_EQUAL, 0); s == DB_OK && out.size() < 10;
         s = db_.GetRecord(field, next, 0)) {
      out.push_back(static_cast<uint32_t>(db_.CurrentRecord));
    }
    return out;
  }
  std::vector<int32_t> IdsInKeyOrder() {
    std::vector<int32_t> out;
    for (int32_t s = db_.GetRecord(kId, KEY_FIRST, 0); s == DB_OK && out.size() < 100;
         s = db_.GetRecord(kId, KEY_NEXT, 0)) {
      out.push_back(Get32(id_));
    }
    return out;
  }

  // Pads the record file with deleted slots up to about length bytes (the
  // next whole slot); returns the number the next appended record gets.
  uint32_t PadRecords(uint64_t length) {
    db_.Close();
    const uint64_t r = R();
    const uint64_t slots = (length + r - 1) / r;
    const uint64_t from = LengthOf(Records()) / r;
    GrowSparse(Records(), slots * r);
    std::fstream file(Records(), std::ios::in | std::ios::out | std::ios::binary);
    EXPECT_TRUE(file.is_open());
    for (uint64_t s = from; file.good() && s < slots; ++s) {
      PutAt(file, s * r + r - 1, &RECORD_DELETED, 1);
    }
    file.close();
    EXPECT_EQ(db_.Open(Path()), DB_OK);
    return static_cast<uint32_t>(slots);
  }

  // Finds, updates, deletes a record and finds again: every step on offsets
  // past where the padding put them.
  void ExpectRoundTrip(int32_t id, uint32_t record) {
    EXPECT_EQ(Find(kId, id), std::vector<uint32_t>{record});
    EXPECT_EQ(Find(kCode, id * 100), std::vector<uint32_t>{record});
    ASSERT_EQ(db_.GetRecord(kId, KEY_EQUAL, 0), DB_OK);
    Put32(code_, id * 100 + 1);
    ASSERT_EQ(db_.UpdateRecord(), DB_OK);
    EXPECT_EQ(Find(kCode, id * 100), std::vector<uint32_t>{});
    EXPECT_EQ(Find(kCode, id * 100 + 1), std::vector<uint32_t>{record});
    EXPECT_EQ(TryAdd(id, 7), DB_DUPLICATE_KEY);  // the unique key still holds
    Put32(id_, id);
    ASSERT_EQ(db_.GetRecord(kId, KEY_EQUAL, 0), DB_OK);
    ASSERT_EQ(db_.DeleteRecord(), DB_OK);
    EXPECT_EQ(Find(kId, id), std::vector<uint32_t>{});
  }

  // Both keys rebuilt stepwise find the records that stand.
  void ExpectRebuildsFind(const std::vector<std::pair<int32_t, uint32_t>>& records) {
    db_.Close();
    RebuildOptions stepwise;
    stepwise.method = RebuildMethod::kStepwise;
    ASSERT_EQ(RebuildKey(&db_, Path(), kId, 0, 0, stepwise), DB_OK);
    ASSERT_EQ(RebuildKey(&db_, Path(), kCode, 0, 0, stepwise), DB_OK);
    ASSERT_EQ(db_.Open(Path()), DB_OK);
    for (const auto& [id, record] : records) {
      EXPECT_EQ(Find(kId, id), std::vector<uint32_t>{record}) << id;
    }
  }

  TempDir dir_;
  TztDatabase db_;
  uint8_t id_[4] = {};
  uint8_t code_[4] = {};
  std::vector<uint8_t> blob_;
  uint8_t status_ = 0;
};

// A record file that an add takes across 2 GiB, one wholly past it, and
// one whose next slot would still fit under 4 GiB.
TEST_F(LargeFileTest, RecordFileAcrossTwoGiB) {
  for (const uint64_t length : {2 * kGiB - R() / 2, 2 * kGiB + 3 * R(), 4 * kGiB - 2 * R() - 2}) {
    SCOPED_TRACE(length);
    const uint32_t next = PadRecords(length);
    const int32_t id = static_cast<int32_t>(next);
    Add(id, id * 100);
    ASSERT_EQ(static_cast<uint32_t>(db_.CurrentRecord), next);
    EXPECT_GT(LengthOf(Records()), 2 * kGiB);
    ExpectRoundTrip(id, next);
    Add(-id, 1);
    EXPECT_EQ(Find(kId, -id), std::vector<uint32_t>{next}) << "the deleted slot is reused";
    ExpectRebuildsFind({{1, 1}, {2, 2}, {-id, next}});
  }
}

// The next slot would pass the largest length: the add is refused before
// anything is written, and says which file is full.
TEST_F(LargeFileTest, FullRecordFileRefusesAdd) {
  const uint32_t slots = PadRecords(MAX_FILE_LENGTH - R() + 1);
  const uint64_t records = LengthOf(Records());
  const uint64_t tree = LengthOf(Tree());
  const uint64_t hash = LengthOf(Hash());
  EXPECT_EQ(TryAdd(7, 700), DB_FILE_FULL_STATUS);
  EXPECT_EQ(db_.FullFile, Records());
  EXPECT_NE(FileFullMessage(db_.FullFile).find("is full"), std::string::npos);
  EXPECT_EQ(LengthOf(Records()), records);
  EXPECT_EQ(LengthOf(Tree()), tree);
  EXPECT_EQ(LengthOf(Hash()), hash);
  EXPECT_EQ(Find(kId, 7), std::vector<uint32_t>{});
  // The last slot, near 4 GiB, still reads.
  db_.SetCurrentRecord(static_cast<int32_t>(slots - 1));
  EXPECT_EQ(db_.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, 0), DB_RECORD_DELETED);
  EXPECT_EQ(db_.GetRecord(KEY_INDEX_RECORD_ORDER, KEY_EQUAL, GET_DELETED), DB_OK);
}

// Tree and hash files grown past 2 GiB: new nodes and entries lie beyond
// it; near 4 GiB the add is refused with nothing written, not filed in
// no key with the unique key then letting duplicates in.
TEST_F(LargeFileTest, KeyFilesPastTwoGiB) {
  struct Case {
    const char* name;
    bool tree;
    uint64_t length;
    bool full;
  };
  const Case cases[] = {
      {"tree across 2 GiB", true, 2 * kGiB - 8, false},
      {"tree near 4 GiB", true, 4 * kGiB - 200, false},
      {"tree full", true, MAX_FILE_LENGTH - 8, true},
      {"hash across 2 GiB", false, 2 * kGiB - 8, false},
      {"hash full", false, MAX_FILE_LENGTH - 8, true},
  };
  int32_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Close();
    const std::string file = c.tree ? Tree() : Hash();
    GrowSparse(file, c.length);
    ASSERT_EQ(db_.Open(Path()), DB_OK);
    const uint64_t records = LengthOf(Records());
    ++id;
    if (c.full) {
      EXPECT_EQ(TryAdd(id, id * 100), DB_FILE_FULL_STATUS);
      EXPECT_EQ(db_.FullFile, file);
      EXPECT_EQ(LengthOf(Records()), records) << "no slot taken";
      EXPECT_EQ(LengthOf(file), c.length);
      EXPECT_EQ(TryAdd(1, 5), DB_DUPLICATE_KEY);
      EXPECT_EQ(IdsInKeyOrder(), (std::vector<int32_t>{1, 2}));
    } else {
      Add(id, id * 100);
      EXPECT_GT(LengthOf(file), 2 * kGiB);
      const uint32_t record = static_cast<uint32_t>(db_.CurrentRecord);
      Add(id + 1000, 5);  // a second node, hung under one beyond 2 GiB
      EXPECT_EQ(IdsInKeyOrder(), (std::vector<int32_t>{1, 2, id, id + 1000}));
      ExpectRoundTrip(id, record);
      Put32(id_, id + 1000);
      ASSERT_EQ(db_.GetRecord(kId, KEY_EQUAL, 0), DB_OK);
      ASSERT_EQ(db_.DeleteRecord(), DB_OK);
    }
    // The rebuild lays the file out afresh, small again.
    ExpectRebuildsFind({{1, 1}, {2, 2}});
    EXPECT_LT(LengthOf(file), kGiB);
  }
}

// The delete list past 2 GiB: its last entry is read where it lies.
TEST_F(LargeFileTest, DeleteListPastTwoGiB) {
  Put32(id_, 2);
  ASSERT_EQ(db_.GetRecord(kId, KEY_EQUAL, 0), DB_OK);
  ASSERT_EQ(db_.DeleteRecord(), DB_OK);  // the list holds 2
  db_.Close();
  const std::vector<uint8_t> entry = test::ReadAll(DeleteList());
  ASSERT_EQ(entry.size(), 4u);
  const uint64_t at = 2 * kGiB + 4096;
  GrowSparse(DeleteList(), at);
  std::fstream file(DeleteList(), std::ios::in | std::ios::out | std::ios::binary);
  PutAt(file, at, entry.data(), entry.size());
  file.close();
  ASSERT_EQ(db_.Open(Path()), DB_OK);
  Add(9, 900);
  EXPECT_EQ(db_.CurrentRecord, 2);
  EXPECT_EQ(LengthOf(DeleteList()), at);
}

// The index check on files past 2 GiB, within its default budget: a record,
// a tree node and link and a hash entry beyond 2 GiB are read where they
// lie; what it finds is only the padding slots, deleted outside the delete
// list.
TEST_F(LargeFileTest, VerifyPastTwoGiB) {
  const uint32_t next = PadRecords(2 * kGiB + 3 * R());
  db_.Close();
  GrowSparse(Tree(), 2 * kGiB + 8);
  // Hash entries follow each other from the slot table on: the hole is
  // whole entries.
  const uint64_t entry = 4 + 12;
  const uint64_t hash = LengthOf(Hash());
  GrowSparse(Hash(), hash + (2 * kGiB - hash + entry) / entry * entry);
  ASSERT_EQ(db_.Open(Path()), DB_OK);
  const int32_t id = static_cast<int32_t>(next);
  Add(id, id * 100);
  ASSERT_EQ(static_cast<uint32_t>(db_.CurrentRecord), next);
  db_.Close();
  EXPECT_GT(LengthOf(Hash()), 2 * kGiB);

  ASSERT_EQ(db_.Open(Path(), 0, OPEN_READ_ONLY), DB_OK);
  VerifyReport report;
  ASSERT_EQ(VerifyDatabase(&db_, {}, &report), DB_OK);
  EXPECT_TRUE(report.faultyKeys.empty());
  EXPECT_EQ(report.live, 3u);
  // The padding slots; and the format file, which cannot describe the
  // 1 MiB field that the catalogue built in memory holds.
  uint32_t padding = 0;
  for (const VerifyFault& f : report.faults) {
    if (f.area == VerifyArea::kFormat) continue;
    ASSERT_TRUE(f.area == VerifyArea::kDeleteList && f.leftover) << f.file << ": " << f.what;
    ++padding;
  }
  EXPECT_EQ(padding, next - 3);
  ASSERT_EQ(report.figures.size(), 2u);
  for (const KeyFigures& f : report.figures) {
    EXPECT_GT(f.fileSize, 2 * kGiB) << f.field;
    EXPECT_EQ(f.entries, 3u) << f.field;
  }
  EXPECT_LE(report.memoryPeak, VERIFY_MEMORY_DEFAULT);
}

// Positions past INT32_MAX travel through the int32 interface as their bit
// pattern: from the start they are positions, not negative distances.
TEST(LargeFileDataTest, PositionsPastTwoGiB) {
  TempDir dir;
  Tztdb file;
  ASSERT_EQ(file.Create(dir.File("F")), DB_OK);
  const uint32_t at = 0xC0000000u;
  const int32_t word = static_cast<int32_t>(at);
  const char text[] = "far";
  EXPECT_EQ(file.WriteAt(text, 3, word), 3);
  EXPECT_EQ(file.Size(), static_cast<int32_t>(at + 3));
  char back[3] = {};
  EXPECT_EQ(file.ReadAt(back, 3, word), 3);
  EXPECT_EQ(std::string(back, 3), "far");
  EXPECT_EQ(file.Seek(word, SEEK_FROM_START), word);
  EXPECT_EQ(file.Seek(-1, SEEK_FROM_CURRENT), static_cast<int32_t>(at - 1));
  EXPECT_TRUE(FitsInFile(MAX_FILE_LENGTH - 1, 1));
  EXPECT_FALSE(FitsInFile(MAX_FILE_LENGTH, 1));
  EXPECT_FALSE(FitsInFile(1, MAX_FILE_LENGTH));
}

}  // namespace
}  // namespace zt
