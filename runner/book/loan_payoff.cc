/*
 * Works out what it takes to settle a loan on a given day by running the loan engine on a
 * temporary copy of the loan. work_out_payoff fixes the day, runs and closes on the copy each open
 * period that ends before it, then runs one more period cut off at that day, whose interest and
 * charge are added to the whole remaining balance. The order matters, since each close changes
 * what the next run starts from. The stored book is only read, and its connection is released once
 * the copy is filled. payoff_text words the finished result for the user.
 */
#include "runner/book/loan_payoff.h"

#include <algorithm>
#include <ctime>

#include "common/day_number.h"
#include "common/text.h"
#include "runner/book/book_values.h"
#include "runner/book/loan_copy.h"
#include "runner/book/loan_schedule.h"
#include "runner/book/period_close.h"
#include "runner/book/periods_ahead.h"
#include "runner/book/run_facts.h"
#include "runner/db/open.h"
#include "runner/explain/explain.h"
#include "runner/explain/text.h"
#include "runner/host/host_services.h"
#include "runner/pipeline/loan_engine.h"
#include "runner/store/payroll_data.h"
#include "runner/store/schema.h"

namespace tervok::runner {

namespace {

std::string date_text(int32_t day) { return iso_date_text_from_days(day); }

// The day in the machine's local time zone, not UTC; tm counts years from 1900 and months from 0.
int32_t today() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<int32_t>(days_from_civil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
}

// The last closed period of `tnm` in `db` with its end, if any.
std::optional<PayPeriod> last_closed(Database& db, const std::string& tnm) {
  if (!db.table_exists("CLOSED_PERIODS")) return std::nullopt;
  auto rows = db.query(
      "SELECT c.CODIGO, c.F_FIN FROM CPR c JOIN CLOSED_PERIODS k ON k.PERIODO = c.CODIGO "
      "AND k.TNM = c.TNM WHERE c.TNM = $1 ORDER BY c.F_FIN DESC",
      {tnm});
  if (!rows->next()) return std::nullopt;
  PayPeriod p;
  p.code = logged(rows->value(0)).value_or("");
  p.f_fin = stored_day(logged(rows->value(1))).value_or(0);
  return p;
}

// Returns the settlement's day of `request`, checked against the periods
// `ahead` (the first is the next open period) and the loan's grant
// `granted` (0: none).
int32_t settlement_day(const PayoffRequest& request, Database& copy, const Payoff& p,
                       const std::vector<PayPeriod>& ahead, int32_t granted) {
  const std::string of_loan = "loan " + p.n_prestamo + ": ";
  // front() and back() need at least one period; work_out_payoff throws before this call when
  // there is none.
  const PayPeriod& next = ahead.front();
  int32_t day = 0;
  // A period wins over a date and stands for its last day; with neither given, the day is today.
  if (request.period) {
    const auto at = std::find_if(ahead.begin(), ahead.end(),
                                 [&](const PayPeriod& a) { return a.code == *request.period; });
    if (at == ahead.end()) {
      const auto closed = text_value(copy, "SELECT PERIODO FROM CLOSED_PERIODS WHERE PERIODO = $1",
                                     {*request.period});
      throw BookRefusal(of_loan + "period " + *request.period +
                        (closed ? " is closed; the book has moved on since"
                                : " is not an open period of payroll type " + p.tnm +
                                      " (table CPR, or its calendar)"));
    }
    day = at->f_fin;
  } else if (request.date) {
    const auto d = stored_day(Logged(*request.date));
    if (!d || *d == 0) {
      throw BookRefusal(of_loan + "the date " + shown(*request.date) +
                        " is not a date written YYYY-MM-DD");
    }
    day = *d;
  } else {
    day = today();
  }
  if (granted > 0 && day < granted) {
    throw BookRefusal(of_loan + "the date " + date_text(day) + " is before the loan was granted (" +
                      date_text(granted) + ", MSP.F_PRESTAMO)");
  }
  // The day is refused either way; the last closed period only decides the message, as a day may
  // also fall after that period and before the next open one.
  if (day < next.f_ini) {
    const auto closed = last_closed(copy, p.tnm);
    if (closed && day <= closed->f_fin) {
      throw BookRefusal(of_loan + "the date " + date_text(day) + " is inside closed period " +
                        closed->code + " (up to " + date_text(closed->f_fin) +
                        "); the book has moved on since");
    }
    throw BookRefusal(of_loan + "the date " + date_text(day) + " is before the next open period " +
                      next.code + " (from " + date_text(next.f_ini) + ")");
  }
  // This bound guarantees that the loop in work_out_payoff meets a period that ends on or after
  // the day, and so sets p.period.
  if (day > ahead.back().f_fin) {
    throw BookRefusal(of_loan + "the date " + date_text(day) + " is after the last period " +
                      ahead.back().code + " of payroll type " + p.tnm + " (up to " +
                      date_text(ahead.back().f_fin) +
                      ") that table CPR holds or its calendar (TNM.CALENDARIO) makes");
  }
  return day;
}

}  // namespace

Decimal item_decimal(const PostedRow& item, const Money& money) {
  if (money.real()) return Decimal::from_real(item.importe).value_or(Decimal());
  // Here the amount is a whole count of the smallest unit: 12345 units with 2 decimals are 123.45.
  return Decimal::from_units(item.units, money.decimals);
}

std::string amount_text(const Decimal& d, const Money& money) {
  if (money.real()) return d.text();
  return d.text_with(money.decimals).value_or(d.text());
}

Payoff work_out_payoff(const PayoffRequest& request) {
  Payoff p;
  p.n_prestamo = request.loan;
  auto src = open_database_to_read(request.db);
  check_schema(*src);
  std::string cmp;
  int32_t granted = 0;
  {
    auto rows = src->query("SELECT EMPLEADO, CMP, F_PRESTAMO FROM MSP WHERE N_PRESTAMO = $1",
                           {request.loan});
    if (!rows->next()) {
      throw DataError("the loan " + shown(request.loan) +
                      " is not in table MSP (no row N_PRESTAMO=" + shown(request.loan) + ")");
    }
    p.empleado = right_trimmed(logged(rows->value(0)).value_or(""));
    cmp = right_trimmed(logged(rows->value(1)).value_or(""));
    granted = stored_day(logged(rows->value(2))).value_or(0);
  }
  p.tnm = choose_payroll_type(*src, p.empleado, std::nullopt).tnm;

  // Declared before the connections to it, so that it is destroyed after them, when they no longer
  // have the file open.
  TempDatabaseFile file;
  auto copy = open_copy(file, /*create=*/true);
  create_tables(*copy);
  copy_the_loan(*src, *copy, p.tnm, p.empleado, p.n_prestamo, cmp);
  // From here on everything reads and writes the copy, so the book is not held open during the
  // runs.
  src.reset();

  const std::vector<PayPeriod> ahead = periods_ahead(*copy, p.tnm, kMaxSchedulePeriods);
  if (ahead.empty()) {
    throw DataError(
        "payroll type " + shown(p.tnm) +
        " has no open period in table CPR and no calendar (TNM.CALENDARIO) to make one");
  }
  p.date = settlement_day(request, *copy, p, ahead, granted);

  // The payrolls of the periods before the settlement's deduct first, as
  // the schedule works them out.
  CopyEngine engine(file, request.plugin);
  // With periods ending on 31 January, 28 February and 31 March and a settlement on 10 March,
  // January and February are run and closed, and March becomes p.period. A settlement on 28
  // February itself stops at February, whose own payroll is then not run.
  for (const PayPeriod& period : ahead) {
    if (period.f_fin >= p.date) {
      p.period = period;
      break;
    }
    // The period must be in the copy before the engine runs it by its code, and closed before the
    // next one runs, so that the next starts from the balance this one left.
    add_copy_period(*copy, p.tnm, period);
    Explanation explanation;
    // A loan its payroll does not run (an employee who left) deducts nothing.
    const LoanResult result = engine.run(*copy, period.code, p.n_prestamo,
                                         CopyEngine::Unselected::kSkip, &explanation, &p.money);
    close_copy_period(file, *copy, p.tnm, period, p.n_prestamo, result);
    p.deducted_before.push_back(period.code);
  }

  const auto capital_concept =
      text_value(*copy, "SELECT CPT_CAPITAL FROM CMP WHERE CODIGO = $1", {cmp});
  // Read only after the closes above, so this is the balance that those payrolls left, not the one
  // in the stored book.
  const auto saldo =
      text_value(*copy, "SELECT SALDO FROM BALANCES WHERE N_PRESTAMO = $1 AND CONCEPTO = $2",
                 {p.n_prestamo, right_trimmed(capital_concept.value_or(""))});
  // No row at all is an error, but a row whose SALDO is NULL comes back as empty text and counts
  // as 0.
  if (!saldo) {
    throw DataError("loan " + p.n_prestamo +
                    ": table BALANCES has no row for its capital concept " +
                    shown(right_trimmed(capital_concept.value_or(""))));
  }
  p.balance_text = saldo->empty() ? "0" : *saldo;
  const auto balance = Decimal::parse(p.balance_text);
  if (!balance) {
    throw DataError("loan " + p.n_prestamo + ": table BALANCES, field SALDO: " + shown(*saldo) +
                    " is not a number");
  }
  p.capital = *balance;

  // The settlement's period: the next open period cut short at the date.
  const std::string code = "settlement " + date_text(p.date);
  // For an open period of 1 to 31 March and a settlement on 10 March this adds a period of 1 to 10
  // March, in the copy only.
  copy->execute("INSERT INTO CPR (CODIGO, TNM, F_INI, F_FIN) VALUES ($1, $2, $3, $4)",
                {code, p.tnm, date_text(p.period.f_ini), date_text(p.date)});
  // Due whatever the payment control says, with an installment of the
  // whole balance; every day since the last interest counts.
  copy->execute("DELETE FROM CONCEPT_SETTINGS WHERE NAME IN ('Msp:CtlPag', 'Msp:VerificaPag')");
  // CUOTA gets the floating-point number nearest to the balance. Any rounding in it stays out of
  // the total's capital, which is taken from p.capital.
  copy->execute("UPDATE MSP SET CUOTA = $1, PER_I = 1 WHERE N_PRESTAMO = $2",
                {p.capital.nearest_real(), p.n_prestamo});

  // Run whoever's payroll it is: a loan of an employee who left may be
  // settled too.
  const LoanResult result = engine.run(*copy, code, p.n_prestamo, CopyEngine::Unselected::kRun,
                                       &p.explanation, &p.money);

  const std::vector<Step> steps = saved_row_steps(p.explanation);
  std::vector<double> importes;
  // Steps and result rows are matched by position, up to the end of the shorter list. The amount
  // of a capital row goes into importes, but the row itself is not kept.
  for (std::size_t i = 0; i < result.rows.size() && i < steps.size(); ++i) {
    importes.push_back(result.rows[i].importe);
    if (steps[i] == Step::kInterest) p.interest = result.rows[i];
    if (steps[i] == Step::kCharge) p.charge = result.rows[i];
  }
  LoanRunFacts facts;
  // The facts are taken only when the call returns an empty result; otherwise the elapsed days and
  // the last interest day are not set here.
  if (!run_facts_from_explanation(p.explanation, importes, &facts)) {
    p.elapsed_days = facts.elapsed_days;
    if (facts.elapsed_days && facts.interest_generated) p.interest_to = facts.last_interest_day;
  }
  // The capital is the whole balance, not the run's capital item: 1000.00 with interest 12.50 and
  // charge 1.25 gives 1013.75.
  p.total = p.capital + item_decimal(p.interest, p.money) + item_decimal(p.charge, p.money);
  return p;
}

std::string payoff_text(const Payoff& p) {
  const auto amount = [&](const Decimal& d) { return amount_text(d, p.money); };
  std::string out = "Loan " + p.n_prestamo + " of employee " + p.empleado + ", settled on " +
                    date_text(p.date) + " (in period " + p.period.code + " of payroll type " +
                    p.tnm + ", from " + date_text(p.period.f_ini) + ")\n";
  if (!p.deducted_before.empty()) {
    // Only the first and last codes are named, which works because deducted_before is filled in
    // period order; a single period is shown without "to".
    out += "  after the payrolls of " + p.deducted_before.front() +
           (p.deducted_before.size() > 1 ? " to " + p.deducted_before.back() : std::string()) +
           " deduct as tervok schedule shows them\n";
  }
  out += "  capital   " + amount(p.capital) + "  the whole balance (BALANCES.SALDO " +
         p.balance_text + ")\n";
  // Three wordings: elapsed days up to interest_to, elapsed days with none to count when
  // interest_to is unset because no interest was generated, or the period method.
  out += "  interest  " + amount(item_decimal(p.interest, p.money)) + "  " +
         (p.elapsed_days
              ? (p.interest_to ? "elapsed days from MSP.F_ULT_INT to " + date_text(*p.interest_to)
                               : std::string("elapsed days: none since MSP.F_ULT_INT"))
              : "the period method, for the days from " + date_text(p.period.f_ini) + " to " +
                    date_text(p.date)) +
         "\n";
  out += "  charge    " + amount(item_decimal(p.charge, p.money)) + "  the charge of those days\n";
  out += "  total     " + amount(p.total) + "\n";
  out +=
      "How the settlement's run worked out the interest and the charge (its capital item\n"
      "is left aside: the settlement takes the whole balance):\n";
  out += explanation_text(p.explanation);
  return out;
}

}  // namespace tervok::runner
