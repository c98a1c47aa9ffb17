// A payroll type's calendar: the periods that follow the last one in CPR.
//
// TNM.CALENDARIO says how a payroll type's periods run on (trailing blanks
// and letter case ignored; NULL or empty: no calendar, so no period can be
// made beyond those in CPR):
//   "weekly"       seven days each, starting the day after the last period
//                  ends; code: the start date, YYYY-MM-DD;
//   "fortnightly"  the 1st to the 15th and the 16th to the month's end;
//                  codes YYYY-MM-1 and YYYY-MM-2;
//   "monthly"      the 1st to the month's end; code YYYY-MM.
// A period that follows an irregular one (a CPR period ending on another
// day) starts the day after it and ends where the calendar's own period
// ends, so the calendar falls back into step at once.
//
// Pure; thread-safe.
#ifndef TERVOK_RUNNER_BOOK_PAY_CALENDAR_H_
#define TERVOK_RUNNER_BOOK_PAY_CALENDAR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervok::runner {

enum class PayCalendar { kWeekly, kFortnightly, kMonthly };

// One payroll period: CPR.CODIGO, F_INI and F_FIN as day numbers.
struct PayPeriod {
  std::string code;
  int32_t f_ini = 0;
  int32_t f_fin = 0;
  bool operator==(const PayPeriod&) const = default;
};

// Reads a TNM.CALENDARIO value; nullopt for a blank or unknown one.
std::optional<PayCalendar> parse_pay_calendar(std::string_view text);

// Returns the period that follows `last` under `calendar`.
// REQUIRES: last.f_fin is a day number of years 1..9998.
PayPeriod next_period(PayCalendar calendar, const PayPeriod& last);

// Returns the `count` periods that follow `last`, in order.
std::vector<PayPeriod> next_periods(PayCalendar calendar, const PayPeriod& last, int count);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_PAY_CALENDAR_H_
