// A loan's schedule: what each coming payroll of its payroll type would
// deduct, worked out through the loan engine period after period, with the
// close rule applied between periods, on a copy of the loan (a temporary
// SQLite database holding the loan's rows, its parameter sets, settings,
// payroll type and periods): the stored book is only read.
//
// The periods are those of periods_ahead(): the payroll type's periods of
// CPR from the first one not closed, then those its calendar makes
// (TNM.CALENDARIO). The payroll type is the employee's EMPLEADOS.TNM; when
// EMPLEADOS does not list the employee, the one asked for, else the only
// row of TNM (several rows: the caller must name one).
//
// Thread-safety: one call at a time; it opens its own connections.
#ifndef TERVOK_RUNNER_BOOK_LOAN_SCHEDULE_H_
#define TERVOK_RUNNER_BOOK_LOAN_SCHEDULE_H_

#include <optional>
#include <string>
#include <vector>

#include "runner/book/pay_calendar.h"
#include "runner/store/money.h"

namespace tervok::runner {

// A loan not granted yet, as the command line describes it.
struct NewLoan {
  std::string empleado;
  std::string cmp;             // its parameter set (CMP.CODIGO)
  double amount = 0;           // VALOR_PRESTAMO and the capital balance
  double rate = 0;             // TASA_INTERES, percent a year
  double installment = 0;      // CUOTA
  double charge_rate = 0;      // TASA_CARGO
  std::optional<int> every;    // AMORTIZACION, days; none: the payroll type's DIAS_PERIODO
  std::optional<std::string> granted;  // F_PRESTAMO, YYYY-MM-DD; none: the day before
                                       // the first period starts
  std::string interest_mode = "A";     // TP_INTERES
  std::string reckoning = "C";         // TP_CALENDARIO
};

struct ScheduleRequest {
  std::string db;                    // SQLite file or postgresql:// URI, only read
  std::optional<std::string> loan;   // MSP.N_PRESTAMO of a stored loan, or
  std::optional<NewLoan> new_loan;   // a loan described
  std::optional<std::string> tnm;    // the payroll type when EMPLEADOS does not say
  int periods = 12;                  // periods worked out, at most
  bool until_paid = false;           // go on until the balance is 0 (at most kMaxPeriods)
  std::string plugin;                // the plug-in the engine loads
};

// The most periods a schedule works out, paid off or not.
inline constexpr int kMaxSchedulePeriods = 1200;

struct ScheduleRow {
  PayPeriod period;
  bool due = false;
  // Payroll items (Money) of each step, summed; 0 when the step saved none.
  PostedRow interest, capital, charge;
  double balance_after = 0;  // the capital balance once the period is closed
};

struct Schedule {
  std::string n_prestamo, empleado, tnm;
  std::string tnm_from;  // how the payroll type was chosen, for the user
  Money money;
  std::vector<ScheduleRow> rows;
  std::optional<std::string> paid_off_in;  // the period whose close brings the balance to 0
  bool calendar = false;  // the payroll type has a calendar: periods beyond CPR were made
};

// Works out the schedule. Throws DataError (bad or missing data, a loan not
// in MSP or not in its payroll, no payroll type), BookRefusal (bad periods
// or calendar), DatabaseError, EngineCannotStart (loan_copy.h) when the
// plug-in cannot be loaded, and EnginesDisagree when the engines disagree.
Schedule work_out_schedule(const ScheduleRequest& request);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_BOOK_LOAN_SCHEDULE_H_
