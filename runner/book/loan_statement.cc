/*
 * Builds loan statements by joining three records of the same loan: the rows saved in TAB_N, the
 * changes in the close log and the current row of BALANCES. loan_statement() reads the setting,
 * the periods, the range and the closed periods once, then calls statement_of() for each loan
 * found. That function gathers the periods the loan appears in, keeps those whose last day is in
 * the range, and sorts the saved rows into interest, capital and charge. It then walks the periods
 * in calendar order, carrying the capital balance from one logged change to the next.
 */
#include "runner/book/loan_statement.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <variant>

#include "common/day_number.h"
#include "common/text.h"
#include "runner/book/run_facts.h"
#include "runner/explain/stored.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {

namespace {

// Saved texts are read whole; the bound only keeps a damaged row from
// filling memory.
constexpr std::size_t kLongestText = 1 << 20;

// The last day decides whether a period is in the range and where it is sorted; the first day
// serves as the start of --from and breaks ties.
struct PeriodDates {
  int32_t f_ini = 0, f_fin = 0;
};

// The days a range covers: its first and last day, each none for no bound.
struct DayRange {
  std::optional<int32_t> first, last;
  // Both bounds count as inside: with 10 to 20, days 10 and 20 are held and 21 is not.
  bool holds(int32_t day) const { return (!first || day >= *first) && (!last || day <= *last); }
  // False when there is no first day, so an unbounded range opens at the very first logged change.
  bool before(int32_t day) const { return first && day < *first; }
};

std::map<std::string, PeriodDates> read_periods(Database& db) {
  std::map<std::string, PeriodDates> periods;
  auto rows = db.query("SELECT CODIGO, F_INI, F_FIN FROM CPR");
  while (rows->next()) {
    // The code is read with an empty row key because it is itself the key; the dates after it can
    // then be refused by row.
    const std::string code = text_from_value(rows->value(0), {"CPR", ""}, "CODIGO", kLongestText);
    const RowRef ref{"CPR", "CODIGO=" + shown(code)};
    periods[code] = {date_from_value(rows->value(1), ref, "F_INI"),
                     date_from_value(rows->value(2), ref, "F_FIN")};
  }
  return periods;
}

// A pair of periods takes precedence over a year, and with neither the range has no bounds. The
// text for the heading is returned through `words`.
DayRange day_range(const StatementRequest& request,
                   const std::map<std::string, PeriodDates>& periods, std::string* words) {
  DayRange range;
  // Takes the option's name so that the refusal tells the user which of the two periods is
  // unknown.
  const auto dates = [&](const std::string& code, const char* option) {
    const auto it = periods.find(code);
    if (it == periods.end()) {
      throw DataError(std::string("the period ") + shown(code) + " of " + option +
                      " is not in table CPR (no row CODIGO=" + shown(code) + ")");
    }
    return it->second;
  };
  if (request.from && request.to) {
    range.first = dates(*request.from, "--from").f_ini;
    range.last = dates(*request.to, "--to").f_fin;
    // The end of one is compared with the start of the other, so naming the same period twice is
    // accepted and gives just that period.
    if (*range.last < *range.first) {
      throw DataError("the period " + shown(*request.to) + " of --to ends before the period " +
                      shown(*request.from) + " of --from begins");
    }
    *words = *request.from + " to " + *request.to;
  } else if (request.year) {
    // The bounds are tested against a period's last day, so one running from 2026-12-16 to
    // 2027-01-05 belongs wholly to 2027.
    range.first = static_cast<int32_t>(days_from_civil(*request.year, 1, 1));
    range.last = static_cast<int32_t>(days_from_civil(*request.year, 12, 31));
    *words = std::to_string(*request.year);
  } else {
    *words = "every period";
  }
  return range;
}

// A balance as the log or BALANCES keeps it, as a payroll item's amount.
PostedRow balance_item(double saldo, const Money& money) {
  // The concept is left empty, since the row stands for a balance and not for a posting.
  PostedRow row{"", saldo, 0, saldo};
  make_item(row, money);
  return row;
}

// Turns a logged text back into an amount, naming the log's row and field when it cannot.
PostedRow logged_balance(const BookChange& c, const std::string& text, const std::string& field,
                         const Money& money) {
  char* end = nullptr;
  const double saldo = std::strtod(text.c_str(), &end);
  // The whole text must be a number: "120.50" passes and "120x" is refused. Empty text needs its
  // own test, because strtod stops at its end without having read anything.
  if (text.empty() || *end != '\0') {
    throw DataError(c.row + ", " + field + ": " + shown(text) + " is not a balance");
  }
  return balance_item(saldo, money);
}

struct LoanRow {
  std::string n_prestamo, empleado, cmp;
};

// Expects a loan or an employee in the request; the loan is used when both are given.
std::vector<LoanRow> read_loans(Database& db, const StatementRequest& request) {
  std::vector<LoanRow> loans;
  const bool one = request.loan.has_value();
  // Ordering by bytes keeps the sequence of an employee's loans from depending on the database's
  // collation.
  auto rows = db.query("SELECT N_PRESTAMO, EMPLEADO, CMP FROM MSP WHERE " +
                           std::string(one ? "N_PRESTAMO" : "EMPLEADO") + " = $1 ORDER BY " +
                           db.byte_order("N_PRESTAMO"),
                       {one ? *request.loan : request.employee.value_or("")});
  while (rows->next()) {
    LoanRow loan;
    loan.n_prestamo = text_from_value(rows->value(0), {"MSP", ""}, "N_PRESTAMO", kLongestText);
    const RowRef ref{"MSP", "N_PRESTAMO=" + shown(loan.n_prestamo)};
    loan.empleado = text_from_value(rows->value(1), ref, "EMPLEADO", kLongestText);
    loan.cmp = text_from_value(rows->value(2), ref, "CMP", kLongestText);
    loans.push_back(std::move(loan));
  }
  // An empty result is refused, so that a mistyped number does not come out as an empty statement.
  if (loans.empty()) {
    throw DataError(one ? "the loan " + shown(*request.loan) +
                              " is not in table MSP (no row N_PRESTAMO=" + shown(*request.loan) + ")"
                        : "the employee " + shown(*request.employee) +
                              " has no loan in table MSP (no row EMPLEADO=" +
                              shown(*request.employee) + ")");
  }
  return loans;
}

// The first value of the first row of `sql`, if there is one.
std::optional<Value> first_value(Rows& rows) {
  if (!rows.next()) return std::nullopt;
  return rows.value(0);
}

// The concepts a loan's parameter set posts under, by kind (as a posting
// keeps them: their first four characters, trailing blanks removed), to
// tell the kinds of saved rows apart that carry no explanation.
std::array<std::string, kItemKinds> posted_concepts(Database& db, const LoanRow& loan,
                                                    std::string* cpt_capital) {
  std::array<std::string, kItemKinds> concepts;
  auto rows = db.query("SELECT CPT_INTERES, CPT_CAPITAL, CPT_CARGO FROM CMP WHERE CODIGO = $1",
                       {loan.cmp});
  // Without a parameter set the concepts stay empty, and add_items() skips empty ones when it
  // matches rows.
  if (!rows->next()) return concepts;
  const RowRef ref{"CMP", "CODIGO=" + shown(loan.cmp)};
  const char* fields[] = {"CPT_INTERES", "CPT_CAPITAL", "CPT_CARGO"};
  for (std::size_t k = 0; k < kItemKinds; ++k) {
    std::string code = text_from_value(rows->value(static_cast<int>(k)), ref, fields[k], kLongestText);
    // The capital code is also handed back uncut, because balances and log entries are looked up
    // by the whole code.
    if (k == 1) *cpt_capital = code;
    // A code "12345" becomes "1234", and "12" followed by blanks becomes "12".
    concepts[k] = std::string(trim_right(std::string_view(code).substr(0, 4)));
  }
  return concepts;
}

struct SavedRow {
  std::string concepto;
  double importe = 0;
  std::string key;  // the row's key, for messages
};

struct SavedLoanPeriod {
  std::vector<SavedRow> rows;
  std::string explanation;  // the first row's EXPLICACION, or empty
};

// Groups the loan's saved rows by period. A book without the table has no saved rows, which is not
// an error.
std::map<std::string, SavedLoanPeriod> read_saved(Database& db, const std::string& n_prestamo) {
  std::map<std::string, SavedLoanPeriod> saved;
  if (!db.table_exists("TAB_N")) return saved;
  // The order by SECUENCIA is needed: add_items() matches rows to the steps of the explanation by
  // position.
  auto rows = db.query(
      "SELECT PERIODO, SECUENCIA, CONCEPTO, IMPORTE, EXPLICACION FROM TAB_N WHERE N_PRESTAMO = $1 "
      "ORDER BY PERIODO, SECUENCIA",
      {n_prestamo});
  while (rows->next()) {
    // Names the loan alone until the period and sequence number are read; after that, messages
    // name the exact row.
    const RowRef loan_ref{"TAB_N", "N_PRESTAMO=" + shown(n_prestamo)};
    const std::string period = text_from_value(rows->value(0), loan_ref, "PERIODO", kLongestText);
    const int32_t secuencia = long_from_value(rows->value(1), loan_ref, "SECUENCIA");
    const RowRef ref{"TAB_N", "PERIODO=" + shown(period) + " N_PRESTAMO=" + shown(n_prestamo) +
                                  " SECUENCIA=" + std::to_string(secuencia)};
    SavedLoanPeriod& p = saved[period];
    p.rows.push_back({text_from_value(rows->value(2), ref, "CONCEPTO", kLongestText),
                      real_from_value(rows->value(3), ref, "IMPORTE"), ref.key});
    const Value e = rows->value(4);
    // Keeps the first text that is not empty among the period's rows; a value of another type is
    // passed over.
    if (p.explanation.empty() && e.type == ValueType::kText) p.explanation = std::string(e.text);
  }
  return saved;
}

// Adds the saved rows of one period to `period.items`, each by the kind of
// the step that posted it: the saved explanation says, or else the
// parameter set's concepts do.
void add_items(const SavedLoanPeriod& saved, const std::array<std::string, kItemKinds>& concepts,
               const Money& money, StatementPeriod& period) {
  std::vector<Step> steps;
  if (!saved.explanation.empty()) {
    // One that cannot be read leaves the kinds to the concepts.
    const ExplanationRead read = read_saved_explanation(saved.explanation);
    if (const auto* e = std::get_if<SavedExplanation>(&read)) steps = saved_row_steps(e->facts);
  }
  // The explanation is trusted for the whole period or not at all: with three rows and two steps,
  // the positions prove nothing, so all three rows are matched by concept.
  const bool by_steps = steps.size() == saved.rows.size();
  for (std::size_t i = 0; i < saved.rows.size(); ++i) {
    std::optional<ItemKind> kind;
    if (by_steps) {
      switch (steps[i]) {
        case Step::kInterest: kind = ItemKind::kInterest; break;
        case Step::kCapital: kind = ItemKind::kCapital; break;
        case Step::kCharge: kind = ItemKind::kCharge; break;
        // A control step has no column in the statement, so a row paired with one is refused
        // below.
        case Step::kControl: break;
      }
    } else {
      // Tries interest, capital and charge in that order and stops at the first match, so a
      // concept shared by two kinds counts as the earlier one.
      for (std::size_t k = 0; k < kItemKinds && !kind; ++k) {
        if (!concepts[k].empty() && concepts[k] == saved.rows[i].concepto) kind = ItemKind(k);
      }
    }
    // Refused and not skipped, since a dropped row would make the totals disagree with the
    // payslip.
    if (!kind) {
      throw DataError("TAB_N row " + saved.rows[i].key + ", field CONCEPTO: the concept " +
                      shown(saved.rows[i].concepto) +
                      " is none of the loan's interest, capital or charge concepts (CMP)");
    }
    PostedRow row = saved_item(saved.rows[i].concepto, saved.rows[i].importe, saved.rows[i].key,
                               money);
    // The total must be updated before the next line moves the row away.
    period.items[static_cast<std::size_t>(*kind)].add(row, money);
    period.rows.emplace_back(*kind, std::move(row));
  }
}

// The name is optional: a missing table, a missing row and a null all give an empty one.
std::string employee_name(Database& db, const std::string& empleado) {
  if (!db.table_exists("EMPLEADOS")) return "";
  auto rows = db.query("SELECT NOMBRE FROM EMPLEADOS WHERE CODIGO = $1", {empleado});
  const auto v = first_value(*rows);
  if (!v || v->type == ValueType::kNull) return "";
  return text_from_value(*v, {"EMPLEADOS", "CODIGO=" + shown(empleado)}, "NOMBRE", kLongestText);
}

// Works out one loan in three passes: the opening balance, the periods within the range, then the
// running balance and the paid totals. The periods, closed set and money are shared by the loans
// of the request.
LoanStatement statement_of(Database& db, const LoanRow& loan, const Money& money,
                           const std::map<std::string, PeriodDates>& periods,
                           const std::set<std::string>& closed, const DayRange& range) {
  LoanStatement s;
  s.n_prestamo = loan.n_prestamo;
  s.empleado = loan.empleado;
  s.nombre = employee_name(db, loan.empleado);
  std::string cpt_capital;
  const auto concepts = posted_concepts(db, loan, &cpt_capital);

  // Stays empty when BALANCES has no row for the capital concept, which keeps "no balance" apart
  // from a balance of 0.
  std::optional<PostedRow> saldo;
  {
    auto rows = db.query("SELECT SALDO FROM BALANCES WHERE N_PRESTAMO = $1 AND CONCEPTO = $2",
                         {loan.n_prestamo, cpt_capital});
    if (const auto v = first_value(*rows)) {
      saldo = balance_item(
          real_from_value(*v,
                          {"BALANCES", "N_PRESTAMO=" + shown(loan.n_prestamo) +
                                           " CONCEPTO=" + shown(cpt_capital)},
                          "SALDO"),
          money);
    }
  }

  // A period absent from CPR has no dates and so no place in the range or the order; it is refused
  // with the table that mentions it.
  const auto dates_of = [&](const std::string& period, const std::string& table) {
    const auto it = periods.find(period);
    if (it == periods.end()) {
      throw DataError("table " + table + " holds the period " + shown(period) + " of the loan " +
                      shown(loan.n_prestamo) + ", which is not in table CPR");
    }
    return it->second;
  };

  const auto saved = read_saved(db, loan.n_prestamo);
  const auto changes = standing_changes(db, loan.n_prestamo);
  // The union of both sources, so that a period with only saved rows or only logged changes is
  // still listed.
  std::set<std::string> codes;
  for (const auto& [period, rows] : saved) codes.insert(period);
  for (const BookChange& c : changes) codes.insert(c.period);

  // The balance: the log's text before the first change from the range
  // on, then after each change within it.
  const auto is_capital_balance = [&](const BookChange& c) {
    // Other logged changes are shown in the statement but do not move the balance; a missing
    // concept is compared as an empty one.
    return c.is_balance() && c.concepto.value_or("") == cpt_capital;
  };
  // The stored balance stands unless a change in or after the range shows what it was before.
  s.opening = saldo;
  for (const BookChange& c : changes) {
    // Takes the first match, so it relies on the changes coming oldest first. For the year 2027, a
    // change from 1000 to 900 in a period ending 2026-12-31 is passed over, and one from 900 to
    // 800 ending 2027-01-15 opens the statement at 900.
    if (!is_capital_balance(c) || range.before(dates_of(c.period, "CLOSE_LOG").f_fin)) continue;
    // A change with no earlier value means that there was no balance before it, so the opening is
    // none and not 0.
    s.opening = c.before ? std::optional(logged_balance(c, *c.before, c.before_field, money)) : std::nullopt;
    break;
  }

  for (const std::string& code : codes) {
    // A period found in both is reported under TAB_N.
    const PeriodDates d = dates_of(code, saved.count(code) ? "TAB_N" : "CLOSE_LOG");
    if (!range.holds(d.f_fin)) continue;
    StatementPeriod p;
    p.period = code;
    p.f_ini = d.f_ini;
    p.f_fin = d.f_fin;
    p.paid = closed.count(code) > 0;
    if (const auto it = saved.find(code); it != saved.end()) add_items(it->second, concepts, money, p);
    s.periods.push_back(std::move(p));
  }
  // The set gave the periods in the order of their code texts, which need not be the calendar's.
  // Sorting by last day, first day and code puts them in time order and settles ties the same way
  // each time, as the running balance below needs.
  std::sort(s.periods.begin(), s.periods.end(), [](const auto& a, const auto& b) {
    return std::tie(a.f_fin, a.f_ini, a.period) < std::tie(b.f_fin, b.f_ini, b.period);
  });

  // Carries the balance across the periods: opening at 900, a logged change to 800 makes it 800
  // until the next change, and a period without one repeats the figure.
  std::optional<PostedRow> balance = s.opening;
  for (StatementPeriod& p : s.periods) {
    for (const BookChange& c : changes) {
      // Scanning the full list for each period groups the changes by period while keeping the
      // log's order inside it.
      if (c.period != p.period) continue;
      s.changes.push_back(c);
      if (is_capital_balance(c)) {
        balance = c.after ? std::optional(logged_balance(c, *c.after, c.after_field, money)) : std::nullopt;
      }
    }
    // Only closed periods get a balance and count in the paid totals; for a pending one the items
    // stay in its own sums.
    if (p.paid) {
      p.balance_after = balance;
      for (const auto& [kind, row] : p.rows) s.paid[static_cast<std::size_t>(kind)].add(row, money);
    }
  }
  // With no capital change in the range, this equals the opening balance.
  s.closing = balance;
  return s;
}

}  // namespace

const char* item_kind_name(ItemKind kind) {
  switch (kind) {
    case ItemKind::kInterest: return "INTEREST";
    case ItemKind::kCapital: return "CAPITAL";
    case ItemKind::kCharge: return "CHARGE";
  }
  // Reached only by a value outside the enumeration, as the switch covers its three names.
  return "";
}

// The periods must be read before the range, which looks up its dates in them. A refusal in any
// loan ends the whole request, so no partial statement is returned.
Statement loan_statement(Database& db, const StatementRequest& request) {
  Statement statement;
  statement.money =
      money_of_database(db);
  const auto periods = read_periods(db);
  const DayRange range = day_range(request, periods, &statement.range);
  std::set<std::string> closed;
  // Without the table no period counts as closed, and the saved ones are shown as pending.
  if (db.table_exists("CLOSED_PERIODS")) {
    auto rows = db.query("SELECT PERIODO FROM CLOSED_PERIODS");
    while (rows->next()) {
      closed.insert(text_from_value(rows->value(0), {"CLOSED_PERIODS", ""}, "PERIODO", kLongestText));
    }
  }
  for (const LoanRow& loan : read_loans(db, request)) {
    statement.loans.push_back(statement_of(db, loan, statement.money, periods, closed, range));
  }
  return statement;
}

}  // namespace tervok::runner
