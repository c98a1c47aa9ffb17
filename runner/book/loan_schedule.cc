/*
 * Works out a loan's future deductions by playing its payrolls forward on a temporary database.
 * work_out_schedule() opens the stored book, copies into the temporary one what the loan needs and
 * closes the source; add_new_loan() writes the rows of a loan that exists only in the request. For
 * each coming period it then adds the period, runs the engine, sums the saved rows by step and
 * closes the period. The order matters because each run starts from the balance and dates the
 * close before it left in the copy.
 */
#include "runner/book/loan_schedule.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/day_number.h"
#include "common/text.h"
#include "runner/book/book_values.h"
#include "runner/book/loan_copy.h"
#include "runner/book/period_close.h"
#include "runner/book/periods_ahead.h"
#include "runner/book/run_facts.h"
#include "runner/db/open.h"
#include "runner/explain/explain.h"
#include "runner/host/host_services.h"
#include "runner/pipeline/loan_engine.h"
#include "runner/store/employees.h"
#include "runner/store/payroll_data.h"
#include "runner/store/schema.h"
#include "runner/store/tab_n_store.h"

namespace tervok::runner {

namespace {

// The loan number a loan described on the command line gets in the copy.
constexpr const char* kNewLoanNumber = "NEW";

// Puts the described loan into `copy`: its MSP row and its capital balance.
void add_new_loan(Database& copy, const NewLoan& loan, const PayPeriod& first) {
  const auto capital = text_value(copy, "SELECT CPT_CAPITAL FROM CMP WHERE CODIGO = $1", {loan.cmp});
  const auto days = text_value(copy, "SELECT DIAS_PERIODO FROM TNM WHERE CODIGO = "
                                     "(SELECT TNM FROM CPR WHERE CODIGO = $1)", {first.code});
  // An interval given in the request wins; otherwise DIAS_PERIODO is read as a number and cut to
  // whole days, so "15.0" gives 15.
  const int every = loan.every ? *loan.every
                               : static_cast<int>(std::strtod(days.value_or("0").c_str(), nullptr));
  // No day and day number 0 are both refused here, before the loan is written.
  if (loan.granted && !stored_day(Logged(*loan.granted)).value_or(0)) {
    throw DataError("the loan's grant date " + shown(*loan.granted) + " is not a date YYYY-MM-DD");
  }
  // Day numbers make the step back plain subtraction: a first period starting 2027-01-16 gives a
  // grant date of 2027-01-15.
  const std::string granted = loan.granted ? *loan.granted : iso_date_text_from_days(first.f_ini - 1);
  copy.execute(
      "INSERT INTO MSP (N_PRESTAMO, EMPLEADO, CMP, F_PRESTAMO, F_ULT_DSCTO, F_ULT_INT, "
      "VALOR_PRESTAMO, TASA_INTERES, CUOTA, TASA_CARGO, AMORTIZACION, PER_I, TP_INTERES, "
      "TP_CALENDARIO) VALUES ($1, $2, $3, $4, NULL, NULL, $5, $6, $7, $8, $9, '0', $10, $11)",
      {kNewLoanNumber, loan.empleado, loan.cmp, granted, loan.amount, loan.rate, loan.installment,
       loan.charge_rate, std::to_string(every), loan.interest_mode, loan.reckoning});
  // The balance goes under the parameter set's own capital concept and starts at the full amount,
  // as nothing has been repaid.
  copy.execute("INSERT INTO BALANCES (N_PRESTAMO, CONCEPTO, SALDO) VALUES ($1, $2, $3)",
               {kNewLoanNumber, right_trimmed(capital.value_or("")), loan.amount});
}

// Adds up the three forms of an amount side by side, so that a step that saved several rows in one
// period still gives one figure.
void add_item(PostedRow& sum, const PostedRow& row) {
  sum.importe += row.importe;
  sum.units += row.units;
  sum.posted += row.posted;
}

}  // namespace

Schedule work_out_schedule(const ScheduleRequest& request) {
  Schedule schedule;
  auto src = open_database_to_read(request.db);
  check_schema(*src);
  std::string cmp;
  if (request.loan) {
    schedule.n_prestamo = *request.loan;
    auto rows = src->query("SELECT EMPLEADO, CMP FROM MSP WHERE N_PRESTAMO = $1", {*request.loan});
    if (!rows->next()) {
      throw DataError("the loan " + shown(*request.loan) + " is not in table MSP (no row N_PRESTAMO=" +
                      shown(*request.loan) + ")");
    }
    schedule.empleado = right_trimmed(logged(rows->value(0)).value_or(""));
    cmp = right_trimmed(logged(rows->value(1)).value_or(""));
  } else {
    schedule.n_prestamo = kNewLoanNumber;
    schedule.empleado = request.new_loan->empleado;
    cmp = request.new_loan->cmp;
  }
  const ChosenPayrollType chosen = choose_payroll_type(*src, schedule.empleado, request.tnm);
  schedule.tnm = chosen.tnm;
  schedule.tnm_from = chosen.from;

  // Declared before the connection and the engine, so it is destroyed after both of them.
  TempDatabaseFile file;
  auto copy = open_copy(file, /*create=*/true);
  create_tables(*copy);
  copy_the_loan(*src, *copy, schedule.tnm, schedule.empleado,
                request.loan ? schedule.n_prestamo : std::string(), cmp);
  // From here on the periods, the runs and the balances come from the copy.
  src.reset();

  // The count is held between 0 and kMaxSchedulePeriods: 2000 becomes 1200, and a negative number
  // becomes 0.
  const int count = request.until_paid ? kMaxSchedulePeriods
                                       : std::clamp(request.periods, 0, kMaxSchedulePeriods);
  // The list is fixed before the loop, since closing periods in the copy changes which one is the
  // next open.
  const std::vector<PayPeriod> periods = periods_ahead(*copy, schedule.tnm, count);
  if (periods.empty()) {
    throw DataError("payroll type " + shown(schedule.tnm) +
                    " has no open period in table CPR and no calendar (TNM.CALENDARIO) to make one");
  }
  schedule.calendar = payroll_calendar(*copy, schedule.tnm).has_value();
  // Has to follow periods_ahead(), because the default grant date is taken from the first period.
  if (request.new_loan) add_new_loan(*copy, *request.new_loan, periods.front());

  CopyEngine engine(file, request.plugin);
  for (const PayPeriod& period : periods) {
    add_copy_period(*copy, schedule.tnm, period);
    Explanation explanation;
    const LoanResult result = engine.run(*copy, period.code, schedule.n_prestamo,
                                         CopyEngine::Unselected::kRefuse, &explanation, &schedule.money);

    ScheduleRow row;
    row.period = period;
    row.due = explanation.due && explanation.due->due;
    const std::vector<Step> steps = saved_row_steps(explanation);
    // Rows and steps are paired by position; a row of a step other than these three is added to no
    // column.
    for (std::size_t i = 0; i < result.rows.size() && i < steps.size(); ++i) {
      if (steps[i] == Step::kInterest) add_item(row.interest, result.rows[i]);
      if (steps[i] == Step::kCapital) add_item(row.capital, result.rows[i]);
      if (steps[i] == Step::kCharge) add_item(row.charge, result.rows[i]);
    }
    // The close must come before the balance is read, as it is what applies this run's result to
    // the copy.
    close_copy_period(file, *copy, schedule.tnm, period, schedule.n_prestamo, result);
    row.balance_after = capital_balance(*copy, schedule.n_prestamo);
    schedule.rows.push_back(row);
    // The first period that leaves nothing owing is recorded: with balances of 80, 30 and 0 it is
    // the third. Unless the request is to stop there, the remaining periods are still worked out.
    if (row.balance_after <= 0 && !schedule.paid_off_in) {
      schedule.paid_off_in = period.code;
      if (request.until_paid) break;
    }
  }
  return schedule;
}

}  // namespace tervok::runner
