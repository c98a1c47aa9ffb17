// The close rule: how a loan's book moves on once a period's deductions are
// final. Pure functions over the loan's stored fields and what its run of
// the period decided; no database here (period_close.h applies them).
//
// The rule, field by field (the README says why):
//   - capital balance: lowered by the capital item saved for the loan, as
//     an exact decimal subtraction (the balance's shortest text less the
//     item's text); a residue left that no run can deduct is written off
//     (store/residue.h), up to the limit of "TERVOK:SaldoResidual";
//   - MSP.F_ULT_DSCTO: the period's end (CPR.F_FIN) when the loan was due
//     in the period; unchanged otherwise;
//   - MSP.F_ULT_INT: under the elapsed-days method, the last day of interest
//     (F_Hasta) when interest was generated, else the date the run filled
//     in (the loan date for a blank one); unchanged under the period method;
//   - MSP.PER_I: under the elapsed-days method, as the run filled it (the
//     period's days for a 0); unchanged otherwise.
//
// Thread-safe (pure).
#ifndef TERVOK_RUNNER_BOOK_CLOSE_RULES_H_
#define TERVOK_RUNNER_BOOK_CLOSE_RULES_H_

#include <cstdint>
#include <optional>

#include "runner/store/decimal.h"
#include "runner/store/money.h"
#include "runner/store/residue.h"

namespace tervok::runner {

// The fields of a loan's book that a close moves. Dates are day numbers
// (common/day_number.h), 0 for a blank date.
struct LoanBook {
  std::optional<Decimal> balance;  // BALANCES.SALDO for the capital concept; none: no row
  int32_t f_ult_dscto = 0;
  int32_t f_ult_int = 0;
  int64_t per_i = 0;
};

// What a loan's run of the period decided, as saved with the period.
struct LoanRunFacts {
  bool due = false;                 // the due check found the installment due
  int32_t next_due = 0;             // FPAGAR of the due check; 0 when it stopped early
  bool elapsed_days = false;        // interest went by the elapsed-days method
  bool interest_generated = false;  // ... and a whole interest period had passed
  int32_t last_interest_day = 0;    // F_Hasta when generated
  int32_t f_ult_int = 0;            // MSP:F_Ult_Int as the run left it (elapsed days)
  int64_t per_i = 0;                // MSP:Per_I as the run left it (elapsed days)
  // How the residue rule sees the loan's interest (store/residue.h).
  ResidueTerms residue_terms;
  std::optional<double> capital;    // the saved capital item; none: no capital row
};

// What a close applies beyond the loan's own facts: the settings it reads.
struct CloseTerms {
  Money money;           // "TERVOK:Decimales": the decimals of the saved items
  ResidueLimit residue;  // "TERVOK:SaldoResidual"
};

// A loan's book after a close, with the residue it wrote off.
struct ClosedBook {
  LoanBook book;
  std::optional<Decimal> written_off;  // the residue taken off the balance; none: none
};

// Returns the saved IMPORTE `importe` as the payroll item it is under
// `money`: its units at the setting's decimals, or the real as posted
// (its shortest text) under "real".
Decimal capital_item(double importe, const Money& money);

// Returns the loan's book after closing the period that ends on day number
// `period_end` (CPR.F_FIN), by the rule above, under `terms`. A capital
// item with no balance row leaves the balance absent (the caller refuses
// that case). The balance may come out below zero (a capital item above
// it): the caller refuses that too.
ClosedBook closed_book(const LoanBook& before, const LoanRunFacts& run, int32_t period_end,
                       const CloseTerms& terms);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_CLOSE_RULES_H_
