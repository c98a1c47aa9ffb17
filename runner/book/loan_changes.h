// Changing a loan between two payrolls: a repayment made outside the
// payroll, a settlement, new terms, a write-off. Each is one transaction
// on the book that changes the loan's fields, writes its rows of the change
// log (runner/store/change_log.h) and commits, or, on a dry run, rolls
// back: what it would change is returned either way.
//
// How each enters the book (the README says why):
//   - repay: BALANCES.SALDO of the loan's capital concept lowered by the
//     amount exactly (decimal arithmetic, stored as the nearest real). LIB
//     is not written: a ledger row with a reference would count as pending
//     in the next run and cut its installment by what was paid already.
//   - settle: the payoff quote (loan_payoff.h) taken: the balance to 0 and,
//     under the elapsed-days interest, MSP.F_ULT_INT to the quote's last
//     day of interest.
//   - change: MSP.CUOTA, TASA_INTERES, TASA_CARGO, AMORTIZACION; the next
//     open period's run reads them.
//   - write-off: the balance to 0.
//
// Refusals throw BookRefusal (period_close.h), naming the loan and the
// value, with nothing changed; database failures throw DatabaseError.
//
// Thread-safety: one call at a time; each opens its own connections.
#ifndef TERVOK_RUNNER_BOOK_LOAN_CHANGES_H_
#define TERVOK_RUNNER_BOOK_LOAN_CHANGES_H_

#include <optional>
#include <string>
#include <vector>

#include "runner/book/loan_payoff.h"
#include "runner/store/change_log.h"

namespace tervok::runner {

// The highest rate, percent a year, that `change --rate` and
// `--charge-rate` take.
inline constexpr int kMaxRatePercent = 100;
// The most days between installments that `change --every` takes.
inline constexpr int kMaxEveryDays = 366;

struct LoanChangeRequest {
  std::string db;    // SQLite file or postgresql:// URI
  std::string loan;  // MSP.N_PRESTAMO
  bool dry_run = false;
  std::optional<std::string> reason, reference;
  std::string when;  // the log's CUANDO; empty: now
  // repay
  std::optional<std::string> amount;  // the amount as typed
  std::optional<std::string> date;    // YYYY-MM-DD
  // settle: the quote's date or period and the plug-in (PayoffRequest)
  std::optional<std::string> period;
  std::string plugin;
  // change
  std::optional<std::string> installment, rate, charge_rate;
  std::optional<long> every;
};

// What a change did (or, on a dry run, would do).
struct LoanChangeOutcome {
  LoggedAction action;
  std::optional<int64_t> number;   // its number in LOAN_LOG; none on a dry run
  std::optional<Payoff> payoff;    // settle: the quote it took
  std::vector<std::string> notes;  // what the user should do next
};

LoanChangeOutcome repay_loan(const LoanChangeRequest& request);
LoanChangeOutcome settle_loan(const LoanChangeRequest& request);
LoanChangeOutcome change_loan(const LoanChangeRequest& request);
LoanChangeOutcome write_off_loan(const LoanChangeRequest& request);

// Returns the outcome as the commands print it: the loan, the action, each
// field before and after, the notes, and whether it was kept.
std::string outcome_text(const LoanChangeOutcome& outcome, bool dry_run);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_LOAN_CHANGES_H_
