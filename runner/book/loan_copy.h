// A copy of one loan in a temporary SQLite file: what its runs and closes
// read (its MSP, BALANCES and LIB rows, the parameter sets, settings, its
// employee, its payroll type's periods and closes), so that the loan
// engine can run it period after period, or on a date, while the stored
// book is only read. The schedule and the payoff quote work on such a copy.
//
// Who owns what: a TempDatabaseFile owns its file and removes it with its
// journals when destroyed.
//
// Thread-safety: one call at a time on a connection.
#ifndef TERVOK_RUNNER_BOOK_LOAN_COPY_H_
#define TERVOK_RUNNER_BOOK_LOAN_COPY_H_

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runner/book/pay_calendar.h"
#include "runner/db/database.h"
#include "runner/explain/facts.h"
#include "runner/host/host_services.h"
#include "runner/store/money.h"
#include "runner/pipeline/run_session.h"

namespace tervok::runner {

// A temporary SQLite file in TMPDIR (or /tmp), removed with its journal
// files when destroyed. Throws DatabaseError when it cannot be made.
class TempDatabaseFile {
 public:
  TempDatabaseFile();
  ~TempDatabaseFile();
  TempDatabaseFile(const TempDatabaseFile&) = delete;
  TempDatabaseFile& operator=(const TempDatabaseFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Opens a connection to a copy. The copy is thrown away once worked out,
// so its commits need not reach the disk (Workload::kScratch).
std::unique_ptr<Database> open_copy(const TempDatabaseFile& file, bool create = false);

// The payroll type that pays an employee, and how it was chosen.
struct ChosenPayrollType {
  std::string tnm;
  std::string from;  // for the user: "the employee's payroll type (EMPLEADOS.TNM)", ...
};

// Chooses the payroll type of `empleado`: its EMPLEADOS.TNM; for an
// employee EMPLEADOS does not list, `requested`, else the only row of TNM.
// Throws DataError when none can be chosen, or `requested` is not the
// employee's.
ChosenPayrollType choose_payroll_type(Database& db, const std::string& empleado,
                                      const std::optional<std::string>& requested);

// Copies into `copy` (whose tables exist) what the runs and closes of loan
// `loan` (empty: none stored) of `empleado`, paid by payroll type `tnm`,
// read; throws DataError when parameter set `cmp` is not in CMP.
void copy_the_loan(Database& src, Database& copy, const std::string& tnm,
                   const std::string& empleado, const std::string& loan, const std::string& cmp);

// Returns the first column of the first row of `sql` as text (empty for
// NULL), or nullopt when it yields no row.
std::optional<std::string> text_value(Database& db, std::string_view sql,
                                      const std::vector<Param>& params);

// The loan engine over a copy: the plug-in, explaining each run, with one
// worker on its own connection to the copy. Stop prompts go on unasked.
class CopyEngine {
 public:
  // Throws EngineCannotStart when the plug-in cannot be loaded.
  CopyEngine(const TempDatabaseFile& file, const std::string& plugin);
  ~CopyEngine();

  // What run() does with a loan that the period's payroll does not select
  // (an inactive employee's, another payroll type's).
  enum class Unselected {
    kRefuse,  // throws DataError saying why (a loan not granted yet runs nothing)
    kRun,     // runs it all the same
    kSkip,    // runs nothing: an empty result, not due
  };
  // Runs loan `loan` of `copy` in its period `code`, explained into
  // `*explanation`; sets `*money` to the period's payroll items. Throws
  // DataError for bad data.
  LoanResult run(Database& copy, const std::string& code, const std::string& loan,
                 Unselected unselected, Explanation* explanation, Money* money);

 private:
  RunSession session_;
};

// Adds `period` to the copy's CPR when the payroll type's calendar made it
// (it is not there yet).
void add_copy_period(Database& copy, const std::string& tnm, const PayPeriod& period);

// Saves `result`, loan `loan`'s run of `period`, in the copy and closes the
// period, as run --save and close would; a period in which the loan was
// not due and posted nothing is marked closed (its close would change
// nothing). `file` is the copy's.
void close_copy_period(const TempDatabaseFile& file, Database& copy, const std::string& tnm,
                       const PayPeriod& period, const std::string& loan, const LoanResult& result);

// Returns the capital balance of `loan` in `db` (0 when it has none).
double capital_balance(Database& db, const std::string& loan);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_LOAN_COPY_H_
