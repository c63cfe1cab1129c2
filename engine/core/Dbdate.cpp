#include "core/Dbdate.h"

namespace zt {

namespace {

constexpr int32_t kMonthsPerYear = 12;
constexpr int32_t kDaysPerYear = 365;
constexpr int32_t kDaysPerFourYears = 4 * kDaysPerYear + 1;
constexpr int32_t kFebruary = 1;
constexpr int32_t kSecondsPerMinute = 60;
constexpr int32_t kSecondsPerHour = 3600;

// Days of the months before month m (0-11) in a year without 29 February.
constexpr int32_t kDaysBefore[kMonthsPerYear] = {0,   31,  59,  90,  120, 151,
                                                 181, 212, 243, 273, 304, 334};

int32_t Sign(int32_t a, int32_t b) { return a > b ? 1 : (a < b ? -1 : 0); }

}  // namespace

int16_t GetDateMember(const uint8_t* date, int32_t offset) {
  return static_cast<int16_t>(static_cast<uint16_t>(date[offset] | (date[offset + 1] << 8)));
}

void SetDateMember(uint8_t* date, int32_t offset, int16_t value) {
  const uint16_t bits = static_cast<uint16_t>(value);
  date[offset] = static_cast<uint8_t>(bits & 0xff);
  date[offset + 1] = static_cast<uint8_t>(bits >> 8);
}

void ExpandPackedDate(const uint8_t* packed, uint8_t* date) {
  for (int32_t i = 0; i < DATE_SIZE; ++i) date[i] = 0;
  date[DATE_DAY_OFFSET] = packed[TIME_DAY_OFFSET];
  date[DATE_MONTH_OFFSET] = packed[TIME_MONTH_OFFSET];
  date[DATE_YEAR_OFFSET] = packed[TIME_YEAR_OFFSET];
  date[DATE_YEAR_OFFSET + 1] = packed[TIME_YEAR_OFFSET + 1];
}

int32_t DaysInMonth(int32_t month, int32_t year) {
  switch (month) {
    case 0: case 2: case 4: case 6: case 7: case 9: case 11:
      return 31;
    case 3: case 5: case 8: case 10:
      return 30;
    case kFebruary:
      return year % 4 == 0 ? 29 : 28;
    default:
      return 0;
  }
}

int32_t DayNumberOf(int32_t day, int32_t month, int32_t year) {
  if (day == 0) return 0;
  int32_t months = month + 1;  // months to count, the given one included
  int32_t days = day;
  if (months > kMonthsPerYear) {
    // Each surplus twelve months is a plain year, whatever the year number.
    const int32_t years = (months - 1) / kMonthsPerYear;
    months -= years * kMonthsPerYear;
    days += years * kDaysPerYear;
  }
  if (months >= 2) {
    days += kDaysBefore[months - 1];
    if (months - 1 > kFebruary) days += DaysInMonth(kFebruary, year) - 28;
  }
  const int32_t groups = year / 4;  // both truncate toward zero
  const int32_t rest = year % 4;
  days += groups * kDaysPerFourYears + rest * kDaysPerYear;
  if (rest != 0) days += 1;  // the group's leap year lies before this year
  return days;
}

int32_t DayNumber(const uint8_t* date) {
  return DayNumberOf(GetDateMember(date, DATE_DAY_OFFSET), GetDateMember(date, DATE_MONTH_OFFSET),
                     GetDateMember(date, DATE_YEAR_OFFSET));
}

int32_t CompareDates(const uint8_t* a, const uint8_t* b) {
  return Sign(DayNumber(a), DayNumber(b));
}

int32_t CompareDateTimes(const uint8_t* a, const uint8_t* b) {
  const int32_t byDay = CompareDates(a, b);
  return byDay != 0 ? byDay : Sign(SecondsOfDay(a), SecondsOfDay(b));
}

int32_t SecondsOfDay(const uint8_t* time) {
  return GetDateMember(time, DATE_HOUR_OFFSET) * kSecondsPerHour +
         GetDateMember(time, DATE_MINUTE_OFFSET) * kSecondsPerMinute +
         GetDateMember(time, DATE_SECOND_OFFSET);
}

void SplitSeconds(int32_t seconds, uint8_t* out) {
  // The remainder comes from the whole quotient, so minutes and seconds stay
  // below 60 even when the hours do not fit their 16-bit member.
  const int32_t hours = seconds / kSecondsPerHour;
  const int32_t rest = seconds - hours * kSecondsPerHour;
  const int32_t minutes = rest / kSecondsPerMinute;
  SetDateMember(out, DATE_HOUR_OFFSET, static_cast<int16_t>(hours));
  SetDateMember(out, DATE_MINUTE_OFFSET, static_cast<int16_t>(minutes));
  SetDateMember(out, DATE_SECOND_OFFSET, static_cast<int16_t>(rest - minutes * kSecondsPerMinute));
}

}  // namespace zt
