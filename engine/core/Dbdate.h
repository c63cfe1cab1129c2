// Dates: the layouts of the two stored date forms, the day-number arithmetic
// by which date keys are ordered and hashed, and the split of a count of
// seconds into hours, minutes and seconds.
//
// The 18-byte date-time record (field types 11 and 18) is the working form of
// every computation here: nine signed 16-bit little-endian members. The packed
// 4-byte date (field type 14) is turned into a date-time record before it is
// compared. A time triple is the first three members of a date-time record on
// their own (seconds, minutes, hours), so every function that takes a time
// triple also accepts a whole record.
//
// The day count has a leap year in every year divisible by 4, with no century
// rule. Key files depend on it: changing it invalidates every date key.
//
// All functions are pure and read their arguments as unaligned bytes; they
// may be called from any thread.
#pragma once

#include <cstdint>

#include "core/Dbtypes.h"

namespace zt {

// Byte offsets of the members of the 18-byte date-time record (DATE_SIZE).
constexpr int32_t DATE_SECOND_OFFSET = 0;
constexpr int32_t DATE_MINUTE_OFFSET = 2;
constexpr int32_t DATE_HOUR_OFFSET = 4;
constexpr int32_t DATE_DAY_OFFSET = 6;     // 1-31; 0 = no date
constexpr int32_t DATE_MONTH_OFFSET = 8;   // 0 = January
constexpr int32_t DATE_YEAR_OFFSET = 10;
// Three further members that only the change log's text form shows.
constexpr int32_t DATE_EXTRA_OFFSET = 12;
constexpr int32_t DATE_EXTRA_COUNT = 3;

// Size of a time triple: seconds, minutes, hours, signed 16-bit each.
constexpr int32_t TIME_TRIPLE_SIZE = 6;

// Byte offsets in the packed 4-byte date (TIME_SIZE).
constexpr int32_t TIME_YEAR_OFFSET = 0;   // unsigned 16-bit
constexpr int32_t TIME_MONTH_OFFSET = 2;  // unsigned 8-bit, 0 = January
constexpr int32_t TIME_DAY_OFFSET = 3;    // unsigned 8-bit, 1-31; 0 = no day

// One signed 16-bit member of a date-time record or time triple, at a byte
// offset above.
int16_t GetDateMember(const uint8_t* date, int32_t offset);
void SetDateMember(uint8_t* date, int32_t offset, int16_t value);

// Fills the DATE_SIZE bytes at date from a packed 4-byte date: day, month and
// year are copied (the year as a signed 16-bit member), every other member is 0.
void ExpandPackedDate(const uint8_t* packed, uint8_t* date);

// Days from the start of the count to the given date; 0 when day is 0. Month
// values past December count as whole years of 365 days.
int32_t DayNumberOf(int32_t day, int32_t month, int32_t year);

// DayNumberOf the day, month and year of a date-time record.
// REQUIRES: date points to DATE_SIZE readable bytes (only day, month and year
// are read).
int32_t DayNumber(const uint8_t* date);

// 28, 29, 30 or 31 for month 0-11; 0 for any other month value.
int32_t DaysInMonth(int32_t month, int32_t year);

// -1, 0 or 1 by day number; a date without a day sorts before every date that
// has one.
int32_t CompareDates(const uint8_t* a, const uint8_t* b);

// -1, 0 or 1 by day number, then by SecondsOfDay.
int32_t CompareDateTimes(const uint8_t* a, const uint8_t* b);

// hours * 3600 + minutes * 60 + seconds of a time triple or date-time record.
int32_t SecondsOfDay(const uint8_t* time);

// Writes the time triple of a count of seconds to out (TIME_TRIPLE_SIZE
// bytes). Hours are not wrapped at 24; they are stored as a 16-bit member.
void SplitSeconds(int32_t seconds, uint8_t* out);

}  // namespace zt
