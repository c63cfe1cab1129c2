// KeyOrder against CompareValues: the words the bulk tree rebuild sorts by
// must order every pair of values as CompareValues does, for every type and
// the key sizes that change the outcome. The one exception (packed dates:
// an undated value against a dated one of day number 0) must be exactly
// what Undated and DatedDayZero report, since the bulk stage hands such a
// key over to the stepwise stages on those two.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/Endian.h"
#include "core/Dbdate.h"
#include "core/Dbmain.h"
#include "core/Dbtypes.h"
#include "core/Keyorder.h"

namespace zt {
namespace {

using Bytes = std::vector<uint8_t>;

int Sign(int32_t c) { return (c > 0) - (c < 0); }

template <typename T, size_t N>
T Pick(const T (&pool)[N], std::mt19937* rng) {
  return pool[(*rng)() % N];
}

// A value of keySize bytes whose bytes come from small pools, so that equal
// values, equal prefixes, both signs, terminators and their absence all
// occur.
Bytes RandomValue(int32_t type, int32_t keySize, std::mt19937* rng) {
  static const uint8_t kBytes[] = {0, 0, 1, 'A', 'a', 'Z', 'z', 0x7f, 0x80, 0xe9, 0xfe, 0xff};
  static const int16_t kYears[] = {-32768, -1, 0, 1, 1999, 2000};
  Bytes v(static_cast<size_t>(keySize), 0);
  if ((*rng)() % 10 == 0) return v;  // the empty key
  for (auto& b : v) b = Pick(kBytes, rng);
  if ((type == TYPE_DATE || type == TYPE_DATE_TIME) && keySize >= DATE_SIZE) {
    static const int16_t kDays[] = {0, 0, 1, 29, 30, 31};
    static const int16_t kMonths[] = {0, 1, 11, 12};
    static const int16_t kTimes[] = {0, 1, 59, -1};
    for (int32_t at : {DATE_SECOND_OFFSET, DATE_MINUTE_OFFSET, DATE_HOUR_OFFSET}) {
      SetDateMember(v.data(), at, Pick(kTimes, rng));
    }
    SetDateMember(v.data(), DATE_DAY_OFFSET, Pick(kDays, rng));
    SetDateMember(v.data(), DATE_MONTH_OFFSET, Pick(kMonths, rng));
    SetDateMember(v.data(), DATE_YEAR_OFFSET, Pick(kYears, rng));
  } else if (type == TYPE_TIME && keySize >= TIME_SIZE) {
    static const uint8_t kDays[] = {0, 0, 1, 29, 30, 31};
    static const uint8_t kMonths[] = {0, 1, 11, 12};
    Store16(v.data() + TIME_YEAR_OFFSET, static_cast<uint16_t>(Pick(kYears, rng)));
    v[TIME_MONTH_OFFSET] = Pick(kMonths, rng);
    v[TIME_DAY_OFFSET] = Pick(kDays, rng);
  }
  return v;
}

// A pool of values with repeats: some copies exact, some differing only
// behind a text's terminator or beyond the bytes the type compares.
std::vector<Bytes> Pool(int32_t type, int32_t keySize, std::mt19937* rng) {
  std::vector<Bytes> pool;
  for (int i = 0; i < 48; ++i) pool.push_back(RandomValue(type, keySize, rng));
  for (int i = 0; i < 12 && keySize > 0; ++i) {
    Bytes copy = pool[(*rng)() % pool.size()];
    if (i % 2 == 1) copy[keySize - 1] = static_cast<uint8_t>((*rng)());
    pool.push_back(copy);
  }
  // Packed dates: an undated value and one of day number 0 in every pool.
  if (type == TYPE_TIME && keySize >= TIME_SIZE) {
    Bytes undated(static_cast<size_t>(keySize), 0), dayZero(static_cast<size_t>(keySize), 0);
    Store16(undated.data(), 1999);
    Store16(dayZero.data(), static_cast<uint16_t>(-1));
    dayZero[TIME_MONTH_OFFSET] = 11;
    dayZero[TIME_DAY_OFFSET] = 30;
    pool.push_back(undated);
    pool.push_back(dayZero);
  }
  return pool;
}

struct Counts {
  int pairs = 0;
  int exceptions = 0;  // pairs the words order differently, all of them handed over
};

// Every pair of the pool in both orders.
void CheckType(int32_t type, int32_t keySize, std::mt19937* rng, Counts* counts) {
  const KeyOrder order(type, keySize);
  const std::vector<Bytes> pool = Pool(type, keySize, rng);
  Bytes image(static_cast<size_t>(keySize) + 1, 0);
  for (const Bytes& a : pool) {
    if (!order.KeepsImages()) {
      // The node key the bulk stage writes from a word alone.
      order.Image(order.Word(a.data(), 0), image.data());
      EXPECT_EQ(CompareValues(image.data(), a.data(), type, keySize), 0);
    }
    for (const Bytes& b : pool) {
      ++counts->pairs;
      const int expected = Sign(CompareValues(a.data(), b.data(), type, keySize));
      const int words = Sign(order.Compare(a.data(), b.data()));
      const bool handedOver = (order.Undated(a.data()) && order.DatedDayZero(b.data())) ||
                              (order.DatedDayZero(a.data()) && order.Undated(b.data()));
      if (handedOver) {
        ++counts->exceptions;
        EXPECT_EQ(expected, 0);
        continue;
      }
      ASSERT_EQ(words, expected) << "a " << ::testing::PrintToString(a) << " b "
                                 << ::testing::PrintToString(b);
      if (!order.KeepsImages()) {
        // The sort then compares the level-0 words alone.
        const uint32_t wa = order.Word(a.data(), 0), wb = order.Word(b.data(), 0);
        ASSERT_EQ((wa > wb) - (wa < wb), expected);
      }
    }
  }
}

TEST(KeyOrder, OrdersEveryTypeAsCompareValues) {
  std::mt19937 rng(20240611);
  for (int32_t type = 0; type < TYPE_COUNT; ++type) {
    Counts counts;
    // Counts of no unit, of one, of a few, and of keys longer than one word;
    // for the fixed-size types the larger counts give keys longer than the
    // value.
    for (int32_t count : {0, 1, 2, 3, 5, 9}) {
      const int32_t keySize = UnitSize(type) * count;
      SCOPED_TRACE("type " + std::to_string(type) + " key size " + std::to_string(keySize));
      for (int round = 0; round < 4 && !::testing::Test::HasFatalFailure(); ++round) {
        CheckType(type, keySize, &rng, &counts);
      }
      // A key one byte short of a whole unit.
      if (keySize > 1) CheckType(type, keySize - 1, &rng, &counts);
    }
    if (type == TYPE_TIME) {
      EXPECT_GT(counts.exceptions, 0);
    } else {
      EXPECT_EQ(counts.exceptions, 0) << "type " << type;
    }
  }
}

}  // namespace
}  // namespace zt
