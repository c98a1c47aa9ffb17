#include "runner/book/loan_payoff.h"

#include <ctime>

#include "common/day_number.h"
#include "common/text.h"
#include "runner/book/book_values.h"
#include "runner/book/loan_copy.h"
#include "runner/book/period_close.h"
#include "runner/book/periods_ahead.h"
#include "runner/book/run_facts.h"
#include "runner/explain/explain.h"
#include "runner/explain/text.h"
#include "runner/host/host_services.h"
#include "runner/pipeline/loan_engine.h"
#include "runner/store/payroll_data.h"
#include "runner/store/schema.h"

namespace tervok::runner {

namespace {

std::string trimmed(std::string_view text) { return std::string(trim_right(text)); }

std::string date_text(int32_t day) { return iso_date_text_from_days(day); }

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

// Returns the settlement's day of `request`, checked against the next open
// period `next` and the loan's grant `granted` (0: none).
int32_t settlement_day(const PayoffRequest& request, Database& copy, const Payoff& p,
                       const PayPeriod& next, int32_t granted) {
  const std::string of_loan = "loan " + p.n_prestamo + ": ";
  int32_t day = 0;
  if (request.period) {
    if (*request.period != next.code) {
      const auto closed = text_value(copy, "SELECT PERIODO FROM CLOSED_PERIODS WHERE PERIODO = $1",
                                     {*request.period});
      const auto known =
          text_value(copy, "SELECT CODIGO FROM CPR WHERE CODIGO = $1", {*request.period});
      throw BookRefusal(of_loan + "period " + *request.period +
                        (closed  ? " is closed"
                         : known ? " is not the next open period of payroll type " + p.tnm
                                 : " is not a period of payroll type " + p.tnm + " in table CPR") +
                        "; a loan is settled in its next open period, " + next.code + " (" +
                        date_text(next.f_ini) + " to " + date_text(next.f_fin) + ")");
    }
    day = next.f_fin;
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
  if (day > next.f_fin) {
    throw BookRefusal(of_loan + "the date " + date_text(day) + " is after the next open period " +
                      next.code + " (up to " + date_text(next.f_fin) +
                      "), whose payroll deducts first: close it, then settle (tervok schedule "
                      "shows what the coming payrolls deduct)");
  }
  return day;
}

}  // namespace

Decimal item_decimal(const PostedRow& item, const Money& money) {
  if (money.real()) return Decimal::from_real(item.importe).value_or(Decimal());
  return Decimal::from_units(item.units, money.decimals);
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
    p.empleado = trimmed(logged(rows->value(0)).value_or(""));
    cmp = trimmed(logged(rows->value(1)).value_or(""));
    granted = stored_day(logged(rows->value(2))).value_or(0);
  }
  p.tnm = choose_payroll_type(*src, p.empleado, std::nullopt).tnm;

  TempDatabaseFile file;
  auto copy = open_copy(file, /*create=*/true);
  create_tables(*copy);
  copy_the_loan(*src, *copy, p.tnm, p.empleado, p.n_prestamo, cmp);
  src.reset();

  const std::vector<PayPeriod> ahead = periods_ahead(*copy, p.tnm, 1);
  if (ahead.empty()) {
    throw DataError(
        "payroll type " + shown(p.tnm) +
        " has no open period in table CPR and no calendar (TNM.CALENDARIO) to make one");
  }
  p.period = ahead.front();
  p.date = settlement_day(request, *copy, p, p.period, granted);

  const auto capital_concept =
      text_value(*copy, "SELECT CPT_CAPITAL FROM CMP WHERE CODIGO = $1", {cmp});
  const auto saldo =
      text_value(*copy, "SELECT SALDO FROM BALANCES WHERE N_PRESTAMO = $1 AND CONCEPTO = $2",
                 {p.n_prestamo, trimmed(capital_concept.value_or(""))});
  if (!saldo) {
    throw DataError("loan " + p.n_prestamo +
                    ": table BALANCES has no row for its capital concept " +
                    shown(trimmed(capital_concept.value_or(""))));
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
  copy->execute("INSERT INTO CPR (CODIGO, TNM, F_INI, F_FIN) VALUES ($1, $2, $3, $4)",
                {code, p.tnm, date_text(p.period.f_ini), date_text(p.date)});
  // Due whatever the payment control says, with an installment of the
  // whole balance; every day since the last interest counts.
  copy->execute("DELETE FROM CONCEPT_SETTINGS WHERE NAME IN ('Msp:CtlPag', 'Msp:VerificaPag')");
  copy->execute("UPDATE MSP SET CUOTA = $1, PER_I = 1 WHERE N_PRESTAMO = $2",
                {p.capital.nearest_real(), p.n_prestamo});

  // Run whoever's payroll it is: a loan of an employee who left may be
  // settled too.
  CopyEngine engine(file, request.plugin);
  const LoanResult result =
      engine.run(*copy, code, p.n_prestamo, /*selected_only=*/false, &p.explanation, &p.money);

  const std::vector<Step> steps = saved_row_steps(p.explanation);
  std::vector<double> importes;
  for (std::size_t i = 0; i < result.rows.size() && i < steps.size(); ++i) {
    importes.push_back(result.rows[i].importe);
    if (steps[i] == Step::kInterest) p.interest = result.rows[i];
    if (steps[i] == Step::kCharge) p.charge = result.rows[i];
  }
  LoanRunFacts facts;
  if (run_facts_from_explanation(p.explanation, importes, &facts).empty()) {
    p.elapsed_days = facts.elapsed_days;
    if (facts.elapsed_days && facts.interest_generated) p.interest_to = facts.last_interest_day;
  }
  p.total = p.capital + item_decimal(p.interest, p.money) + item_decimal(p.charge, p.money);
  return p;
}

std::string payoff_text(const Payoff& p) {
  const auto amount = [&](const Decimal& d) {
    if (p.money.real()) return d.text();
    return d.text_with(p.money.decimals).value_or(d.text());
  };
  std::string out = "Loan " + p.n_prestamo + " of employee " + p.empleado + ", settled on " +
                    date_text(p.date) + " (in period " + p.period.code + " of payroll type " +
                    p.tnm + ", from " + date_text(p.period.f_ini) + ")\n";
  out += "  capital   " + amount(p.capital) + "  the whole balance (BALANCES.SALDO " +
         p.balance_text + ")\n";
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
