// What an employee must pay to settle a loan on a date: the whole capital
// balance, the interest owed to that date by the loan's own method and
// reckoning, and the charge, worked out through the loan engine on a copy
// of the loan (loan_copy.h), as the schedule is: the stored book is only
// read.
//
// The settlement is a run of the loan in a period of its payroll type cut
// short at the date: from the start of the next open period (the first one
// of the payroll type not closed) to the date, with the installment due
// whatever the payment control says, and an installment of the whole
// balance. So the period method charges interest for the days from the
// period's start to the date (capped by the payroll type's DIAS_PERIODO, as
// a run is), and the elapsed-days method for the days since MSP.F_ULT_INT,
// also when they are fewer than a whole interest period (PER_I): a loan
// that is settled owes every day's interest up to the settlement. The
// charge is the one a run of those days posts. The capital is the stored
// balance exactly, not the run's capital item (which the period method's
// whole-unit rounding and pending ledger rows may cut).
//
// The date must be no earlier than the loan's grant nor inside a closed
// period. When it falls in a later period than the next open one, the
// payrolls of the periods before deduct first, period after period as the
// schedule works them out, and the settlement is on the book they leave.
//
// Thread-safety: one call at a time; it opens its own connections.
#ifndef TERVOK_RUNNER_BOOK_LOAN_PAYOFF_H_
#define TERVOK_RUNNER_BOOK_LOAN_PAYOFF_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runner/book/pay_calendar.h"
#include "runner/explain/facts.h"
#include "runner/store/money.h"
#include "runner/store/decimal.h"

namespace tervok::runner {

struct PayoffRequest {
  std::string db;                     // SQLite file or postgresql:// URI, only read
  std::string loan;                   // MSP.N_PRESTAMO
  std::optional<std::string> date;    // YYYY-MM-DD; or
  std::optional<std::string> period;  // the end of this period (CPR.CODIGO); neither: today
  std::string plugin;                 // the plug-in the engine loads
};

struct Payoff {
  std::string n_prestamo, empleado, tnm;
  PayPeriod period;  // the period in which the settlement falls
  // The periods before it whose payrolls deduct first, in order; empty
  // when it falls in the next open period.
  std::vector<std::string> deducted_before;
  int32_t date = 0;  // the settlement's day number
  Money money;
  std::string balance_text;    // BALANCES.SALDO as stored, shortest text
  Decimal capital;             // the balance, exactly
  PostedRow interest, charge;  // payroll items; 0 when none
  Decimal total;               // capital + interest + charge
  bool elapsed_days = false;   // interest by the elapsed-days method
  // Under the elapsed-days method, the last day of interest when interest
  // was worked out (the settlement moves MSP.F_ULT_INT there).
  std::optional<int32_t> interest_to;
  Explanation explanation;  // the settlement's run, step by step
};

// Returns the amount of a payroll item as an exact decimal.
Decimal item_decimal(const PostedRow& item, const Money& money);

// Returns `d` as the book writes an amount: with the decimals of a payroll
// item where it has no more, as it is otherwise (and with real money).
std::string amount_text(const Decimal& d, const Money& money);

// Works out the settlement. Throws BookRefusal (period_close.h) for a date
// that is not one, before the grant, inside a closed period or after the
// periods known (CPR and the calendar), DataError (an unknown loan, no balance row, bad data),
// DatabaseError, and EngineCannotStart (loan_copy.h) when the plug-in cannot
// be loaded.
Payoff work_out_payoff(const PayoffRequest& request);

// Returns the quote as text: one line a part, with how each was worked
// out, then the run's explanation.
std::string payoff_text(const Payoff& p);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_LOAN_PAYOFF_H_
