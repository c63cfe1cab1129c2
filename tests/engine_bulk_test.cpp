// The bulk rebuild stages against the stepwise ones: the same databases
// rebuilt both ways must give the same files byte for byte and the same
// progress (the bulk stages send fewer positions). Data of every key type,
// on both sides of the empty key, with duplicates, case variants, deleted
// records, KEY_SKIP_NULL, text garbage behind the terminator; records
// locked by another process; aborts from another thread; failing files.
#include <gtest/gtest.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <filesystem>
#include <utility>

#include "core/Database.h"
#include "core/Db.h"
#include "core/Dbmain.h"
#include "base/Dbstatus.h"
#include "core/Dbtypes.h"
#include "base/Endian.h"
#include "database/Dbchunks.h"
#include "rebuild/Rebuild.h"
#include "rebuild/Rebuildbulk.h"
#include "FaultEnv.h"
#include "platform/Platform.h"
#include "scoped_env.h"
#include "held_elsewhere.h"
#include "test_util.h"

namespace zt {
namespace {

using test::ChildHolder;
using test::ReadAll;
using test::TempDir;

const RebuildOptions kStepwise{RebuildMethod::kStepwise};

using Bytes = std::vector<uint8_t>;

constexpr int32_t kKey = 1;  // catalogue index of the key field

// How the records' keys are laid out over the record numbers.
enum class Pattern { kRandom, kAscending, kDescending };

// A value of the type: a few values of each type, so that keys repeat,
// with the empty key among them and, for signed types, values on both
// sides of it.
Bytes RandomValue(int32_t type, int32_t keySize, std::mt19937* rng) {
  auto pick = [&](uint32_t n) { return static_cast<int32_t>((*rng)() % n); };
  Bytes v(static_cast<size_t>(keySize), 0);
  if (pick(12) == 0) return v;  // the empty key
  switch (type) {
    case TYPE_STRING:
    case TYPE_ISTRING: {
      static const char kLetters[] = "aAbBz";
      int32_t length = pick(static_cast<uint32_t>(std::min(keySize, 4) + 1));
      if (pick(15) == 0) length = keySize;  // no terminator in the record
      for (int32_t i = 0; i < length; ++i) v[i] = static_cast<uint8_t>(kLetters[pick(5)]);
      if (length + 1 < keySize && pick(4) == 0) v[length + 1] = 'q';  // behind the terminator
      return v;
    }
    case TYPE_WSTRING:
    case TYPE_IWSTRING: {
      static const uint16_t kUnits[] = {'a', 'A', 'b', 'B', 0xe9, 0x100};
      const int32_t units = keySize / 2;
      int32_t length = pick(static_cast<uint32_t>(std::min(units, 3) + 1));
      if (pick(15) == 0) length = units;
      for (int32_t i = 0; i < length; ++i) Store16(&v[i * 2], kUnits[pick(6)]);
      if (length + 1 < units && pick(4) == 0) Store16(&v[(length + 1) * 2], 'q');
      return v;
    }
    case TYPE_DATE:
    case TYPE_DATE_TIME: {
      const int16_t members[9] = {static_cast<int16_t>(pick(3) * 20), static_cast<int16_t>(pick(2)),
                                  static_cast<int16_t>(pick(3)),
                                  static_cast<int16_t>(pick(5) == 0 ? 0 : 1 + pick(3)),
                                  static_cast<int16_t>(pick(3)),
                                  static_cast<int16_t>(pick(6) == 0 ? -1 : 1999 + pick(3)),
                                  static_cast<int16_t>(pick(3)), static_cast<int16_t>(pick(3)),
                                  static_cast<int16_t>(pick(3))};
      for (int i = 0; i < 9; ++i) Store16(&v[i * 2], static_cast<uint16_t>(members[i]));
      return v;
    }
    case TYPE_TIME:
      Store16(&v[0], static_cast<uint16_t>(1999 + pick(3)));
      v[2] = static_cast<uint8_t>(pick(3));
      v[3] = static_cast<uint8_t>(pick(4) == 0 ? 0 : 1 + pick(3));
      return v;
    case TYPE_DOUBLE: {
      static const double kDoubles[] = {0.0, -0.0, 1.5, -1.5, 2.0, -3.25, 1e300, -1e-300};
      uint64_t bits;
      std::memcpy(&bits, &kDoubles[pick(8)], sizeof bits);
      Store64(v.data(), bits);
      return v;
    }
    case TYPE_REC_INFO_EX:
      v[0] = static_cast<uint8_t>(pick(2));
      Store32(&v[1], static_cast<uint32_t>(pick(6)));
      v[5] = static_cast<uint8_t>(pick(2));
      return v;
    case TYPE_CHARACTER:
    case TYPE_BYTE:
    case TYPE_REC_INFO: {
      static const uint8_t kBytes[] = {0, 1, 'a', 0xff};
      for (auto& b : v) b = kBytes[pick(4)];
      return v;
    }
    default: {
      // Integers: a small signed value or an extreme, sign-extended over
      // the first unit; later units of a wider count hold small values.
      static const int64_t kExtremes[] = {INT32_MIN, INT32_MAX, INT64_MIN, INT64_MAX, -32768, 32767};
      const int64_t x = pick(8) == 0 ? kExtremes[pick(6)] : pick(41) - 20;
      const int32_t unit = std::min<int32_t>(UnitSize(type), keySize);
      for (int32_t i = 0; i < unit; ++i) v[i] = static_cast<uint8_t>(static_cast<uint64_t>(x) >> (8 * i));
      for (int32_t i = unit; i < keySize; ++i) v[i] = static_cast<uint8_t>(pick(2));
      return v;
    }
  }
}

// What the callbacks received: stage texts as they are, "range N",
// positions as numbers, "error: TEXT".
using Calls = std::vector<std::string>;

bool IsPosition(const std::string& s) { return !s.empty() && std::isdigit(static_cast<unsigned char>(s[0])); }

// The stepwise calls with each run of equal positions sent once.
Calls Deduplicated(const Calls& calls) {
  Calls out;
  for (const auto& c : calls) {
    if (IsPosition(c) && !out.empty() && out.back() == c) continue;
    out.push_back(c);
  }
  return out;
}

// The bulk calls are the stepwise ones with some positions left out: the
// same texts and ranges in the same order; within each stage the positions
// in order, with the stage's first and last kept, at most about a thousand.
void ExpectSampledFrom(const Calls& stepwise, const Calls& bulk) {
  size_t j = 0;
  std::vector<std::string> segmentStep, segmentBulk;
  auto closeSegment = [&] {
    if (!segmentStep.empty()) {
      ASSERT_FALSE(segmentBulk.empty());
      EXPECT_EQ(segmentBulk.front(), segmentStep.front());
      EXPECT_EQ(segmentBulk.back(), segmentStep.back());
      EXPECT_LE(segmentBulk.size(), 1100u);
      size_t k = 0;
      for (const auto& p : segmentStep) {
        if (k < segmentBulk.size() && segmentBulk[k] == p) ++k;
      }
      EXPECT_EQ(k, segmentBulk.size()) << "bulk positions are not a subsequence";
    } else {
      EXPECT_TRUE(segmentBulk.empty());
    }
    segmentStep.clear();
    segmentBulk.clear();
  };
  for (size_t i = 0; i < stepwise.size(); ++i) {
    if (IsPosition(stepwise[i])) {
      segmentStep.push_back(stepwise[i]);
      continue;
    }
    while (j < bulk.size() && IsPosition(bulk[j])) segmentBulk.push_back(bulk[j++]);
    closeSegment();
    ASSERT_LT(j, bulk.size());
    EXPECT_EQ(bulk[j++], stepwise[i]);
  }
  while (j < bulk.size() && IsPosition(bulk[j])) segmentBulk.push_back(bulk[j++]);
  closeSegment();
  EXPECT_EQ(j, bulk.size());
}

class UseEnv {
 public:
  explicit UseEnv(platform::Env* env) { platform::SetCurrentEnv(env); }
  ~UseEnv() { platform::SetCurrentEnv(nullptr); }
};

// A database of a padding field, one key field and a status field, whose
// record file the test writes directly.
class BulkTest : public ::testing::Test {
 protected:
  void Build(uint32_t kind, int32_t type, int32_t count, int32_t statusType = TYPE_REC_INFO,
             int32_t buckets = 0) {
    ASSERT_EQ(db_.AddField(KIND_NONE, pad_, TYPE_CHARACTER, 3, "PAD", ""), DB_OK);
    ASSERT_EQ(db_.AddField(kind, key_, type, count, "KEY", ""), DB_OK);
    ASSERT_EQ(db_.AddField(KIND_NONE, status_, statusType, 1, "", ""), DB_OK);
    if (buckets != 0) {
      ASSERT_EQ(db_.SetBucketCount(kKey, buckets), DB_OK);
    }
    ASSERT_EQ(db_.Create(Path()), DB_OK);
    db_.Close();
    db_.OnRebuildRange = [this](uint32_t v) { calls_.push_back("range " + std::to_string(v)); };
    db_.OnRebuildPosition = [this](uint32_t v) {
      calls_.push_back(std::to_string(v));
      if (onPosition_) onPosition_(v);
    };
    db_.OnRebuildStage = [this](std::string s) {
      calls_.push_back(s);
      if (onStage_) onStage_(s);
    };
    db_.OnRebuildError = [this](std::string s) { calls_.push_back("error: " + s); };
  }
  std::string Path() const { return dir_.File("DB"); }
  TztDatabaseField* Key() { return db_.Fields[kKey].get(); }
  int32_t KeySize() { return Key()->KeySize; }
  std::string KeyFile() {
    return dir_.File(KeyKind(Key()->Kind) == KIND_TREE ? "DB.t01" : "DB.h01");
  }

  // Writes the record file: slot 0, then one record per value; deleted
  // records have their status bit set.
  void WriteRecords(const std::vector<Bytes>& values, const std::vector<bool>& deleted) {
    const size_t size = static_cast<size_t>(db_.RecordSize);
    Bytes file(size * (values.size() + 1), 0);
    for (size_t r = 0; r < values.size(); ++r) {
      uint8_t* slot = &file[(r + 1) * size];
      slot[0] = static_cast<uint8_t>('p' + r % 3);
      std::memcpy(slot + Key()->RecordOffset, values[r].data(), values[r].size());
      if (deleted[r]) slot[db_.Fields[2]->RecordOffset] |= RECORD_DELETED;
      if (db_.Fields[2]->KeySize > 1) slot[db_.Fields[2]->RecordOffset + 1] = static_cast<uint8_t>(r);
    }
    test::WriteAll(Path() + ".ztr", file);
  }
  // n records of random values laid out by pattern, about one in eight
  // deleted.
  void MakeRecords(uint32_t n, Pattern pattern, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Bytes> values;
    std::vector<bool> deleted;
    for (uint32_t i = 0; i < n; ++i) {
      values.push_back(RandomValue(Key()->Type, KeySize(), &rng));
      deleted.push_back(rng() % 8 == 0);
    }
    if (pattern != Pattern::kRandom) {
      const int32_t type = Key()->Type, size = KeySize();
      std::stable_sort(values.begin(), values.end(), [&](const Bytes& a, const Bytes& b) {
        const int32_t c = CompareValues(a.data(), b.data(), type, size);
        return pattern == Pattern::kAscending ? c < 0 : c > 0;
      });
    }
    WriteRecords(values, deleted);
  }

  // The stepwise rebuild through the driver: the key file it leaves.
  Bytes Stepwise() {
    calls_.clear();
    result_ = RebuildKey(&db_, Path(), kKey, 0, 0, kStepwise);
    return ReadAll(KeyFile());
  }
  // The bulk stage run as the driver runs a stage: the database open, the
  // key file created empty, RebuildActive set. The key file it leaves.
  Bytes Bulk() {
    calls_.clear();
    EXPECT_EQ(db_.Open(Path()), DB_OK);
    Key()->KeyFile->Close();
    EXPECT_EQ(Key()->KeyFile->Create(db_.KeyFileName(Key())), DB_OK);
    db_.RebuildActive = true;
    const auto start = std::chrono::steady_clock::now();
    result_ = KeyKind(Key()->Kind) == KIND_TREE ? BulkBuildTree(&db_, Key(), budget_)
                                                : BulkBuildHashKey(&db_, Key(), budget_);
    returnedAt_ = std::chrono::steady_clock::now();
    elapsed_ = std::chrono::duration<double>(returnedAt_ - start).count();
    activeAfter_ = db_.RebuildActive;
    db_.RebuildActive = false;
    db_.Close();
    return ReadAll(KeyFile());
  }
  // The bulk stage with file operation n of env failing (mode); whether the
  // failure was met. result_ and activeAfter_ as Bulk() leaves them.
  bool BulkFailingAt(platform::FaultEnv* fault, uint64_t n, platform::FaultEnv::Mode mode) {
    EXPECT_EQ(db_.Open(Path()), DB_OK);
    Key()->KeyFile->Close();
    EXPECT_EQ(Key()->KeyFile->Create(db_.KeyFileName(Key())), DB_OK);
    db_.RebuildActive = true;
    bool hit;
    {
      UseEnv use(fault);
      fault->FailAt(n, mode);
      result_ = KeyKind(Key()->Kind) == KIND_TREE ? BulkBuildTree(&db_, Key(), budget_)
                                                  : BulkBuildHashKey(&db_, Key(), budget_);
      hit = fault->Hit();
      fault->Disarm();
    }
    activeAfter_ = db_.RebuildActive;
    db_.RebuildActive = false;
    db_.Close();
    return hit;
  }
  // n live records of scattered 32-bit keys, nearly all distinct.
  void WriteScatteredLongs(uint32_t n) {
    std::vector<Bytes> values;
    for (uint32_t i = 0; i < n; ++i) {
      Bytes v(4);
      Store32(v.data(), (i * 2654435761u) % 1000003u);
      values.push_back(v);
    }
    WriteRecords(values, std::vector<bool>(values.size(), false));
  }
  // Fails file operation n = 1, 2, ... of the bulk stage until a run meets
  // no failure: each run either fails the stage or gives expected; check
  // looks at what else must hold after each run.
  void ExpectNoWrongFileUnderFaults(platform::FaultEnv* fault, platform::FaultEnv::Mode mode,
                                    const Bytes& expected, const std::function<void()>& check) {
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(n);
      const bool hit = BulkFailingAt(fault, n, mode);
      check();
      if (activeAfter_) {
        EXPECT_EQ(result_, DB_OK);
        EXPECT_TRUE(ReadAll(KeyFile()) == expected);
      } else {
        EXPECT_NE(result_, DB_OK);
      }
      if (!hit || HasFailure()) return;
      ASSERT_LT(n, 2000u);
    }
  }
  // The last bulk run succeeded and gave expected.
  void ExpectGoodFile(const Bytes& got, const Bytes& expected) {
    EXPECT_EQ(result_, DB_OK);
    EXPECT_TRUE(activeAfter_);
    EXPECT_TRUE(got == expected) << "first difference at byte "
                                 << std::mismatch(got.begin(), got.end(), expected.begin()).first -
                                        got.begin();
  }
  // Both ways: the same file, the same progress.
  void ExpectSameBothWays() {
    const Bytes expected = Stepwise();
    ASSERT_EQ(result_, DB_OK);
    const Calls stepCalls = calls_;
    const Bytes got = Bulk();
    EXPECT_EQ(result_, DB_OK);
    EXPECT_TRUE(activeAfter_);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "first difference at byte "
                                 << std::mismatch(got.begin(), got.end(), expected.begin()).first -
                                        got.begin();
    if (KeyKind(Key()->Kind) == KIND_TREE) {
      EXPECT_EQ(calls_, Deduplicated(stepCalls));
    } else {
      ExpectSampledFrom(stepCalls, calls_);
    }
  }

  TempDir dir_;
  TztDatabase db_;
  uint8_t pad_[3] = {};
  uint8_t key_[64] = {};
  uint8_t status_[8] = {};
  Calls calls_;
  int32_t result_ = 0;
  uint64_t budget_ = REBUILD_MEMORY_DEFAULT;
  bool activeAfter_ = false;
  double elapsed_ = 0;
  std::chrono::steady_clock::time_point returnedAt_;
  std::function<void(uint32_t)> onPosition_;
  std::function<void(const std::string&)> onStage_;
};

// ---- Every type, both kinds ---------------------------------------------------

struct TypeCase {
  int32_t type;
  int32_t count;
  uint32_t options;
  Pattern pattern;
};

std::string CaseName(const TypeCase& c) {
  static const char* kPatterns[] = {"Random", "Ascending", "Descending"};
  return "Type" + std::to_string(c.type) + "x" + std::to_string(c.count) +
         ((c.options & KEY_SKIP_NULL) ? "SkipNull" : "") + kPatterns[static_cast<int>(c.pattern)];
}

void PrintTo(const TypeCase& c, std::ostream* os) { *os << CaseName(c); }

const TypeCase kTypeCases[] = {
    {TYPE_CHARACTER, 6, 0, Pattern::kRandom},  {TYPE_SHORT_RAW, 1, 0, Pattern::kRandom},
    {TYPE_LONG_RAW, 1, 0, Pattern::kRandom},   {TYPE_REC_INFO, 1, 0, Pattern::kRandom},
    {TYPE_STRING, 7, 0, Pattern::kRandom},     {TYPE_STRING, 31, 0, Pattern::kAscending},
    {TYPE_STRING, 3, KEY_SKIP_NULL, Pattern::kRandom},
    {TYPE_LONG, 1, 0, Pattern::kRandom},       {TYPE_LONG, 1, 0, Pattern::kAscending},
    {TYPE_LONG, 1, 0, Pattern::kDescending},   {TYPE_LONG, 1, KEY_SKIP_NULL, Pattern::kRandom},
    {TYPE_LONG, 2, 0, Pattern::kRandom},       {TYPE_SHORT, 1, 0, Pattern::kRandom},
    {TYPE_SHORT, 3, 0, Pattern::kRandom},      {TYPE_LONG_TEXT, 1, 0, Pattern::kRandom},
    {TYPE_SHORT_TEXT, 1, 0, Pattern::kRandom}, {TYPE_LONG_RTEXT, 1, 0, Pattern::kRandom},
    {TYPE_SHORT_RTEXT, 1, 0, Pattern::kRandom}, {TYPE_DATE, 1, 0, Pattern::kRandom},
    {TYPE_REC_INFO_EX, 1, 0, Pattern::kRandom}, {TYPE_TIME, 1, 0, Pattern::kRandom},
    {TYPE_LONG_DESC, 1, 0, Pattern::kRandom},  {TYPE_LONG_DESC, 1, 0, Pattern::kAscending},
    {TYPE_BYTE, 3, 0, Pattern::kRandom},       {TYPE_DATE_TIME, 1, 0, Pattern::kRandom},
    {TYPE_ISTRING, 9, 0, Pattern::kRandom},    {TYPE_ISTRING, 9, KEY_SKIP_NULL, Pattern::kDescending},
    {TYPE_INT64_RAW, 1, 0, Pattern::kRandom},  {TYPE_INT64, 1, 0, Pattern::kRandom},
    {TYPE_INT64, 1, 0, Pattern::kAscending},   {TYPE_DOUBLE, 1, 0, Pattern::kRandom},
    {TYPE_WSTRING, 5, 0, Pattern::kRandom},    {TYPE_IWSTRING, 5, 0, Pattern::kRandom},
    {TYPE_IWSTRING, 5, KEY_SKIP_NULL, Pattern::kRandom},
};

class BulkTypes : public BulkTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(BulkTypes, TreeEqualsStepwise) {
  const TypeCase c = GetParam();
  Build(KIND_TREE | c.options, c.type, c.count);
  MakeRecords(700, c.pattern, static_cast<uint32_t>(c.type * 100 + c.count));
  ExpectSameBothWays();
}

TEST_P(BulkTypes, HashEqualsStepwise) {
  const TypeCase c = GetParam();
  if (c.type == TYPE_REC_INFO) GTEST_SKIP() << "no hash; see HashOfATypeWithoutAHashFails";
  // A narrow header with a few buckets; a wide one with many.
  const bool wide = c.type % 2 == 0;
  Build(KIND_HASH | c.options | (wide ? KEY_WIDE_HEADER : 0), c.type, c.count, TYPE_REC_INFO,
        wide ? 1000 : 7);
  MakeRecords(700, c.pattern, static_cast<uint32_t>(c.type * 100 + c.count));
  ExpectSameBothWays();
}

INSTANTIATE_TEST_SUITE_P(EveryType, BulkTypes, ::testing::ValuesIn(kTypeCases),
                         [](const auto& info) { return CaseName(info.param); });

// ---- Tree shapes ---------------------------------------------------------------

// Record counts around the stride passes' turning points, with and without
// keys on both sides of the empty key and records of the empty key: whether
// the root's copy is an entry of the node order changes every insertion.
// In memory, and past the least budget, where the tree's links are made in
// windows of node ids, one replay of the insertions each.
TEST_F(BulkTest, TreeOfEveryCountAndRootPlace) {
  Build(KIND_TREE, TYPE_LONG, 1);
  struct Shape {
    int32_t low;   // smallest key
    bool zeros;    // records of the empty key
  };
  for (const uint64_t budget : {REBUILD_MEMORY_DEFAULT, REBUILD_MEMORY_MIN}) {
    budget_ = budget;
    for (const Shape shape : {Shape{1, false}, Shape{1, true}, Shape{-3, false}, Shape{-3, true}}) {
      for (uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 100u}) {
        SCOPED_TRACE(testing::Message() << "n " << n << " low " << shape.low << " zeros "
                                        << shape.zeros << " budget " << budget);
        std::mt19937 rng(n);
        std::vector<Bytes> values;
        for (uint32_t i = 0; i < n; ++i) {
          Bytes v(4);
          int32_t x = shape.low + static_cast<int32_t>(rng() % (n + 2));
          if (x == 0 && !shape.zeros) x = 1000;
          if (shape.zeros && i % 5 == 2) x = 0;
          Store32(v.data(), static_cast<uint32_t>(x));
          values.push_back(v);
        }
        WriteRecords(values, std::vector<bool>(n, false));
        ExpectSameBothWays();
        if (HasFailure()) return;
      }
    }
  }
}

TEST_F(BulkTest, TreeOfAllDeletedOrOneKey) {
  Build(KIND_TREE, TYPE_STRING, 5);
  const Bytes abc = {'a', 'b', 'c', 0, 0};
  WriteRecords(std::vector<Bytes>(40, abc), std::vector<bool>(40, true));
  ExpectSameBothWays();
  // One key, one long chain.
  WriteRecords(std::vector<Bytes>(300, abc), std::vector<bool>(300, false));
  ExpectSameBothWays();
  // Only the empty key: every record on the root.
  WriteRecords(std::vector<Bytes>(50, Bytes(5, 0)), std::vector<bool>(50, false));
  ExpectSameBothWays();
}

// Enough distinct texts sharing a long prefix that the sort goes several
// words deep, and enough records that runs go through the radix sort.
TEST_F(BulkTest, TreeOfLongTextsWithACommonPrefix) {
  Build(KIND_TREE, TYPE_ISTRING, 31);
  std::mt19937 rng(7);
  std::vector<Bytes> values;
  for (uint32_t i = 0; i < 3000; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "%sCODE-0000-%06u", rng() % 2 ? "part-" : "PART-",
                  static_cast<unsigned>(rng() % 2500));
    Bytes v(31, 0);
    std::memcpy(v.data(), text, std::strlen(text));
    values.push_back(v);
  }
  WriteRecords(values, std::vector<bool>(values.size(), false));
  ExpectSameBothWays();
}

// A status field of type 12: its first byte is not the record's last.
TEST_F(BulkTest, TreeWithASerialStatus) {
  Build(KIND_TREE, TYPE_LONG, 1, TYPE_REC_INFO_EX);
  MakeRecords(300, Pattern::kRandom, 3);
  ExpectSameBothWays();
}

// A packed date with a day whose day number is 0 equals every undated one,
// which differ among themselves: the bulk stage hands the key to the
// stepwise stages, and the file is theirs.
TEST_F(BulkTest, PackedDatesWithoutAConsistentOrderGoStepwise) {
  Build(KIND_TREE, TYPE_TIME, 1);
  std::vector<Bytes> values;
  auto packed = [](int16_t year, uint8_t month, uint8_t day) {
    Bytes v(4);
    Store16(v.data(), static_cast<uint16_t>(year));
    v[2] = month;
    v[3] = day;
    return v;
  };
  for (int i = 0; i < 30; ++i) {
    values.push_back(packed(static_cast<int16_t>(1990 + i % 7), static_cast<uint8_t>(i % 3), 0));
    values.push_back(packed(2001, 1, static_cast<uint8_t>(1 + i % 9)));
  }
  values.push_back(packed(-1, 11, 30));  // day number 0
  WriteRecords(values, std::vector<bool>(values.size(), false));
  const Bytes expected = Stepwise();
  const Bytes got = Bulk();
  EXPECT_EQ(result_, DB_OK);
  EXPECT_TRUE(got == expected);
}

// Dates with both odd values: the tree built in memory the stepwise way is
// the stepwise file, with the stepwise progress, whatever the order of the
// records and wherever the odd values fall (first, the middle, last).
struct OddDatesCase {
  const char* name;
  bool shuffled;
  uint32_t oddAt;  // where the undated and the day-zero value go, in hundredths
  uint32_t options;
  uint64_t budget = REBUILD_MEMORY_DEFAULT;  // the smallest: the sort spills
};

class BulkOddDates : public BulkTest, public ::testing::WithParamInterface<OddDatesCase> {};

Bytes PackedDate(int16_t year, uint8_t month, uint8_t day) {
  Bytes v(4);
  Store16(v.data(), static_cast<uint16_t>(year));
  v[2] = month;
  v[3] = day;
  return v;
}

TEST_P(BulkOddDates, InMemoryStepwiseEqualsStepwise) {
  const OddDatesCase& c = GetParam();
  Build(KIND_TREE | c.options, TYPE_TIME, 1);
  std::vector<Bytes> values;
  for (int i = 0; i < 300; ++i) {
    // Ascending days with repeats, an undated value now and then.
    values.push_back(PackedDate(static_cast<int16_t>(1990 + i / 40), static_cast<uint8_t>(1 + i / 4 % 12),
                                static_cast<uint8_t>(1 + i % 28 / 2)));
  }
  if (c.shuffled) std::shuffle(values.begin(), values.end(), std::mt19937(5));
  const size_t at = values.size() * c.oddAt / 100;
  values.insert(values.begin() + static_cast<std::ptrdiff_t>(at),
                {PackedDate(2001, 3, 0), PackedDate(-1, 11, 30), PackedDate(1995, 0, 0),
                 PackedDate(0, 0, 0)});
  std::vector<bool> deleted(values.size(), false);
  deleted[values.size() / 3] = true;
  WriteRecords(values, deleted);
  const Bytes expected = Stepwise();
  ASSERT_EQ(result_, DB_OK);
  const Calls stepCalls = calls_;
  budget_ = c.budget;
  const Bytes got = Bulk();
  ExpectGoodFile(got, expected);
  EXPECT_EQ(calls_, Deduplicated(stepCalls));
}

const OddDatesCase kOddDatesCases[] = {
    {"AscendingOddFirst", false, 0, 0},   {"AscendingOddInTheMiddle", false, 50, 0},
    {"AscendingOddLast", false, 100, 0},  {"ShuffledOddFirst", true, 0, 0},
    {"ShuffledOddInTheMiddle", true, 50, 0}, {"ShuffledSkipNull", true, 30, KEY_SKIP_NULL},
    {"ShuffledPastTheBudget", true, 50, 0, REBUILD_MEMORY_MIN},
};

INSTANTIATE_TEST_SUITE_P(Cases, BulkOddDates, ::testing::ValuesIn(kOddDatesCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Past the memory budget ---------------------------------------------------------

// The run files of a rebuild in a folder of the test's own, counted as they
// are made.
class RunFolder : public platform::EnvWrapper {
 public:
  RunFolder() : EnvWrapper(platform::Env::Default()), use_(this) {}
  std::string TempFolder() override { return dir_.path() + "/"; }
  platform::Error OpenFile(const std::string& name, uint32_t access, uint32_t share,
                           platform::Disposition disposition,
                           std::unique_ptr<platform::File>* file) override {
    if (name.rfind(TempFolder() + REBUILD_RUN_PREFIX, 0) == 0) ++made_;
    return EnvWrapper::OpenFile(name, access, share, disposition, file);
  }
  // Work files made since the last call.
  uint32_t Made() { return std::exchange(made_, 0); }
  // Files left in the folder.
  size_t Left() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) ++n;
    return n;
  }

 private:
  TempDir dir_;
  UseEnv use_;
  uint32_t made_ = 0;
};

struct SpillCase {
  const char* name;
  uint32_t kind;
  int32_t type;
  int32_t count;
  uint32_t records;
  uint64_t budget;
  int32_t buckets = 0;  // 0: the default count
};

class BulkSpill : public BulkTest, public ::testing::WithParamInterface<SpillCase> {};

// A budget that forces several runs gives the file of the in-memory path,
// and leaves no work file behind.
TEST_P(BulkSpill, SameFileAsInMemory) {
  const SpillCase& c = GetParam();
  Build(c.kind, c.type, c.count, TYPE_REC_INFO, c.buckets);
  MakeRecords(c.records, Pattern::kRandom, 17);
  const Bytes expected = Bulk();
  ASSERT_EQ(result_, DB_OK);
  const Calls inMemory = calls_;
  RunFolder runs;
  budget_ = c.budget;
  const Bytes got = Bulk();
  ExpectGoodFile(got, expected);
  // The hash stage needs no run: it writes its entries as it files them.
  if (KeyKind(c.kind) == KIND_TREE) {
    EXPECT_GE(runs.Made(), 3u) << "the budget did not force several runs";
  }
  EXPECT_EQ(runs.Left(), 0u);
  if (KeyKind(c.kind) == KIND_TREE) {
    EXPECT_EQ(calls_, inMemory);
  }
}

const SpillCase kSpillCases[] = {
    // 16 KiB: runs of about 200 records, and the tree's links in sixteen
    // windows of node ids.
    {"TreeLong", KIND_TREE, TYPE_LONG, 1, 3000, REBUILD_MEMORY_MIN},
    {"TreeText", KIND_TREE, TYPE_ISTRING, 9, 3000, REBUILD_MEMORY_MIN},
    {"TreeDecimalText", KIND_TREE, TYPE_LONG_TEXT, 1, 2000, REBUILD_MEMORY_MIN},
    {"TreeSkipNull", KIND_TREE | KEY_SKIP_NULL, TYPE_STRING, 5, 2000, REBUILD_MEMORY_MIN},
    // More runs than one merge takes at once.
    {"TreeManyRuns", KIND_TREE, TYPE_INT64, 1, 40000, REBUILD_MEMORY_MIN},
    // Blocks of about 500 entries linked from the end back.
    {"HashLong", KIND_HASH, TYPE_LONG, 1, 3000, REBUILD_MEMORY_MIN},
    {"HashText", KIND_HASH | KEY_SKIP_NULL, TYPE_ISTRING, 9, 3000, REBUILD_MEMORY_MIN},
    // Windows of 512 buckets (a quarter of the 16 KiB), each linked by its
    // own passes over the entries: ten, two (the texts' byte sums reach
    // some 1,100), one, and 196 of a sparse table.
    {"HashWindows", KIND_HASH, TYPE_LONG, 1, 3000, REBUILD_MEMORY_MIN, 5000},
    {"HashWindowsSkipNull", KIND_HASH | KEY_SKIP_NULL, TYPE_ISTRING, 9, 3000, REBUILD_MEMORY_MIN,
     700},
    {"HashOneBucket", KIND_HASH, TYPE_LONG, 1, 3000, REBUILD_MEMORY_MIN, 1},
    {"HashSparseWindows", KIND_HASH | KEY_WIDE_HEADER, TYPE_LONG, 1, 2000, REBUILD_MEMORY_MIN,
     100000},
};

INSTANTIATE_TEST_SUITE_P(Cases, BulkSpill, ::testing::ValuesIn(kSpillCases),
                         [](const auto& info) { return std::string(info.param.name); });

// "Ordering Nodes" on a large key moves while the sort works: in memory
// and past the budget, its positions rise from 250 and stay short of 500;
// past the budget some arrive while the runs are still being merged.
TEST_F(BulkTest, OrderingNodesMovesDuringTheSort) {
  Build(KIND_TREE, TYPE_LONG, 1);
  WriteScatteredLongs(300000);
  RunFolder runs;
  constexpr uint64_t kSpilling = uint64_t{1} << 20;  // runs of some 14,000 records
  for (uint64_t budget : {REBUILD_MEMORY_DEFAULT, kSpilling}) {
    SCOPED_TRACE(budget);
    budget_ = budget;
    bool ordering = false;
    uint32_t duringMerge = 0;
    onStage_ = [&](const std::string& s) { ordering = s == STAGE_ORDERING_NODES; };
    onPosition_ = [&](uint32_t) {
      if (ordering && runs.Left() > 0) ++duringMerge;
    };
    Bulk();
    EXPECT_EQ(result_, DB_OK);
    const auto from = std::find(calls_.begin(), calls_.end(), STAGE_ORDERING_NODES);
    const auto to = std::find(calls_.begin(), calls_.end(), STAGE_SORTING_KEYS);
    ASSERT_LT(from, to);
    std::vector<uint32_t> positions;
    for (auto it = from + 1; it != to; ++it) positions.push_back(std::stoul(*it));
    ASSERT_GT(positions.size(), 10u);
    EXPECT_EQ(positions.front(), TREE_PROGRESS_ORDERING);
    EXPECT_LT(positions.back(), TREE_PROGRESS_SORTING);
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_TRUE(std::adjacent_find(positions.begin(), positions.end()) == positions.end());
    if (budget == kSpilling) {
      EXPECT_GE(duringMerge, 3u);
    }
  }
  onStage_ = nullptr;
  onPosition_ = nullptr;
}

// ---- Hash tables ------------------------------------------------------------------

// A table far larger than the records: only the used slots are written, the
// rest is the zeros of the file's length.
TEST_F(BulkTest, HashWithASparseTable) {
  Build(KIND_HASH | KEY_WIDE_HEADER, TYPE_LONG, 1, TYPE_REC_INFO, 300000);
  std::vector<Bytes> values;
  for (int32_t x : {5, 299999, 5, 150000, 150001, 150009, 7, 0, -150000}) {
    Bytes v(4);
    Store32(v.data(), static_cast<uint32_t>(x));
    values.push_back(v);
  }
  WriteRecords(values, std::vector<bool>(values.size(), false));
  ExpectSameBothWays();
  // Enough records for the sort by bucket to go through its radix passes.
  MakeRecords(3000, Pattern::kRandom, 4);
  ExpectSameBothWays();
}

TEST_F(BulkTest, HashOfOneBucketAndOfNoRecords) {
  Build(KIND_HASH, TYPE_STRING, 6, TYPE_REC_INFO, 1);
  MakeRecords(200, Pattern::kRandom, 11);
  ExpectSameBothWays();
  WriteRecords({}, {});
  ExpectSameBothWays();
  // Not even record 0.
  test::WriteAll(Path() + ".ztr", {});
  ExpectSameBothWays();
}

TEST_F(BulkTest, HashOfATypeWithoutAHashFails) {
  Build(KIND_HASH, TYPE_REC_INFO, 1);
  WriteRecords({Bytes{0}, Bytes{2}, Bytes{4}}, {true, false, false});
  Stepwise();
  EXPECT_EQ(result_, DB_ABORTED);
  const Calls stepCalls = calls_;
  Bulk();
  EXPECT_EQ(result_, DB_NOT_KEY_FIELD);
  EXPECT_FALSE(activeAfter_);
  // The stage stops at record 2, the first live one.
  EXPECT_EQ(calls_, (Calls{"Building hash table", "range 4", "1", "2", "4"}));
  EXPECT_EQ(calls_, stepCalls);
}

// A damaged stored bucket count (the catalogue gives none) whose table would
// pass the largest offset: the stage fails before it sends anything, as the
// stepwise one does, and allocates and writes nothing of that size.
TEST_F(BulkTest, HashTablePastTheLargestOffsetFails) {
  Build(KIND_HASH | KEY_WIDE_HEADER, TYPE_LONG, 1);
  MakeRecords(10, Pattern::kRandom, 1);
  Bytes header(4);
  Store32(header.data(), 0x7fffffff);
  test::WriteAll(KeyFile(), header);
  Key()->BucketCount = 0;  // as a catalogue loaded afresh gives it
  Bulk();
  EXPECT_EQ(result_, DB_KEY_NODE_ERROR);
  EXPECT_FALSE(activeAfter_);
  EXPECT_TRUE(calls_.empty());
  EXPECT_LT(ReadAll(KeyFile()).size(), 1u << 20);
}

// ---- Delete list ------------------------------------------------------------------

TEST_F(BulkTest, DeleteListEqualsStepwise) {
  Build(KIND_TREE, TYPE_LONG, 1);
  for (uint32_t n : {0u, 1u, 3000u}) {
    SCOPED_TRACE(n);
    MakeRecords(n, Pattern::kRandom, n);
    calls_.clear();
    RebuildDeleteList(&db_, Path(), kStepwise);
    const Bytes expected = ReadAll(Path() + ".ztx");
    const Calls stepCalls = calls_;
    test::WriteAll(Path() + ".ztx", {9, 9, 9, 9});
    calls_.clear();
    BulkRebuildDeleteList(&db_, Path());
    EXPECT_EQ(ReadAll(Path() + ".ztx"), expected);
    EXPECT_FALSE(db_.IsOpen);
    ExpectSampledFrom(stepCalls, calls_);
  }
  // An open object and a list database are left alone.
  ASSERT_EQ(db_.Open(Path()), DB_OK);
  calls_.clear();
  BulkRebuildDeleteList(&db_, Path());
  EXPECT_TRUE(calls_.empty());
  db_.Close();
}

// Many deleted records over two chunks of the record file: runs of
// deleted records that cross the chunk edges, and a deleted last record.
TEST_F(BulkTest, DeleteListOfManyDeletedRecordsEqualsStepwise) {
  Build(KIND_TREE, TYPE_LONG, 16);  // records of 68 bytes
  const uint32_t n = static_cast<uint32_t>(kChunkBytes / static_cast<size_t>(db_.RecordSize)) + 999;
  std::vector<Bytes> values(n, Bytes(static_cast<size_t>(KeySize()), 7));
  std::vector<bool> deleted(n);
  for (uint32_t i = 0; i < n; ++i) deleted[i] = i % 3 != 0 || (i / 1000) % 7 == 0;
  deleted[n - 1] = true;
  WriteRecords(values, deleted);
  RebuildDeleteList(&db_, Path(), kStepwise);
  const Bytes expected = ReadAll(Path() + ".ztx");
  ASSERT_GT(expected.size(), 4 * (n / 2));
  test::WriteAll(Path() + ".ztx", {});
  RebuildDeleteList(&db_, Path());
  EXPECT_TRUE(ReadAll(Path() + ".ztx") == expected);
}

// ---- Locks of another process -------------------------------------------------------

// Takes the record lock of record in another process.
std::unique_ptr<ChildHolder> LockRecordElsewhere(const std::string& file, int32_t recordSize,
                                                 uint32_t record) {
  return test::HoldByteLock(file, static_cast<int32_t>((record + 1) * recordSize - 1));
}

// A locked record makes its chunk go record by record; the stage waits for
// the lock as the stepwise one does and builds the same file.
class BulkKinds : public BulkTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BulkKinds, LockedRecordIsWaitedForAndTheFileIsTheSame) {
  Build(GetParam(), TYPE_LONG, 1);
  MakeRecords(2000, Pattern::kRandom, 5);
  const Bytes expected = Stepwise();
  auto holder = LockRecordElsewhere(Path() + ".ztr", db_.RecordSize, 1234);
  ASSERT_EQ(holder->status(), 0);
  Bytes got;
  std::thread run([&] { got = Bulk(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto released = std::chrono::steady_clock::now();
  holder->Release();
  run.join();
  EXPECT_GT(returnedAt_, released) << "the stage did not wait for the lock";
  EXPECT_EQ(result_, DB_OK);
  EXPECT_TRUE(got == expected);
}

// The delete list reads a locked record around its lock byte, which reads
// 0: a deleted record whose status byte is that byte is not listed.
TEST_F(BulkTest, DeleteListReadsALockedRecordAroundItsLock) {
  Build(KIND_TREE, TYPE_LONG, 1);
  std::vector<Bytes> values(50, Bytes(4, 1));
  std::vector<bool> deleted(50, false);
  deleted[9] = deleted[20] = deleted[30] = true;
  WriteRecords(values, deleted);
  auto holder = LockRecordElsewhere(Path() + ".ztr", db_.RecordSize, 21);  // record 21: index 20
  ASSERT_EQ(holder->status(), 0);
  RebuildDeleteList(&db_, Path(), kStepwise);
  const Bytes expected = ReadAll(Path() + ".ztx");
  BulkRebuildDeleteList(&db_, Path());
  EXPECT_EQ(ReadAll(Path() + ".ztx"), expected);
  Bytes listed(8);
  Store32(listed.data(), 10);
  Store32(listed.data() + 4, 31);
  EXPECT_EQ(expected, listed);
}

// ---- Aborts -------------------------------------------------------------------------

// An abort at the start of each stage ends the stage; no later stage
// begins; "Adding Links" still sends its closing 1000.
TEST_F(BulkTest, AbortInEachTreeStage) {
  Build(KIND_TREE, TYPE_LONG, 1);
  MakeRecords(500, Pattern::kRandom, 2);
  for (const char* stage : {STAGE_CREATING_TREE, STAGE_ORDERING_NODES, STAGE_SORTING_KEYS,
                            STAGE_ADDING_LINKS}) {
    SCOPED_TRACE(stage);
    onStage_ = [&](const std::string& s) {
      if (s == stage) AbortRebuild(&db_);
    };
    Bulk();
    onStage_ = nullptr;
    EXPECT_EQ(result_, DB_OK);
    EXPECT_FALSE(activeAfter_);
    const auto at = std::find(calls_.begin(), calls_.end(), stage);
    ASSERT_NE(at, calls_.end());
    for (auto it = at + 1; it != calls_.end(); ++it) {
      EXPECT_TRUE(IsPosition(*it) || *it == "range 1000") << *it;
    }
    if (std::string(stage) == STAGE_ADDING_LINKS) {
      EXPECT_EQ(calls_.back(), "1000");
    }
  }
}

TEST_F(BulkTest, AbortOfTheHashStageSendsTheClosingPosition) {
  Build(KIND_HASH, TYPE_LONG, 1);
  MakeRecords(500, Pattern::kRandom, 2);
  onStage_ = [&](const std::string&) { AbortRebuild(&db_); };
  Bulk();
  EXPECT_EQ(result_, DB_OK);
  EXPECT_EQ(calls_, (Calls{"Building hash table", "range 501", "501"}));
}

// The processor time this process has used, in seconds: unlike the clock
// on the wall, it does not grow while a busy machine runs something else.
double ProcessCpuSeconds() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto seconds = [](const FILETIME& t) {
    return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) /
           1e7;
  };
  return seconds(kernel) + seconds(user);
#else
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
#endif
}

// From another thread, wherever the stage is: it returns after about 100 ms
// of work (the sanitizers slow the loops, hence the margin).
TEST_F(BulkTest, AbortFromAnotherThreadEndsTheTreeStageQuickly) {
  Build(KIND_TREE, TYPE_LONG, 1);
  WriteScatteredLongs(400000);
  for (uint32_t at : {100u, 260u, 510u, 800u}) {
    SCOPED_TRACE(at);
    std::atomic<bool> reached{false};
    onPosition_ = [&](uint32_t p) {
      if (p >= at) reached = true;
    };
    double abortedAt = 0;
    std::thread aborter([&] {
      while (!reached) std::this_thread::yield();
      abortedAt = ProcessCpuSeconds();
      AbortRebuild(&db_);
    });
    Bulk();
    const double returnedAt = ProcessCpuSeconds();
    aborter.join();
    onPosition_ = nullptr;
    EXPECT_FALSE(activeAfter_);
    EXPECT_LT(returnedAt - abortedAt, 0.5);
  }
}

// ---- Failing files -------------------------------------------------------------------

// Every file operation of the stage failing from some point on: the stage
// either fails (RebuildActive cleared, so the driver restores the previous
// file) or succeeds with the right file. Never a wrong file reported good.
TEST_P(BulkKinds, FailingOperationsNeverGiveAWrongFileAsGood) {
  const uint32_t kind = GetParam();
  Build(kind, TYPE_LONG, 1);
  MakeRecords(300, Pattern::kRandom, 9);
  const Bytes expected = Stepwise();
  platform::FaultEnv fault(platform::Env::Default());
  ExpectNoWrongFileUnderFaults(&fault, platform::FaultEnv::Mode::kFromThenOn, expected, [] {});
}

// An abort in any stage, or a failing file operation anywhere, leaves no
// run file behind; a failure is never a wrong file reported good.
TEST_P(BulkKinds, PastTheBudgetAnAbortOrAFailureLeavesNoWorkFile) {
  const uint32_t kind = GetParam();
  // A hash table of several windows: a failure between two of them too.
  Build(kind, TYPE_LONG, 1, TYPE_REC_INFO, kind == KIND_HASH ? 2000 : 0);
  MakeRecords(1500, Pattern::kRandom, 3);
  const Bytes expected = Bulk();
  budget_ = REBUILD_MEMORY_MIN;
  RunFolder runs;
  const std::vector<const char*> stages =
      kind == KIND_TREE
          ? std::vector<const char*>{STAGE_ORDERING_NODES, STAGE_SORTING_KEYS, STAGE_ADDING_LINKS}
          : std::vector<const char*>{STAGE_BUILDING_HASH};
  for (const char* stage : stages) {
    SCOPED_TRACE(stage);
    onStage_ = [&](const std::string& s) {
      if (s == stage) AbortRebuild(&db_);
    };
    Bulk();
    EXPECT_FALSE(activeAfter_);
    EXPECT_EQ(runs.Left(), 0u);
  }
  onStage_ = nullptr;
  platform::FaultEnv fault(&runs);
  ExpectNoWrongFileUnderFaults(&fault, platform::FaultEnv::Mode::kOnce, expected,
                               [&] { EXPECT_EQ(runs.Left(), 0u); });
}

INSTANTIATE_TEST_SUITE_P(TreeAndHash, BulkKinds, ::testing::Values(KIND_TREE, KIND_HASH),
                         [](const auto& info) { return info.param == KIND_TREE ? "Tree" : "Hash"; });

}  // namespace
}  // namespace zt
