// Day numbers and the civil calendar.
//
// A day number counts days on one continuous scale of the proleptic
// Gregorian calendar: day 1 is 1 January of year 1, day 0 is the day before
// (31 December of year 0) and stands for "no date" wherever a stored date is
// blank. Differences of day numbers are numbers of days.
//
// Every function here is pure, constexpr and thread-safe. The conversions
// are exact for years -1,000,000,000 .. 1,000,000,000 (far beyond any date
// a record can hold: stored years are 16-bit).
#ifndef TERVOK_COMMON_DAY_NUMBER_H_
#define TERVOK_COMMON_DAY_NUMBER_H_

#include <cstdint>
#include <string>

namespace tervok {

struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Returns true when `year` is a leap year of the Gregorian calendar.
constexpr bool is_leap_year(int64_t year) noexcept {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Returns the number of days of `month` (1..12) in `year`.
constexpr unsigned days_in_month(int64_t year, unsigned month) noexcept {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[(month - 1) % 12];
}

// Returns the day number of `year`-`month`-`day`.
// REQUIRES: 1 <= month <= 12 and 1 <= day <= 31. A day past the end of its
// month counts on into the next month (31 April is 1 May).
constexpr int64_t days_from_civil(int64_t year, unsigned month,
                                  unsigned day) noexcept {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;                              // [0, 399]
  const int64_t mp = month > 2 ? month - 3 : month + 9;              // [0, 11]
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;                  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;         // [0, 146096]
  // The count above starts on 1 March of year 0; day 1 is 306 days later.
  return era * 146097 + doe - 305;
}

// Returns the civil date of day number `n` (any value, 0 and negative ones
// included: day 0 is 31 December of year 0).
constexpr CivilDate civil_from_days(int64_t n) noexcept {
  n += 305;
  const int64_t era = (n >= 0 ? n : n - 146096) / 146097;
  const int64_t doe = n - era * 146097;                                  // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);           // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                // [0, 11]
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

// Returns the number of days of calendar year `year`: the day number of
// 31 December minus that of 1 January, plus 1 (365 or 366).
constexpr int64_t days_in_year(int64_t year) noexcept {
  return days_from_civil(year, 12, 31) - days_from_civil(year, 1, 1) + 1;
}

// Returns the date text of day number `n`: day, month and four-digit year
// separated by full stops, day and month zero-filled ("05.02.2027"). A day
// number of 0 or less is no date and reads "00.00.0000".
std::string date_text_from_days(int64_t n);

// Returns the ISO text of day number `n`, as the payroll's tables write
// dates: YYYY-MM-DD, zero-filled ("2027-02-05"). REQUIRES: n >= 1.
std::string iso_date_text_from_days(int64_t n);

}  // namespace tervok

#endif  // TERVOK_COMMON_DAY_NUMBER_H_
