/*
 * Reads a calendar's name and generates the payroll periods that follow a given one.
 * next_periods() feeds each result of next_period() back in as the last period, so the periods
 * leave no gap and do not overlap. Of the last period only f_fin is used; its code and start play
 * no part.
 */
#include "runner/book/pay_calendar.h"

#include <cstdio>

#include "common/day_number.h"
#include "common/text.h"

namespace tervok::runner {

namespace {

// With half 0 there is no suffix: February 2027 gives "2027-02", while half 2 gives "2027-02-2".
std::string period_code(const CivilDate& d, int half) {
  char text[32];
  if (half == 0) {
    std::snprintf(text, sizeof text, "%04lld-%02u", static_cast<long long>(d.year), d.month);
  } else {
    std::snprintf(text, sizeof text, "%04lld-%02u-%d", static_cast<long long>(d.year), d.month,
                  half);
  }
  return text;
}

}  // namespace

std::optional<PayCalendar> parse_pay_calendar(std::string_view text) {
  const std::string lower = ascii_lower(trim_right(text));
  if (lower == "weekly") return PayCalendar::kWeekly;
  if (lower == "fortnightly") return PayCalendar::kFortnightly;
  if (lower == "monthly") return PayCalendar::kMonthly;
  return std::nullopt;
}

PayPeriod next_period(PayCalendar calendar, const PayPeriod& last) {
  PayPeriod next;
  next.f_ini = last.f_fin + 1;
  const CivilDate start = civil_from_days(next.f_ini);
  const auto month_end = static_cast<int32_t>(
      days_from_civil(start.year, start.month, days_in_month(start.year, start.month)));
  switch (calendar) {
    case PayCalendar::kWeekly:
      next.f_fin = next.f_ini + 6;
      next.code = iso_date_text_from_days(next.f_ini);
      break;
    case PayCalendar::kFortnightly: {
      // The new period's own start decides the half: after a period ending on 2027-02-10 it starts
      // on the 11th, so it ends on the 15th with code 2027-02-1.
      const bool first_half = start.day <= 15;
      next.f_fin = first_half ? static_cast<int32_t>(days_from_civil(start.year, start.month, 15))
                              : month_end;
      next.code = period_code(start, first_half ? 1 : 2);
      break;
    }
    case PayCalendar::kMonthly:
      next.f_fin = month_end;
      next.code = period_code(start, 0);
      break;
  }
  return next;
}

std::vector<PayPeriod> next_periods(PayCalendar calendar, const PayPeriod& last, int count) {
  std::vector<PayPeriod> periods;
  // A negative count would become a huge size in the cast, so 0 is reserved instead, and the loop
  // then adds nothing.
  periods.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
  PayPeriod previous = last;
  for (int i = 0; i < count; ++i) {
    previous = next_period(calendar, previous);
    periods.push_back(previous);
  }
  return periods;
}

}  // namespace tervok::runner
