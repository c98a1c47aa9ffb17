/*
 * Checks the calendar conversions in both directions against fixed day numbers and a day-by-day
 * walk over two centuries, then the leap rules and both text forms. The fixed numbers anchor the
 * scale, and the walk shows that no day is skipped or repeated between them.
 */
#include "common/day_number.h"

#include <gtest/gtest.h>

namespace tervok {
namespace {

// Day numbers as Python's date.toordinal() gives them.
TEST(DayNumberTest, KnownDays) {
  struct Case {
    int64_t year;
    unsigned month, day;
    int64_t number;
  };
  // The two 1900 rows lie 59 days apart, 31 + 28, which holds only if 1900 is a common year.
  const Case cases[] = {
      {1, 1, 1, 1},           {1900, 1, 1, 693596},   {1900, 3, 1, 693655},
      {2000, 2, 29, 730179},  {2024, 2, 29, 738945},  {2027, 2, 5, 740017},
      {2027, 3, 15, 740055},  {2100, 12, 31, 767009},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.number);
    const CivilDate back = civil_from_days(c.number);
    EXPECT_EQ(back.year, c.year);
    EXPECT_EQ(back.month, c.month);
    EXPECT_EQ(back.day, c.day);
  }
}

TEST(DayNumberTest, DayZeroIsTheDayBeforeDayOne) {
  const CivilDate zero = civil_from_days(0);
  EXPECT_EQ(zero.year, 0);
  EXPECT_EQ(zero.month, 12u);
  EXPECT_EQ(zero.day, 31u);
}

// Century years are leap only when divisible by 400, so 2000 is and 1900 and 2100 are not.
TEST(DayNumberTest, LeapRules) {
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_TRUE(is_leap_year(2024));
  EXPECT_FALSE(is_leap_year(2027));
  EXPECT_FALSE(is_leap_year(2100));
  EXPECT_EQ(days_in_month(1900, 2), 28u);
  EXPECT_EQ(days_in_month(2000, 2), 29u);
  EXPECT_EQ(days_in_month(2024, 2), 29u);
  EXPECT_EQ(days_in_month(2027, 2), 28u);
  EXPECT_EQ(days_in_year(1900), 365);
  EXPECT_EQ(days_in_year(2000), 366);
  EXPECT_EQ(days_in_year(2024), 366);
  EXPECT_EQ(days_in_year(2027), 365);
}

// Walks every day of 1900-2100 by stepping a civil date by hand, and checks
// both conversions at each one against the running count.
TEST(DayNumberTest, EveryDayOf1900To2100) {
  int64_t year = 1900;
  unsigned month = 1, day = 1;
  int64_t expected = 693596;  // 1900-01-01
  while (year <= 2100) {
    // ASSERT stops at the first bad day; one slip would otherwise repeat over much of the 73,414
    // days walked.
    ASSERT_EQ(days_from_civil(year, month, day), expected)
        << year << "-" << month << "-" << day;
    const CivilDate back = civil_from_days(expected);
    ASSERT_EQ(back.year, year);
    ASSERT_EQ(back.month, month);
    ASSERT_EQ(back.day, day);
    ++expected;
    // The month length is read before the month advances, so it belongs to the day just checked.
    // The walk relies on days_in_month, which LeapRules pins separately.
    if (++day > days_in_month(year, month)) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
  // 2101-01-01 is one past the last day the walk visited.
  EXPECT_EQ(expected, 767009 + 1);
}

TEST(DayNumberTest, DayPastMonthEndCountsOn) {
  // Both sides come to day 61 of the year counted from 1 March: 31 + 31 - 1 and 61 + 1 - 1.
  EXPECT_EQ(days_from_civil(2027, 4, 31), days_from_civil(2027, 5, 1));
  EXPECT_EQ(days_from_civil(2027, 2, 30), days_from_civil(2027, 3, 2));
}

TEST(DayNumberTest, DateText) {
  EXPECT_EQ(date_text_from_days(days_from_civil(2027, 2, 5)), "05.02.2027");
  EXPECT_EQ(date_text_from_days(days_from_civil(2024, 12, 31)), "31.12.2024");
  // Day 1 is the lowest number that still prints as a date.
  EXPECT_EQ(date_text_from_days(1), "01.01.0001");
  EXPECT_EQ(date_text_from_days(0), "00.00.0000");
  EXPECT_EQ(date_text_from_days(-5), "00.00.0000");
}

TEST(DayNumberTest, IsoDateText) {
  EXPECT_EQ(iso_date_text_from_days(days_from_civil(2027, 2, 5)), "2027-02-05");
  EXPECT_EQ(iso_date_text_from_days(days_from_civil(2024, 2, 29)), "2024-02-29");
  // The last date whose year fits four digits.
  EXPECT_EQ(iso_date_text_from_days(days_from_civil(9999, 12, 31)), "9999-12-31");
  EXPECT_EQ(iso_date_text_from_days(1), "0001-01-01");
}

}  // namespace
}  // namespace tervok
