#include "runner/book/close_rules.h"

namespace tervok::runner {

Decimal capital_item(double importe, const Money& money) {
  Int128 units = 0;
  if (!money.real() && units_from_amount(importe, money.decimals, &units)) {
    return Decimal::from_units(units, money.decimals);
  }
  return Decimal::from_real(importe).value_or(Decimal());
}

ClosedBook closed_book(const LoanBook& before, const LoanRunFacts& run, int32_t period_end,
                       const CloseTerms& terms) {
  ClosedBook closed{before, std::nullopt};
  LoanBook& after = closed.book;
  if (run.capital && before.balance) {
    after.balance = *before.balance - capital_item(*run.capital, terms.money);
  }
  // A residue the run can never deduct would keep the loan owing, and
  // paying a charge on it, for ever.
  if (after.balance && run.due && run_never_deducts(*after.balance, run.residue_terms, terms.money) &&
      terms.residue.covers(*after.balance)) {
    closed.written_off = *after.balance;
    after.balance = Decimal();
  }
  // The deduction date is the payday itself, never the nominal due date:
  // a nominal date moved by the installment's days drifts against the
  // calendar (30 calendar days fall short of most months), while the
  // period's end keeps the loan on the same periods month after month.
  if (run.due) after.f_ult_dscto = period_end;
  if (run.elapsed_days) {
    after.f_ult_int = run.interest_generated ? run.last_interest_day : run.f_ult_int;
    after.per_i = run.per_i;
  }
  return closed;
}

}  // namespace tervok::runner
