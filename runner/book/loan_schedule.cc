#include "runner/book/loan_schedule.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/day_number.h"
#include "common/text.h"
#include "runner/book/book_values.h"
#include "runner/book/period_close.h"
#include "runner/book/periods_ahead.h"
#include "runner/book/run_facts.h"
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

// A temporary SQLite file, removed with its journal files when destroyed.
class TempDatabaseFile {
 public:
  TempDatabaseFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/tervok-schedule.XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) throw DatabaseError("cannot make a temporary file for the schedule's copy", "");
    ::close(fd);
    path_ = pattern;
  }
  ~TempDatabaseFile() {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::remove((path_ + suffix).c_str());
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Opens a connection to the schedule's copy. The copy is thrown away when
// the schedule is worked out, so its commits need not reach the disk: without
// a sync each period's save and close cost no disk flush.
std::unique_ptr<Database> open_copy(const TempDatabaseFile& file, bool create = false) {
  auto db = open_database(file.path(), create);
  db->execute("PRAGMA synchronous = OFF");
  return db;
}

Param param_of_value(const Value& v) {
  switch (v.type) {
    case ValueType::kNull: return Param::null();
    case ValueType::kInteger: return Param(std::to_string(v.integer));
    case ValueType::kReal: return Param(v.real);
    case ValueType::kText: return Param(std::string(v.text));
  }
  return Param::null();
}

bool has_column(const std::vector<std::string>& columns, const std::string& name) {
  const std::string upper = ascii_upper(name);
  return std::any_of(columns.begin(), columns.end(),
                     [&](const std::string& c) { return equals_upper(c, upper); });
}

// Copies the rows of `table` that `where` selects (with `params`) from
// `from` into the same table of `to`, adding the columns `to` lacks. The
// table names are ours; the column names come from the database's
// catalogue and must be plain words.
void copy_rows(Database& from, Database& to, const std::string& table, const std::string& where,
               const std::vector<Param>& params) {
  if (!from.table_exists(table)) return;
  const std::vector<std::string> columns = from.table_columns(table);
  const std::vector<std::string> present = to.table_columns(table);
  std::string names, places;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // A column added by hand with another kind of name is not one the run
    // reads: it names nothing in a statement here.
    if (columns[i].empty() ||
        !std::all_of(columns[i].begin(), columns[i].end(), [](unsigned char c) {
          return std::isalnum(c) || c == '_';
        })) {
      throw DataError("table " + table + " has a column named " + shown(columns[i]) +
                      ", which the schedule cannot copy");
    }
    if (!has_column(present, columns[i])) {
      to.execute("ALTER TABLE " + table + " ADD COLUMN " + columns[i]);
    }
    names += (i ? ", " : "") + columns[i];
    places += (i ? ", $" : "$") + std::to_string(i + 1);
  }
  auto rows = from.query("SELECT " + names + " FROM " + table + where, params);
  const std::string insert = "INSERT INTO " + table + " (" + names + ") VALUES (" + places + ")";
  while (rows->next()) {
    std::vector<Param> values;
    for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
      values.push_back(param_of_value(rows->value(i)));
    }
    to.execute(insert, values);
  }
}

std::optional<std::string> text_value(Database& db, std::string_view sql,
                                      const std::vector<Param>& params) {
  auto rows = db.query(sql, params);
  if (!rows->next()) return std::nullopt;
  return logged(rows->value(0)).value_or("");
}

std::string trimmed(std::string_view text) { return std::string(trim_right(text)); }

// Chooses the payroll type of `empleado` and says how.
void choose_payroll_type(Database& db, const ScheduleRequest& request, Schedule* out) {
  if (db.table_exists("EMPLEADOS")) {
    if (auto tnm = text_value(db, "SELECT TNM FROM EMPLEADOS WHERE CODIGO = $1", {out->empleado})) {
      out->tnm = trimmed(*tnm);
      out->tnm_from = "the employee's payroll type (EMPLEADOS.TNM)";
      if (request.tnm && *request.tnm != out->tnm) {
        throw DataError("employee " + shown(out->empleado) + " is paid by payroll type " +
                        shown(out->tnm) + " (table EMPLEADOS), not " + shown(*request.tnm));
      }
      return;
    }
  }
  if (request.tnm) {
    out->tnm = *request.tnm;
    out->tnm_from = "the payroll type asked for (--payroll-type)";
  } else {
    auto rows = db.query("SELECT CODIGO FROM TNM ORDER BY CODIGO", {});
    std::vector<std::string> types;
    while (rows->next()) types.push_back(trimmed(logged(rows->value(0)).value_or("")));
    if (types.size() != 1) {
      throw DataError("employee " + shown(out->empleado) +
                      " is not in table EMPLEADOS and table TNM has " +
                      std::to_string(types.size()) +
                      " payroll types: name the payroll type with --payroll-type");
    }
    out->tnm = types[0];
    out->tnm_from = "the only payroll type in table TNM";
  }
  if (!text_value(db, "SELECT CODIGO FROM TNM WHERE CODIGO = $1", {out->tnm})) {
    throw DataError("payroll type " + shown(out->tnm) + " is not in table TNM");
  }
}

// Copies what the loan's runs and closes read into `copy`.
void copy_the_loan(Database& src, Database& copy, const Schedule& s, const std::string& cmp) {
  copy_rows(src, copy, "TNM", "", {});
  copy_rows(src, copy, "CPR", " WHERE TNM = $1", {s.tnm});
  copy_rows(src, copy, "CMP", "", {});
  copy_rows(src, copy, "SETTINGS", "", {});
  copy_rows(src, copy, "CONCEPT_SETTINGS", "", {});
  copy_rows(src, copy, "EMPLEADOS", " WHERE CODIGO = $1", {s.empleado});
  copy_rows(src, copy, "CLOSED_PERIODS", " WHERE TNM = $1", {s.tnm});
  if (s.n_prestamo != kNewLoanNumber) {
    copy_rows(src, copy, "MSP", " WHERE N_PRESTAMO = $1", {s.n_prestamo});
    copy_rows(src, copy, "BALANCES", " WHERE N_PRESTAMO = $1", {s.n_prestamo});
    copy_rows(src, copy, "LIB", " WHERE N_PRESTAMO = $1", {s.n_prestamo});
  }
  if (!text_value(copy, "SELECT CODIGO FROM CMP WHERE CODIGO = $1", {cmp})) {
    throw DataError("parameter set " + shown(cmp) + " is not in table CMP");
  }
}

// Puts the described loan into `copy`: its MSP row and its capital balance.
void add_new_loan(Database& copy, const NewLoan& loan, const PayPeriod& first) {
  const auto capital = text_value(copy, "SELECT CPT_CAPITAL FROM CMP WHERE CODIGO = $1", {loan.cmp});
  const auto days = text_value(copy, "SELECT DIAS_PERIODO FROM TNM WHERE CODIGO = "
                                     "(SELECT TNM FROM CPR WHERE CODIGO = $1)", {first.code});
  const int every = loan.every ? *loan.every
                               : static_cast<int>(std::strtod(days.value_or("0").c_str(), nullptr));
  if (loan.granted && !stored_day(Logged(*loan.granted)).value_or(0)) {
    throw DataError("the loan's grant date " + shown(*loan.granted) + " is not a date YYYY-MM-DD");
  }
  const std::string granted = loan.granted ? *loan.granted : iso_date_text_from_days(first.f_ini - 1);
  copy.execute(
      "INSERT INTO MSP (N_PRESTAMO, EMPLEADO, CMP, F_PRESTAMO, F_ULT_DSCTO, F_ULT_INT, "
      "VALOR_PRESTAMO, TASA_INTERES, CUOTA, TASA_CARGO, AMORTIZACION, PER_I, TP_INTERES, "
      "TP_CALENDARIO) VALUES ($1, $2, $3, $4, NULL, NULL, $5, $6, $7, $8, $9, '0', $10, $11)",
      {kNewLoanNumber, loan.empleado, loan.cmp, granted, loan.amount, loan.rate, loan.installment,
       loan.charge_rate, std::to_string(every), loan.interest_mode, loan.reckoning});
  copy.execute("INSERT INTO BALANCES (N_PRESTAMO, CONCEPTO, SALDO) VALUES ($1, $2, $3)",
               {kNewLoanNumber, trimmed(capital.value_or("")), loan.amount});
}

// Adds `period` to the copy's CPR when the calendar made it.
void add_period(Database& copy, const std::string& tnm, const PayPeriod& period) {
  if (text_value(copy, "SELECT CODIGO FROM CPR WHERE CODIGO = $1", {period.code})) return;
  copy.execute("INSERT INTO CPR (CODIGO, TNM, F_INI, F_FIN) VALUES ($1, $2, $3, $4)",
               {period.code, tnm, iso_date_text_from_days(period.f_ini), iso_date_text_from_days(period.f_fin)});
}

void add_item(PostedRow& sum, const PostedRow& row) {
  sum.importe += row.importe;
  sum.units += row.units;
  sum.posted += row.posted;
}

double capital_balance(Database& copy, const std::string& loan) {
  auto rows = copy.query("SELECT B.SALDO FROM MSP M JOIN CMP C ON C.CODIGO = M.CMP "
                         "JOIN BALANCES B ON B.N_PRESTAMO = M.N_PRESTAMO "
                         "AND B.CONCEPTO = C.CPT_CAPITAL WHERE M.N_PRESTAMO = $1",
                         {loan});
  if (!rows->next()) return 0;
  return number_or_zero(rows->value(0));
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
    schedule.empleado = trimmed(logged(rows->value(0)).value_or(""));
    cmp = trimmed(logged(rows->value(1)).value_or(""));
  } else {
    schedule.n_prestamo = kNewLoanNumber;
    schedule.empleado = request.new_loan->empleado;
    cmp = request.new_loan->cmp;
  }
  choose_payroll_type(*src, request, &schedule);

  TempDatabaseFile file;
  auto copy = open_copy(file, /*create=*/true);
  create_tables(*copy);
  copy_the_loan(*src, *copy, schedule, cmp);
  src.reset();

  const int count = request.until_paid ? kMaxSchedulePeriods
                                       : std::clamp(request.periods, 0, kMaxSchedulePeriods);
  const std::vector<PayPeriod> periods = periods_ahead(*copy, schedule.tnm, count);
  if (periods.empty()) {
    throw DataError("payroll type " + shown(schedule.tnm) +
                    " has no open period in table CPR and no calendar (TNM.CALENDARIO) to make one");
  }
  schedule.calendar = payroll_calendar(*copy, schedule.tnm).has_value();
  if (request.new_loan) add_new_loan(*copy, *request.new_loan, periods.front());

  std::optional<Failure> cannot_start;
  const auto engine = make_loan_engine(
      {EngineOptions::Kind::kPlugin, request.plugin, /*explain=*/true}, &cannot_start);
  if (!engine) throw std::runtime_error(cannot_start->message);
  RunContext hs;
  hs.on_stop = StopMode::kContinue;
  Worker worker(open_copy(file), hs);

  // Marks a period that changes nothing closed in the copy, so that the
  // next one may close.
  auto mark_closed = [&](const PayPeriod& period) {
    copy->execute("INSERT INTO CLOSED_PERIODS (TNM, PERIODO, CIERRE, CUANDO) VALUES ($1, $2, "
                  "(SELECT COALESCE(MAX(CIERRE), 0) + 1 FROM CLOSED_PERIODS), 'schedule')",
                  {schedule.tnm, period.code});
  };
  for (const PayPeriod& period : periods) {
    add_period(*copy, schedule.tnm, period);
    const Payroll payroll = load_payroll(*copy, period.code);
    hs.payroll = &payroll;
    hs.money = money_from_settings(payroll.settings);
    schedule.money = hs.money;
    auto rows = copy->query(loans_query(*copy, true), {schedule.n_prestamo});
    if (!rows->next()) throw DataError("the loan " + shown(schedule.n_prestamo) + " left table MSP");
    const Loan loan = loan_from_row(*rows, payroll);
    rows.reset();
    const Selection selection = select_loan(payroll, loan);
    if (selection == Selection::kNotGranted) {
      // Before the loan is granted its periods deduct nothing.
      ScheduleRow before_grant;
      before_grant.period = period;
      before_grant.balance_after = capital_balance(*copy, schedule.n_prestamo);
      schedule.rows.push_back(before_grant);
      mark_closed(period);
      continue;
    }
    if (selection != Selection::kRun) throw DataError(not_selected_message(payroll, loan, selection));
    Explanation explanation;
    const LoanResult result = engine->run(worker, loan, &explanation);

    ScheduleRow row;
    row.period = period;
    row.due = explanation.due && explanation.due->due;
    const std::vector<Step> steps = saved_row_steps(explanation);
    for (std::size_t i = 0; i < result.rows.size() && i < steps.size(); ++i) {
      if (steps[i] == Step::kInterest) add_item(row.interest, result.rows[i]);
      if (steps[i] == Step::kCapital) add_item(row.capital, result.rows[i]);
      if (steps[i] == Step::kCharge) add_item(row.charge, result.rows[i]);
    }
    {
      TabNStore store(open_copy(file));
      store.begin(period.code, schedule.n_prestamo);
      store.add(result);
      store.commit();
    }
    if (!result.rows.empty() || result.due) {
      BookOptions book;
      book.when = "schedule";
      // The copy's book starts at the first period the schedule shows.
      book.start_book = true;
      close_period(*copy, period.code, book);
    } else {
      // Not due and nothing posted: the close would change nothing, and
      // would refuse a period with nothing saved.
      mark_closed(period);
    }
    row.balance_after = capital_balance(*copy, schedule.n_prestamo);
    schedule.rows.push_back(row);
    if (row.balance_after <= 0 && !schedule.paid_off_in) {
      schedule.paid_off_in = period.code;
      if (request.until_paid) break;
    }
  }
  return schedule;
}

}  // namespace tervok::runner
