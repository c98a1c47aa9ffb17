/*
 * Works a loan forward in a temporary SQLite database, so that saving and closing periods there
 * leaves the source book unwritten. The payroll type is chosen first, then copy_the_loan brings
 * over the tables and rows the payroll needs. For each period the calendar row is added if absent,
 * CopyEngine::run calculates the loan, and close_copy_period saves the result and closes the
 * period, which gives the next run its starting book. The connections all open the same file by
 * its path, so the TempDatabaseFile must outlive them.
 */
#include "runner/book/loan_copy.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "common/text.h"
#include "common/day_number.h"
#include "runner/book/book_values.h"
#include "runner/book/period_close.h"
#include "runner/db/open.h"
#include "runner/store/tab_n_store.h"
#include "runner/store/employees.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {

namespace {

// Integers travel as their decimal text, while reals stay reals. Text is copied into a string of
// its own, so the parameter does not depend on the row it was read from.
Param param_of_value(const Value& v) {
  switch (v.type) {
    case ValueType::kNull:
      return Param::null();
    case ValueType::kInteger:
      return Param(std::to_string(v.integer));
    case ValueType::kReal:
      return Param(v.real);
    case ValueType::kText:
      return Param(std::string(v.text));
  }
  return Param::null();
}

// Case is ignored because PostgreSQL folds unquoted names to lower case: its n_prestamo must match
// N_PRESTAMO in the copy, or the column would be added twice.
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
  // A table the source lacks is skipped, leaving the copy's own table as it is.
  if (!from.table_exists(table)) return;
  const std::vector<std::string> columns = from.table_columns(table);
  const std::vector<std::string> present = to.table_columns(table);
  std::string names, places;
  // One pass builds both lists, so that value i of a row binds to column i: columns A and B give
  // "A, B" and "$1, $2".
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // A column added by hand with another kind of name is not one the run
    // reads: it names nothing in a statement here.
    if (columns[i].empty() ||
        !std::all_of(columns[i].begin(), columns[i].end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_'; })) {
      // The names are joined into the SQL unquoted, hence letters, digits and underscores only.
      // The refusal comes before any row of this table is copied.
      throw DataError("table " + table + " has a column named " + shown(columns[i]) +
                      ", which the schedule cannot copy");
    }
    // The column is added without a type, which SQLite accepts.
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

}  // namespace

// mkstemp fills in the X's in place and creates the file, which reserves the name. The descriptor
// is not needed after that, as the database is opened by path. An unset or empty TMPDIR means
// /tmp.
TempDatabaseFile::TempDatabaseFile() {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/tervok-schedule.XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd < 0) throw DatabaseError("cannot make a temporary file for the schedule's copy", "");
  ::close(fd);
  path_ = pattern;
}

// SQLite may leave side files next to the database, so their names are tried too; a failure to
// remove one that does not exist is ignored. Declare this object before the connections that use
// it, so that they are destroyed first.
TempDatabaseFile::~TempDatabaseFile() {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::remove((path_ + suffix).c_str());
  }
}

std::unique_ptr<Database> open_copy(const TempDatabaseFile& file, bool create) {
  return open_database(file.path(), Workload::kScratch, create);
}

// No row gives none, while a row holding NULL gives an empty text. Callers rely on the difference
// to test whether a row exists.
std::optional<std::string> text_value(Database& db, std::string_view sql,
                                      const std::vector<Param>& params) {
  auto rows = db.query(sql, params);
  if (!rows->next()) return std::nullopt;
  return logged(rows->value(0)).value_or("");
}

// The employee's own record decides first, and a request that contradicts it is refused, not
// obeyed. Only for an employee without a record does the requested type count, and failing that
// the single type in TNM. `from` tells the user which of these applied.
ChosenPayrollType choose_payroll_type(Database& db, const std::string& empleado,
                                      const std::optional<std::string>& requested) {
  ChosenPayrollType out;
  if (db.table_exists("EMPLEADOS")) {
    // The stored code is compared without its trailing blanks, so a padded "Q  " agrees with a
    // requested "Q".
    if (auto tnm = text_value(db, "SELECT TNM FROM EMPLEADOS WHERE CODIGO = $1", {empleado})) {
      out.tnm = right_trimmed(*tnm);
      out.from = "the employee's payroll type (EMPLEADOS.TNM)";
      if (requested && *requested != out.tnm) {
        throw DataError("employee " + shown(empleado) + " is paid by payroll type " +
                        shown(out.tnm) + " (table EMPLEADOS), not " + shown(*requested));
      }
      return out;
    }
  }
  if (requested) {
    out.tnm = *requested;
    out.from = "the payroll type asked for (--payroll-type)";
  } else {
    auto rows = db.query("SELECT CODIGO FROM TNM ORDER BY CODIGO", {});
    std::vector<std::string> types;
    while (rows->next()) types.push_back(right_trimmed(logged(rows->value(0)).value_or("")));
    // An empty TNM is refused just like one with two types: only a single row leaves no choice to
    // make.
    if (types.size() != 1) {
      throw DataError("employee " + shown(empleado) +
                      " is not in table EMPLEADOS and table TNM has " +
                      std::to_string(types.size()) +
                      " payroll types: name the payroll type with --payroll-type");
    }
    out.tnm = types[0];
    out.from = "the only payroll type in table TNM";
  }
  if (!text_value(db, "SELECT CODIGO FROM TNM WHERE CODIGO = $1", {out.tnm})) {
    throw DataError("payroll type " + shown(out.tnm) + " is not in table TNM");
  }
  return out;
}

// Expects a fresh copy that already has its tables: copy_rows adds columns and inserts rows, but
// neither creates a table nor replaces a row. An empty `loan` copies nothing into MSP, BALANCES or
// LIB.
void copy_the_loan(Database& src, Database& copy, const std::string& tnm,
                   const std::string& empleado, const std::string& loan, const std::string& cmp) {
  copy_rows(src, copy, "TNM", "", {});
  copy_rows(src, copy, "CPR", " WHERE TNM = $1", {tnm});
  copy_rows(src, copy, "CMP", "", {});
  copy_rows(src, copy, "SETTINGS", "", {});
  copy_rows(src, copy, "CONCEPT_SETTINGS", "", {});
  copy_rows(src, copy, "EMPLEADOS", " WHERE CODIGO = $1", {empleado});
  copy_rows(src, copy, "CLOSED_PERIODS", " WHERE TNM = $1", {tnm});
  if (!loan.empty()) {
    copy_rows(src, copy, "MSP", " WHERE N_PRESTAMO = $1", {loan});
    copy_rows(src, copy, "BALANCES", " WHERE N_PRESTAMO = $1", {loan});
    copy_rows(src, copy, "LIB", " WHERE N_PRESTAMO = $1", {loan});
  }
  // Looked up in the copy, after CMP was brought over, because that is where the runs will read
  // it.
  if (!text_value(copy, "SELECT CODIGO FROM CMP WHERE CODIGO = $1", {cmp})) {
    throw DataError("parameter set " + shown(cmp) + " is not in table CMP");
  }
}

// The worker gets a connection of its own, separate from the `copy` passed to run(), so it sees
// only what has been committed there.
CopyEngine::CopyEngine(const TempDatabaseFile& file, const std::string& plugin)
    : session_(SessionSetup::plugin(plugin, /*explain=*/true)) {
  session_.add_worker(open_copy(file));
}

CopyEngine::~CopyEngine() = default;

// Loads the payroll anew for period `code` and rereads the loan from MSP, since closing the period
// before may have moved its fields. `*money` is set even when the loan turns out not to run.
LoanResult CopyEngine::run(Database& copy, const std::string& code, const std::string& loan,
                           Unselected unselected, Explanation* explanation, Money* money) {
  const Payroll& payroll = session_.load(copy, code);
  *money = session_.context().money;
  auto rows = copy.query(loans_query(copy, true), {loan});
  if (!rows->next()) throw DataError("the loan " + shown(loan) + " left table MSP");
  const Loan record = loan_from_row(*rows, payroll);
  // Ends the query before the engine starts, so that no read stays open on `copy` while it works.
  rows.reset();
  // kRun calculates the loan whatever the selection says, and kSkip turns any unselected loan into
  // an empty result. Otherwise only a loan not yet granted gives an empty result; the other
  // reasons are thrown.
  if (const Selection s = select_loan(payroll, record);
      s != Selection::kRun && unselected != Unselected::kRun) {
    // Before the loan is granted its periods deduct nothing.
    if (unselected == Unselected::kSkip || s == Selection::kNotGranted) return LoanResult{};
    throw DataError(not_selected_message(payroll, record, s));
  }
  return session_.engine().run(session_.worker(), record, explanation);
}

// A period already in the copied calendar keeps its stored dates; the row is added only for a code
// that CPR lacks.
void add_copy_period(Database& copy, const std::string& tnm, const PayPeriod& period) {
  if (text_value(copy, "SELECT CODIGO FROM CPR WHERE CODIGO = $1", {period.code})) return;
  copy.execute("INSERT INTO CPR (CODIGO, TNM, F_INI, F_FIN) VALUES ($1, $2, $3, $4)",
               {period.code, tnm, iso_date_text_from_days(period.f_ini),
                iso_date_text_from_days(period.f_fin)});
}

void close_copy_period(const TempDatabaseFile& file, Database& copy, const std::string& tnm,
                       const PayPeriod& period, const std::string& loan, const LoanResult& result) {
  {
    // The store writes through its own connection. The inner block destroys it after the commit,
    // so the close below finds the saved rows and does not compete with a second writer.
    TabNStore store(open_copy(file));
    store.begin(period.code, loan);
    store.add(result);
    store.commit();
  }
  // A due loan is closed even with no rows, since the close can still change its book. In the
  // other branch the period takes the next close number: 8 after a highest of 7, or 1 in an empty
  // table.
  if (!result.rows.empty() || result.due) {
    BookOptions book;
    book.when = "schedule";
    // The copy's book starts at the first period it works out.
    book.start_book = true;
    close_period(copy, period.code, book);
  } else {
    // Not due and nothing posted: the close would change nothing, and
    // would refuse a period with nothing saved; the period is marked
    // closed so that the next one may close.
    copy.execute("INSERT INTO CLOSED_PERIODS (TNM, PERIODO, CIERRE, CUANDO) VALUES ($1, $2, "
                 "(SELECT COALESCE(MAX(CIERRE), 0) + 1 FROM CLOSED_PERIODS), 'schedule')",
                 {tnm, period.code});
  }
}

// Follows the loan's parameter set to its capital concept and reads that balance. A missing loan,
// parameter set or balance row gives 0, so the caller cannot tell it from a balance that is really
// zero.
double capital_balance(Database& db, const std::string& loan) {
  auto rows = db.query(
      "SELECT B.SALDO FROM MSP M JOIN CMP C ON C.CODIGO = M.CMP "
      "JOIN BALANCES B ON B.N_PRESTAMO = M.N_PRESTAMO "
      "AND B.CONCEPTO = C.CPT_CAPITAL WHERE M.N_PRESTAMO = $1",
      {loan});
  if (!rows->next()) return 0;
  return number_or_zero(rows->value(0));
}

}  // namespace tervok::runner
