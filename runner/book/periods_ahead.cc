/*
 * Builds the list of coming periods in two stages: the rows of CPR still open, then, if these are
 * too few, periods generated from the calendar. Generated periods continue from the last one
 * listed, or from the latest CPR row when none is open, so CPR has to be read first. The calendar
 * is looked up only when CPR falls short, so a bad CALENDARIO value stays unnoticed until then.
 */
#include "runner/book/periods_ahead.h"

#include <algorithm>

#include "runner/book/book_values.h"
#include "runner/book/period_close.h"

namespace tervok::runner {

std::optional<PayCalendar> payroll_calendar(Database& db, const std::string& tnm) {
  // Checked first, since the SELECT below would fail on a TNM without the column.
  const auto columns = db.table_columns("TNM");
  if (std::find(columns.begin(), columns.end(), "CALENDARIO") == columns.end()) return std::nullopt;
  auto rows = db.query("SELECT CALENDARIO FROM TNM WHERE CODIGO = $1", {tnm});
  if (!rows->next()) return std::nullopt;
  const std::string value = logged(rows->value(0)).value_or("");
  if (value.find_first_not_of(' ') == std::string::npos) return std::nullopt;
  const auto calendar = parse_pay_calendar(value);
  if (!calendar) {
    throw BookRefusal("table TNM, payroll type " + tnm + ", field CALENDARIO: '" + value +
                      "' is none of weekly, fortnightly, monthly");
  }
  return calendar;
}

namespace {

// Reads a CPR row (CODIGO, F_INI, F_FIN) into a period.
PayPeriod period_of(const Rows& rows) {
  PayPeriod p;
  p.code = logged(rows.value(0)).value_or("");
  const auto f_ini = stored_day(logged(rows.value(1)));
  const auto f_fin = stored_day(logged(rows.value(2)));
  // Day 0 counts as no date, while a one-day period passes. F_INI is blamed unless it is good:
  // days 0 and 20 name F_INI, days 20 and 19 name F_FIN.
  if (!f_ini || !f_fin || *f_ini == 0 || *f_fin < *f_ini) {
    throw BookRefusal("table CPR, period " + p.code + ", field " +
                      (f_ini && *f_ini ? "F_FIN" : "F_INI") + ": no valid date");
  }
  p.f_ini = *f_ini;
  p.f_fin = *f_fin;
  return p;
}

}  // namespace

std::vector<PayPeriod> periods_ahead(Database& db, const std::string& tnm, int count) {
  std::vector<PayPeriod> periods;
  std::optional<PayPeriod> last_closed;
  {
    // The periods that no closed period of the type ends on or after.
    const bool book = db.table_exists("CLOSED_PERIODS");
    // With a closed period ending on day 200, an unclosed one ending on 190 or 200 is left out and
    // one ending on 207 is kept.
    auto rows = db.query(
        std::string("SELECT c.CODIGO, c.F_INI, c.F_FIN FROM CPR c WHERE c.TNM = $1") +
            (book ? " AND NOT EXISTS (SELECT 1 FROM CPR p JOIN CLOSED_PERIODS k ON "
                    "k.PERIODO = p.CODIGO AND k.TNM = p.TNM WHERE p.TNM = $1 AND "
                    "p.F_FIN >= c.F_FIN)"
                  : "") +
            " ORDER BY c.F_FIN, c.CODIGO",
        {tnm});
    // The count is tested before next(), so a bad row beyond the ones wanted is never converted
    // and cannot throw.
    while (static_cast<int>(periods.size()) < count && rows->next()) {
      periods.push_back(period_of(*rows));
    }
  }
  const int missing = count - static_cast<int>(periods.size());
  if (missing <= 0) return periods;
  const auto calendar = payroll_calendar(db, tnm);
  if (!calendar) return periods;
  if (periods.empty()) {
    // Every period of CPR is closed: the calendar goes on from the last.
    auto rows = db.query("SELECT CODIGO, F_INI, F_FIN FROM CPR WHERE TNM = $1 "
                         "ORDER BY F_FIN DESC, CODIGO DESC", {tnm});
    if (!rows->next()) return periods;
    last_closed = period_of(*rows);
  }
  // `last_closed` was filled exactly when `periods` is empty, so the dereference has a value.
  for (PayPeriod& p : next_periods(*calendar, periods.empty() ? *last_closed : periods.back(),
                                   missing)) {
    periods.push_back(std::move(p));
  }
  return periods;
}

}  // namespace tervok::runner
