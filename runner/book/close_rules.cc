#include "runner/book/close_rules.h"

namespace tervok::runner {

LoanBook closed_book(const LoanBook& before, const LoanRunFacts& run, int32_t period_end) {
  LoanBook after = before;
  if (run.capital && before.balance) after.balance = *before.balance - *run.capital;
  // The deduction date is the payday itself, never the nominal due date:
  // a nominal date moved by the installment's days drifts against the
  // calendar (30 calendar days fall short of most months), while the
  // period's end keeps the loan on the same periods month after month.
  if (run.due) after.f_ult_dscto = period_end;
  if (run.elapsed_days) {
    after.f_ult_int = run.interest_generated ? run.last_interest_day : run.f_ult_int;
    after.per_i = run.per_i;
  }
  return after;
}

}  // namespace tervok::runner
