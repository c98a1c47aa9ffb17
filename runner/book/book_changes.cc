#include "runner/book/book_changes.h"

#include "runner/store/payroll_data.h"

namespace tervok::runner {

namespace {

// Logged values are short texts; the bound keeps a damaged row from
// filling memory.
constexpr std::size_t kLongestLogged = 4096;

std::optional<std::string> logged_text(const Value& v, const RowRef& ref, const char* field) {
  if (v.type == ValueType::kNull) return std::nullopt;
  return text_from_value(v, ref, field, kLongestLogged);
}

}  // namespace

std::vector<BookChange> standing_changes(Database& db, const std::string& n_prestamo) {
  std::vector<BookChange> changes;
  if (!db.table_exists("CLOSE_LOG") || !db.table_exists("CLOSED_PERIODS")) return changes;
  // A close stands while its period's row of CLOSED_PERIODS names it; a
  // reopen removes that row, and a later close of the period has a number
  // of its own.
  auto rows = db.query(
      "SELECT CIERRE, SECUENCIA, ACCION, PERIODO, TABLA, CONCEPTO, CAMPO, ANTES, DESPUES, CUANDO "
      "FROM CLOSE_LOG WHERE N_PRESTAMO = $1 AND ACCION <> 'reopen' AND CIERRE IN "
      "(SELECT CIERRE FROM CLOSED_PERIODS) ORDER BY CIERRE, SECUENCIA",
      {n_prestamo});
  while (rows->next()) {
    BookChange c;
    const RowRef loan_ref{"CLOSE_LOG", "N_PRESTAMO=" + shown(n_prestamo)};
    c.cierre = long_from_value(rows->value(0), loan_ref, "CIERRE");
    c.secuencia = long_from_value(rows->value(1), loan_ref, "SECUENCIA");
    const RowRef ref{"CLOSE_LOG", "CIERRE=" + std::to_string(c.cierre) +
                                      " SECUENCIA=" + std::to_string(c.secuencia)};
    c.action = logged_text(rows->value(2), ref, "ACCION").value_or("");
    c.period = logged_text(rows->value(3), ref, "PERIODO").value_or("");
    c.table = logged_text(rows->value(4), ref, "TABLA").value_or("");
    c.concepto = logged_text(rows->value(5), ref, "CONCEPTO");
    c.field = logged_text(rows->value(6), ref, "CAMPO").value_or("");
    c.before = logged_text(rows->value(7), ref, "ANTES");
    c.after = logged_text(rows->value(8), ref, "DESPUES");
    c.when = logged_text(rows->value(9), ref, "CUANDO").value_or("");
    changes.push_back(std::move(c));
  }
  return changes;
}

}  // namespace tervok::runner
