/*
 * Checks the date record functions: access to the 16-bit members, day numbers, comparison, times
 * of day and the unpacking of the short date form. MakeDate builds nearly all the records through
 * SetDateMember, so the first test, which pins the byte layout, carries the ones after it. Months
 * count from 0 throughout, so 11 is December. Leap years follow the plain four-year rule with no
 * exception for centuries, and DayNumber and DaysInMonth must agree on that. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "core/Dbdate.h"

namespace zt {
namespace {

using DateBytes = std::array<uint8_t, DATE_SIZE>;

// Starts from a zeroed record, so members that are not set here are 0 and whole records can be
// compared byte for byte. Nothing is range-checked, and the tests use that to build day 0, month
// 25 or second -2.
DateBytes MakeDate(int16_t day, int16_t month, int16_t year, int16_t hours = 0,
                   int16_t minutes = 0, int16_t seconds = 0) {
  DateBytes d{};
  SetDateMember(d.data(), DATE_DAY_OFFSET, day);
  SetDateMember(d.data(), DATE_MONTH_OFFSET, month);
  SetDateMember(d.data(), DATE_YEAR_OFFSET, year);
  SetDateMember(d.data(), DATE_HOUR_OFFSET, hours);
  SetDateMember(d.data(), DATE_MINUTE_OFFSET, minutes);
  SetDateMember(d.data(), DATE_SECOND_OFFSET, seconds);
  return d;
}

TEST(Dbdate, MembersAreLittleEndianSigned16) {
  DateBytes d = MakeDate(31, 11, 1999, 23, 59, -2);
  // Seconds come first and the year last. -2 is 0xfffe, stored as fe ff, and 1999 is 0x07cf,
  // stored as cf 07. Array elements without a value here are 0, so bytes after the year must be 0
  // too.
  const uint8_t expected[DATE_SIZE] = {0xfe, 0xff, 59, 0, 23, 0, 31, 0, 11, 0, 0xcf, 0x07};
  for (int32_t i = 0; i < DATE_SIZE; ++i) EXPECT_EQ(d[i], expected[i]) << "byte " << i;
  EXPECT_EQ(GetDateMember(d.data(), DATE_SECOND_OFFSET), -2);
  EXPECT_EQ(GetDateMember(d.data(), DATE_YEAR_OFFSET), 1999);
}

// Day 1 is 1 January of year 0. Year 0 is a leap year, so year 1 starts at 1 + 366 = 367, and
// years 2 and 3 follow at steps of 365. For 1900, 1900 / 4 = 475 full cycles of 1461 days come
// before the year.
TEST(Dbdate, DayNumberTable) {
  struct Case {
    int16_t day, month, year;
    int32_t expected;
  } cases[] = {
      {1, 0, 0, 1},
      {1, 0, 1, 367},
      {1, 0, 2, 732},
      {1, 0, 3, 1097},
      {1, 0, 4, 1462},
      {0, 5, 2000, 0},                      // no day: no date at all
      {1, 2, 4, 1462 + 31 + 29},            // after a leap February
      {1, 2, 5, 1462 + 366 + 31 + 28},      // after a plain one
      {1, 2, 1900, 475 * 1461 + 31 + 29 + 1},  // no century rule
      {1, 12, 0, 1 + 365},                  // past December: a plain year
      {1, 13, 0, 1 + 365 + 31},
      {1, 25, 0, 1 + 2 * 365 + 31},
      {1, 0, -1, 1 - 365 + 1},              // truncating division
      {-1, 0, 0, -1},
  };
  for (const Case& c : cases) {
    // The time is never zero here, to show that it does not enter the day number.
    DateBytes d = MakeDate(c.day, c.month, c.year, 12, 30, 30);
    EXPECT_EQ(DayNumber(d.data()), c.expected) << c.day << "/" << c.month << "/" << c.year;
  }
}

// Ties DayNumber to DaysInMonth: if they disagreed on the length of a single month, the count
// would skip or repeat a day at its end. The range takes in 1900 and 2100, which are leap years
// here.
TEST(Dbdate, DayNumbersRunWithoutGapsAcrossMonthsAndYears) {
  int32_t previous = 0;  // the count starts at 1 January of year 0
  for (int16_t year = 0; year <= 2404; ++year) {
    for (int16_t month = 0; month < 12; ++month) {
      const int32_t days = DaysInMonth(month, year);
      for (int16_t day = 1; day <= days; ++day) {
        const int32_t n = DayNumber(MakeDate(day, month, year).data());
        ASSERT_EQ(n, previous + 1) << day << "/" << month << "/" << year;
        previous = n;
      }
    }
  }
}

TEST(Dbdate, DaysInMonth) {
  const int32_t plain[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int32_t m = 0; m < 12; ++m) {
    EXPECT_EQ(DaysInMonth(m, 2001), plain[m]) << m;
    EXPECT_EQ(DaysInMonth(m, 2004), m == 1 ? 29 : plain[m]) << m;
  }
  EXPECT_EQ(DaysInMonth(1, 1900), 29);
  EXPECT_EQ(DaysInMonth(1, -4), 29);
  EXPECT_EQ(DaysInMonth(1, -1), 28);
  // A month outside 0 to 11 has no days, whereas DayNumber above accepts month 12 and beyond.
  EXPECT_EQ(DaysInMonth(12, 2000), 0);
  EXPECT_EQ(DaysInMonth(-1, 2000), 0);
}

// Each pair is compared both ways round, and the sign must flip. In the last row both records lack
// a day and so count as the same date, whatever their month and year; the 5 hours then decide.
TEST(Dbdate, CompareDatesAndDateTimes) {
  struct Case {
    DateBytes a, b;
    int32_t dates, dateTimes;
  } cases[] = {
      {MakeDate(1, 1, 2000), MakeDate(31, 0, 2000), 1, 1},
      {MakeDate(31, 11, 1999), MakeDate(1, 0, 2000), -1, -1},
      // Same day: only the time can tell them apart.
      {MakeDate(5, 3, 2020, 10, 0, 0), MakeDate(5, 3, 2020, 9, 59, 59), 0, 1},
      {MakeDate(5, 3, 2020, 0, 0, 1), MakeDate(5, 3, 2020, 0, 0, 1), 0, 0},
      // The day decides before the time.
      {MakeDate(2, 0, 2000, 0, 0, 0), MakeDate(1, 0, 2000, 23, 59, 59), 1, 1},
      // A date without a day sorts before every date, year 0 included.
      {MakeDate(0, 11, 9999), MakeDate(1, 0, 0), -1, -1},
      {MakeDate(0, 11, 9999, 5), MakeDate(0, 0, 1), 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareDates(c.a.data(), c.b.data()), c.dates);
    EXPECT_EQ(CompareDates(c.b.data(), c.a.data()), -c.dates);
    EXPECT_EQ(CompareDateTimes(c.a.data(), c.b.data()), c.dateTimes);
    EXPECT_EQ(CompareDateTimes(c.b.data(), c.a.data()), -c.dateTimes);
  }
}

TEST(Dbdate, ExtraMembersDoNotTakePartInComparison) {
  DateBytes a = MakeDate(5, 3, 2020, 1, 2, 3);
  DateBytes b = a;
  for (int32_t i = 0; i < DATE_EXTRA_COUNT; ++i) {
    // Gives each extra member of b a different nonzero value, while those of a stay 0.
    SetDateMember(b.data(), DATE_EXTRA_OFFSET + 2 * i, static_cast<int16_t>(100 + i));
  }
  EXPECT_EQ(CompareDateTimes(a.data(), b.data()), 0);
}

TEST(Dbdate, ReadsRecordsAtOddAddresses) {
  // Records are packed, so a date can start at any byte of a record.
  uint8_t record[1 + 2 * DATE_SIZE] = {};
  DateBytes a = MakeDate(5, 3, 2020, 10, 0, 0);
  DateBytes b = MakeDate(5, 3, 2020, 9, 0, 0);
  std::copy(a.begin(), a.end(), record + 1);
  std::copy(b.begin(), b.end(), record + 1 + DATE_SIZE);
  EXPECT_EQ(DayNumber(record + 1), DayNumber(a.data()));
  // 10 hours of 3600 seconds.
  EXPECT_EQ(SecondsOfDay(record + 1), 36000);
  EXPECT_EQ(CompareDateTimes(record + 1, record + 1 + DATE_SIZE), 1);
}

// A bare time triple has the layout of the first three members of a date record, so one function
// reads both: 1 * 3600 + 2 * 60 + 5 = 3725.
TEST(Dbdate, SecondsOfDayOfRecordAndTriple) {
  DateBytes d = MakeDate(5, 3, 2020, 23, 59, 58);
  EXPECT_EQ(SecondsOfDay(d.data()), 86398);
  uint8_t triple[TIME_TRIPLE_SIZE] = {5, 0, 2, 0, 1, 0};  // 5 s, 2 min, 1 h
  EXPECT_EQ(SecondsOfDay(triple), 3725);
}

// 90061 is 25 * 3600 + 1 * 60 + 1, so the hours run on past a day. Adding the parts up again must
// give back the input.
TEST(Dbdate, SplitSeconds) {
  struct Case {
    int32_t seconds;
    int16_t hours, minutes, rest;
  } cases[] = {
      {0, 0, 0, 0},
      {59, 0, 0, 59},
      {3725, 1, 2, 5},
      {90061, 25, 1, 1},  // hours are not wrapped at 24
      {359999, 99, 59, 59},
  };
  for (const Case& c : cases) {
    uint8_t out[TIME_TRIPLE_SIZE];
    SplitSeconds(c.seconds, out);
    EXPECT_EQ(GetDateMember(out, DATE_HOUR_OFFSET), c.hours) << c.seconds;
    EXPECT_EQ(GetDateMember(out, DATE_MINUTE_OFFSET), c.minutes) << c.seconds;
    EXPECT_EQ(GetDateMember(out, DATE_SECOND_OFFSET), c.rest) << c.seconds;
    EXPECT_EQ(SecondsOfDay(out), c.seconds);
  }
}

TEST(Dbdate, ExpandPackedDate) {
  // The year takes two bytes, low byte first: 0x07d0 is 2000. Month and day take one byte each.
  const uint8_t packed[TIME_SIZE] = {0xd0, 0x07, 11, 31};  // 31 December 2000
  DateBytes d;
  // Filled with junk first, so the comparison fails if the expansion leaves a single byte of the
  // target unwritten, the time and extra members included.
  d.fill(0xee);
  ExpandPackedDate(packed, d.data());
  EXPECT_EQ(d, MakeDate(31, 11, 2000));
}

}  // namespace
}  // namespace zt
