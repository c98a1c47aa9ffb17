// The close's check that a saved period still stands: that each loan of the
// period would read today what its save read.
//
// The save keeps, in each due loan's explanation, the digest of what its
// run read (the loan's record, its parameter set, the settings it was
// answered, its balances and ledger rows: runner/store/read_digest.h). The
// check runs every loan of the period's payroll once more through the
// runner's linked core, which only reads, and compares: a saved loan whose
// digest differs, or that has left the payroll, and a loan with nothing
// saved that is due today, mean the period must be saved again. One pass
// over the loans, as a run without the plug-in or the writes, shared out
// among threads as a run's loans are.
//
// Thread-safety: one check at a time; each of its threads opens its own
// reading connections.
#ifndef TERVOK_RUNNER_BOOK_SAVED_PERIOD_CHECK_H_
#define TERVOK_RUNNER_BOOK_SAVED_PERIOD_CHECK_H_

#include <string>

#include "runner/book/period_close.h"

namespace tervok::runner {

// The two halves of the check: `period` works out, on connections of its
// own, what every loan of the period reads today, refusing a loan due
// today with nothing saved or a saved loan gone from the payroll; `loan`
// compares, as the close reads each saved explanation, the digest it
// carries with today's. They share what `period` works out, one pair a
// close, and may run at once: `loan` waits until `period` has run its loan
// (or has ended). REQUIRES: `period` is called, before or beside `loan`.
struct SavedRunChecks {
  SavedPeriodCheck period;
  SavedLoanCheck loan;
};

// Returns the checks for the database `db_target` (the one being closed,
// opened again to read), their runs on `threads` threads (at least 1).
SavedRunChecks saved_run_checks(const std::string& db_target, int threads);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_SAVED_PERIOD_CHECK_H_
