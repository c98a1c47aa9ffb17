/*
 * Tells a loan's story from its MSP row, CLOSE_LOG and LOAN_LOG, and checks the values that the
 * two logs last left against those the book holds now. Both jobs give each logged change an Order,
 * which makes rows of different logs comparable: book_hooks reads the LOAN_LOG rows that closes
 * and reopens wrote, and close_log_order uses them to place the CLOSE_LOG rows. loan_history
 * gathers one loan at a time, sorts its rows by Order and appends them to the result.
 * hand_edit_warnings keeps just the change with the highest Order for a field and compares that
 * with the tables.
 */
#include "runner/book/loan_history.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <tuple>

#include "common/text.h"
#include "runner/book/book_values.h"
#include "runner/book/loan_copy.h"
#include "runner/store/close_log.h"
#include "runner/store/money.h"
#include "runner/store/decimal.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {

// history_fields returns its values by position, so a column added or moved here must be added or
// moved there too.
const std::vector<std::string> kHistoryColumns = {
    "N_PRESTAMO", "EMPLEADO",   "CUANDO", "USUARIO", "ORDEN", "PERIODO", "FECHA",
    "IMPORTE",    "REFERENCIA", "MOTIVO", "CAMPO",   "ANTES", "DESPUES"};

std::vector<std::string> history_fields(const HistoryRow& r) {
  return {r.n_prestamo,
          r.empleado,
          r.cuando,
          r.usuario,
          r.orden,
          r.periodo,
          r.fecha,
          r.importe,
          r.referencia,
          r.motivo,
          r.campo,
          r.antes.value_or(""),
          r.despues.value_or("")};
}

namespace {

std::string text_of(const Value& v) { return logged(v).value_or(""); }
int64_t integer_of(const Value& v) { return std::strtoll(text_of(v).c_str(), nullptr, 10); }

// Where an event stands in the story: the grant first, then closes made
// before the change log existed (by close number), then the change log's
// actions in order.
using Order = std::tuple<int, int64_t, int64_t>;

// The row a close or reopen wrote into LOAN_LOG.
struct Hook {
  int64_t numero;
  std::string cuando, usuario;
};

// Keyed by close number and action, because a close that was later reopened has a row for each:
// {12, close} and {12, reopen} differ in number, time and user.
std::map<std::pair<int64_t, std::string>, Hook> book_hooks(Database& db) {
  std::map<std::pair<int64_t, std::string>, Hook> hooks;
  auto rows = db.query(
      "SELECT CIERRE, ORDEN, NUMERO, CUANDO, USUARIO FROM LOAN_LOG "
      "WHERE CIERRE IS NOT NULL AND ORDEN IN ('close', 'reopen')",
      {});
  while (rows->next()) {
    hooks[{integer_of(rows->value(0)), text_of(rows->value(1))}] =
        Hook{integer_of(rows->value(2)), text_of(rows->value(3)), text_of(rows->value(4))};
  }
  return hooks;
}

// The order of a CLOSE_LOG row of close `cierre` (its action `accion`,
// at `secuencia`): by the row its close or reopen wrote into LOAN_LOG
// (a close's other actions, a write-off of a residue say, go with the
// close), or, for a close made before LOAN_LOG, by its number ahead of
// every logged action. Sets `*hook` to that row, or null.
Order close_log_order(const std::map<std::pair<int64_t, std::string>, Hook>& hooks, int64_t cierre,
                      const std::string& accion, int64_t secuencia, const Hook** hook) {
  const auto found = hooks.find({cierre, accion == "reopen" ? "reopen" : "close"});
  *hook = found == hooks.end() ? nullptr : &found->second;
  // Tuples compare from the left. If close 12 wrote LOAN_LOG row 40, its changes get {2, 40, 0},
  // {2, 40, 1} and so fall between logged actions 39 and 41; without such a row they get {1, 12,
  // ...}.
  return *hook ? Order{2, (*hook)->numero, secuencia} : Order{1, cierre, secuencia};
}

// Returns the amount `text` with the decimals of a payroll item where it
// has no more; as it is otherwise.
std::string amount_text(const std::string& text, const Money& money) {
  const auto d = Decimal::parse(text);
  if (!d || money.real()) return text;
  return d->text_with(money.decimals).value_or(text);
}

std::string field_name(const std::string& table, const std::string& field,
                       const std::optional<std::string>& concepto) {
  return table + "." + field + (concepto && !concepto->empty() ? " (" + *concepto + ")" : "");
}

// The story of one loan, unordered, with each row's place.
void add_loan_story(Database& db, const std::string& loan, bool change_log, const Money& money,
                    const std::map<std::pair<int64_t, std::string>, Hook>& hooks,
                    std::vector<std::pair<Order, HistoryRow>>& out) {
  // The CLOSE_LOG rows below take their employee from the MSP row read here and stay without one
  // if it is absent; LOAN_LOG rows carry their own.
  std::string empleado;
  {
    auto rows = db.query(
        "SELECT EMPLEADO, F_PRESTAMO, VALOR_PRESTAMO FROM MSP WHERE N_PRESTAMO = $1", {loan});
    if (rows->next()) {
      HistoryRow r;
      r.n_prestamo = loan;
      r.empleado = empleado = text_of(rows->value(0));
      r.cuando = text_of(rows->value(1));
      r.orden = "granted";
      r.importe = amount_text(text_of(rows->value(2)), money);
      // Rank 0 puts the grant ahead of closes (rank 1 or 2) and logged actions (rank 2), whatever
      // date it bears.
      out.push_back({Order{0, 0, 0}, r});
    }
  }
  each_close_change(db, loan, [&](const CloseLogEntry& e) {
    HistoryRow r;
    r.n_prestamo = loan;
    r.empleado = empleado;
    r.orden = e.accion;
    r.periodo = e.periodo;
    const std::string& table = e.change.table;
    const std::string& field = e.change.field;
    r.campo = field_name(table, field, e.change.concepto);
    r.antes = e.change.before;
    r.despues = e.change.after;
    r.cuando = e.cuando;
    r.motivo = "close " + std::to_string(e.cierre);
    // Only a close's change of a balance gets an amount here: from 1000 to 900 it is 100. NULL on
    // either side counts as 0, and if either text is not a number the amount stays empty.
    if (r.orden == "close" && table == "BALANCES" && field == "SALDO") {
      // What the close deducted, exactly.
      const auto before = Decimal::parse(r.antes.value_or("0"));
      const auto after = Decimal::parse(r.despues.value_or("0"));
      if (before && after) r.importe = amount_text((*before - *after).text(), money);
    }
    const Hook* hook = nullptr;
    const Order order = close_log_order(hooks, e.cierre, r.orden, e.place, &hook);
    if (hook) r.usuario = hook->usuario;
    out.push_back({order, r});
  });
  if (change_log) {
    auto rows = db.query(
        "SELECT NUMERO, SECUENCIA, CUANDO, USUARIO, ORDEN, EMPLEADO, PERIODO, FECHA, IMPORTE, "
        "REFERENCIA, MOTIVO, TABLA, CONCEPTO, CAMPO, ANTES, DESPUES FROM LOAN_LOG "
        "WHERE N_PRESTAMO = $1",
        {loan});
    while (rows->next()) {
      HistoryRow r;
      r.n_prestamo = loan;
      r.cuando = text_of(rows->value(2));
      r.usuario = text_of(rows->value(3));
      r.orden = text_of(rows->value(4));
      r.empleado = text_of(rows->value(5));
      r.periodo = text_of(rows->value(6));
      r.fecha = text_of(rows->value(7));
      r.importe = text_of(rows->value(8));
      r.referencia = text_of(rows->value(9));
      r.motivo = text_of(rows->value(10));
      if (const Logged table = logged(rows->value(11))) {
        r.campo = field_name(*table, text_of(rows->value(13)), logged(rows->value(12)));
      }
      r.antes = logged(rows->value(14));
      r.despues = logged(rows->value(15));
      // NUMERO and SECUENCIA take the same places in the Order as in close_log_order, which is
      // what lets the two logs sort together.
      out.push_back({Order{2, integer_of(rows->value(0)), integer_of(rows->value(1))}, r});
    }
  }
}

// The fields a change may have made, by table: only these are ever named
// in a statement.
bool known_field(const std::string& table, const std::string& field) {
  // The `fields` array in hand_edit_warnings must name the same fields: one listed only here would
  // not be found among today's values and would be reported as a deleted row.
  static const char* const kMsp[] = {"CUOTA",     "TASA_INTERES", "TASA_CARGO", "AMORTIZACION",
                                     "F_ULT_INT", "F_ULT_DSCTO",  "PER_I"};
  if (table == "BALANCES") return field == "SALDO";
  return table == "MSP" && std::find(std::begin(kMsp), std::end(kMsp), field) != std::end(kMsp);
}

}  // namespace

// When both are given, the loan decides and the employee is not looked at.
std::vector<HistoryRow> loan_history(Database& db, const std::optional<std::string>& loan,
                                     const std::optional<std::string>& employee) {
  std::vector<std::string> loans;
  if (loan) {
    if (!text_value(db, "SELECT N_PRESTAMO FROM MSP WHERE N_PRESTAMO = $1", {*loan})) {
      throw DataError("the loan " + shown(*loan) +
                      " is not in table MSP (no row N_PRESTAMO=" + shown(*loan) + ")");
    }
    loans.push_back(*loan);
  } else {
    auto rows = db.query("SELECT N_PRESTAMO FROM MSP WHERE EMPLEADO = $1 ORDER BY N_PRESTAMO",
                         {employee.value_or("")});
    while (rows->next()) loans.push_back(text_of(rows->value(0)));
    if (loans.empty()) {
      throw DataError("employee " + shown(employee.value_or("")) +
                      " has no loan in table MSP (no row EMPLEADO=" + shown(employee.value_or("")) +
                      ")");
    }
    // Sorted again as plain strings, whatever collation the query used: byte by byte, so loan 10
    // comes before loan 2.
    std::sort(loans.begin(), loans.end());
  }
  const bool change_log = db.table_exists("LOAN_LOG");
  const Money money = money_from_settings(load_settings(db));
  const auto hooks =
      change_log ? book_hooks(db) : std::map<std::pair<int64_t, std::string>, Hook>{};
  std::vector<HistoryRow> story;
  for (const std::string& l : loans) {
    std::vector<std::pair<Order, HistoryRow>> rows;
    add_loan_story(db, l, change_log, money, hooks, rows);
    // Rows with equal Order keep the sequence in which add_loan_story added them, so a CLOSE_LOG
    // row precedes a LOAN_LOG row at the same place. Sorting each loan by itself keeps the loans
    // one after another.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [order, row] : rows) story.push_back(std::move(row));
  }
  return story;
}

// A field takes part as soon as either log has changed it; one that neither log names has nothing
// to be compared with and gives no warning.
std::vector<std::string> hand_edit_warnings(Database& db) {
  std::vector<std::string> warnings;
  const bool change_log = db.table_exists("LOAN_LOG");
  struct Last {
    Order order;
    std::optional<std::string> after;
    std::string by;  // the action that left it, for the message
  };
  // loan, table, concept (empty for MSP), field
  using Key = std::tuple<std::string, std::string, std::string, std::string>;
  std::map<Key, Last> last;
  // `by` is a function so that the message text is put together only for a change that becomes the
  // last one so far, not for each log row.
  auto keep = [&](Key key, const Order& order, Logged after,
                  const std::function<std::string()>& by) {
    if (!known_field(std::get<1>(key), std::get<3>(key))) return;
    // An existing entry is replaced only by a strictly later Order. Rows may therefore arrive in
    // any sequence, and of two with equal Order the first one read stays.
    const auto [at, made] = last.try_emplace(std::move(key));
    if (made || at->second.order < order) at->second = {order, std::move(after), by()};
  };
  if (change_log) {
    auto rows = db.query(
        "SELECT N_PRESTAMO, TABLA, CONCEPTO, CAMPO, DESPUES, NUMERO, SECUENCIA, ORDEN, CUANDO, "
        "USUARIO FROM LOAN_LOG WHERE CAMPO IS NOT NULL AND N_PRESTAMO IS NOT NULL",
        {});
    while (rows->next()) {
      keep({text_of(rows->value(0)), text_of(rows->value(1)), text_of(rows->value(2)),
            text_of(rows->value(3))},
           Order{2, integer_of(rows->value(5)), integer_of(rows->value(6))}, logged(rows->value(4)),
           [&] {
             return text_of(rows->value(7)) + " by " + text_of(rows->value(9)) + " at " +
                    text_of(rows->value(8));
           });
    }
  }
  {
    const auto hooks =
        change_log ? book_hooks(db) : std::map<std::pair<int64_t, std::string>, Hook>{};
    each_close_change(db, std::nullopt, [&](const CloseLogEntry& e) {
      const Hook* hook = nullptr;
      const Order order = close_log_order(hooks, e.cierre, e.accion, e.place, &hook);
      // An MSP change without a concept gets the empty string in its key; the keys of `now` must
      // be built the same way, or they would not match.
      keep({e.loan, e.change.table, e.change.concepto.value_or(""), e.change.field}, order,
           e.change.after, [&] { return e.accion + " of period " + e.periodo + " at " + e.cuando; });
    });
  }
  if (last.empty()) return warnings;
  // Today's values, two reads for the whole book.
  std::map<Key, Logged> now;
  {
    const char* const fields[] = {"CUOTA",     "TASA_INTERES", "TASA_CARGO", "AMORTIZACION",
                                  "F_ULT_INT", "F_ULT_DSCTO",  "PER_I"};
    std::string columns;
    for (const char* f : fields) columns += std::string(", ") + f;
    auto rows = db.query("SELECT N_PRESTAMO" + columns + " FROM MSP", {});
    while (rows->next()) {
      // Column 0 is the loan, so field i is in column i + 1. The bound 7 is the length of `fields`
      // and must change with it.
      for (int i = 0; i < 7; ++i) {
        now[Key{text_of(rows->value(0)), "MSP", "", fields[i]}] = logged(rows->value(i + 1));
      }
    }
    auto balances = db.query("SELECT N_PRESTAMO, CONCEPTO, SALDO FROM BALANCES", {});
    while (balances->next()) {
      now[Key{text_of(balances->value(0)), "BALANCES", text_of(balances->value(1)), "SALDO"}] =
          logged(balances->value(2));
    }
  }
  for (const auto& [key, l] : last) {
    const auto& [loan, table, concepto, field] = key;
    const bool balance = table == "BALANCES";
    const std::string where = "loan " + loan + ", table " + table + ", field " + field +
                              (balance ? " (concept " + concepto + ")" : "");
    const auto stored = now.find(key);
    // A field that is NULL today still has an entry, so a missing key means that the loan's or the
    // concept's row itself is not there.
    if (stored == now.end()) {
      warnings.push_back(where + ": the row is gone, though the log's last change (" + l.by +
                         ") left it " + l.after.value_or("NULL") + ": deleted by hand?");
      continue;
    }
    // Two NULLs are equal, while NULL and empty text are not. For MSP fields this comparison of
    // texts is final.
    bool same = stored->second == l.after;
    if (!same && balance && stored->second && l.after) {
      // A balance is the same amount however its text is written.
      const auto a = Decimal::parse(*stored->second), b = Decimal::parse(*l.after);
      // Balances "100" and "100.0" pass as equal; if either text is not a number, the difference
      // stands.
      same = a && b && *a == *b;
    }
    if (!same) {
      warnings.push_back(where + ": is " + stored->second.value_or("NULL") +
                         ", but the log's last change (" + l.by + ") left " +
                         l.after.value_or("NULL") +
                         ": changed by hand since? (tervok history --loan " + loan + ")");
    }
  }
  return warnings;
}

}  // namespace tervok::runner
