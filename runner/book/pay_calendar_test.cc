#include "runner/book/pay_calendar.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/day_number.h"

namespace tervok::runner {
namespace {

// The code of the period that holds `day`, worked out from that day alone.
std::string code_of_day(PayCalendar calendar, int32_t day) {
  const CivilDate d = civil_from_days(day);
  char text[32];
  if (calendar == PayCalendar::kMonthly) {
    std::snprintf(text, sizeof text, "%04lld-%02u", static_cast<long long>(d.year), d.month);
  } else {
    std::snprintf(text, sizeof text, "%04lld-%02u-%d", static_cast<long long>(d.year), d.month,
                  d.day <= 15 ? 1 : 2);
  }
  return text;
}

// Forty years, leap years and 2100 (no leap year) included: every day lies
// in exactly one generated period, and that period is the one the day's
// own date names.
TEST(PayCalendarTest, EveryDayInTheRightPeriodForDecades) {
  const int32_t first = static_cast<int32_t>(days_from_civil(2070, 1, 1));
  const int32_t last = static_cast<int32_t>(days_from_civil(2110, 1, 1));
  for (PayCalendar calendar : {PayCalendar::kFortnightly, PayCalendar::kMonthly}) {
    PayPeriod p{"", 0, first - 1};
    p = next_period(calendar, p);
    for (int32_t day = first; day < last; ++day) {
      if (day > p.f_fin) {
        const PayPeriod next = next_period(calendar, p);
        ASSERT_EQ(next.f_ini, p.f_fin + 1);
        p = next;
      }
      ASSERT_GE(day, p.f_ini);
      ASSERT_EQ(p.code, code_of_day(calendar, day)) << date_text_from_days(day);
    }
  }
}

TEST(PayCalendarTest, WeeksRunOnSevenDaysFromTheLastPeriod) {
  const PayPeriod last{"X", 0, static_cast<int32_t>(days_from_civil(2027, 12, 29))};
  const auto weeks = next_periods(PayCalendar::kWeekly, last, 60);
  ASSERT_EQ(weeks.size(), 60u);
  EXPECT_EQ(weeks[0].code, "2027-12-30");
  EXPECT_EQ(weeks[1].code, "2028-01-06");
  for (std::size_t i = 1; i < weeks.size(); ++i) {
    EXPECT_EQ(weeks[i].f_ini, weeks[i - 1].f_fin + 1);
    EXPECT_EQ(weeks[i].f_fin - weeks[i].f_ini, 6);
  }
}

// After an irregular period the calendar is back in step at once.
TEST(PayCalendarTest, FallsBackIntoStepAfterAnIrregularPeriod) {
  const PayPeriod odd{"X", 0, static_cast<int32_t>(days_from_civil(2027, 2, 10))};
  const PayPeriod next = next_period(PayCalendar::kFortnightly, odd);
  EXPECT_EQ(next.code, "2027-02-1");
  EXPECT_EQ(next.f_fin, days_from_civil(2027, 2, 15));
  EXPECT_EQ(next_period(PayCalendar::kFortnightly, next).f_fin, days_from_civil(2027, 2, 28));
  EXPECT_EQ(next_period(PayCalendar::kMonthly, odd).code, "2027-02");
}

TEST(PayCalendarTest, ReadsTheColumn) {
  EXPECT_EQ(parse_pay_calendar("Fortnightly  "), PayCalendar::kFortnightly);
  EXPECT_EQ(parse_pay_calendar("WEEKLY"), PayCalendar::kWeekly);
  EXPECT_EQ(parse_pay_calendar("monthly"), PayCalendar::kMonthly);
  EXPECT_EQ(parse_pay_calendar(""), std::nullopt);
  EXPECT_EQ(parse_pay_calendar("biweekly"), std::nullopt);
}

}  // namespace
}  // namespace tervok::runner
