// The coming periods of a payroll type: those of CPR not closed yet, then
// the ones its calendar (TNM.CALENDARIO, pay_calendar.h) makes after them.
// What a schedule of a loan walks through.
//
// Thread-safety: one call at a time on a connection.
#ifndef TERVOK_RUNNER_BOOK_PERIODS_AHEAD_H_
#define TERVOK_RUNNER_BOOK_PERIODS_AHEAD_H_

#include <optional>
#include <string>
#include <vector>

#include "runner/book/pay_calendar.h"
#include "runner/db/database.h"

namespace tervok::runner {

// Returns TNM.CALENDARIO of payroll type `tnm`: nullopt when TNM has no
// such column, or the value is blank. Throws BookRefusal (period_close.h)
// naming the table, row and field for a value that is no calendar, and
// DatabaseError.
std::optional<PayCalendar> payroll_calendar(Database& db, const std::string& tnm);

// Returns up to `count` periods of payroll type `tnm`, in order: the
// periods of CPR that end after its last closed period (all of them before
// any close), then periods made by its calendar after the last of those.
// Fewer than `count` when the payroll type has no calendar. Throws
// BookRefusal for a CPR row without valid dates, and DatabaseError.
std::vector<PayPeriod> periods_ahead(Database& db, const std::string& tnm, int count);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_PERIODS_AHEAD_H_
