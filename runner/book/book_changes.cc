#include "runner/book/book_changes.h"

#include <algorithm>
#include <set>

#include "runner/store/close_log.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {

std::vector<BookChange> standing_changes(Database& db, const std::string& n_prestamo) {
  std::vector<BookChange> changes;
  if (!db.table_exists("CLOSED_PERIODS")) return changes;
  // A close stands while its period's row of CLOSED_PERIODS names it; a
  // reopen removes that row, and a later close of the period has a number
  // of its own.
  std::set<int64_t> standing;
  {
    auto rows = db.query("SELECT CIERRE FROM CLOSED_PERIODS", {});
    while (rows->next()) standing.insert(long_from_value(rows->value(0), {"CLOSED_PERIODS", ""}, "CIERRE"));
  }
  std::vector<std::pair<int64_t, BookChange>> placed;
  each_close_change(db, n_prestamo, [&](const CloseLogEntry& e) {
    if (e.accion == "reopen" || !standing.count(e.cierre)) return;
    BookChange c;
    c.cierre = e.cierre;
    c.secuencia = e.secuencia;
    c.row = e.row;
    c.before_field = e.before_field;
    c.after_field = e.after_field;
    c.action = e.accion;
    c.period = e.periodo;
    c.table = e.change.table;
    c.concepto = e.change.concepto;
    c.field = e.change.field;
    c.before = e.change.before;
    c.after = e.change.after;
    c.when = e.cuando;
    placed.emplace_back(e.place, std::move(c));
  });
  std::sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) {
    return std::pair(a.second.cierre, a.first) < std::pair(b.second.cierre, b.first);
  });
  for (auto& [place, c] : placed) changes.push_back(std::move(c));
  return changes;
}

}  // namespace tervok::runner
