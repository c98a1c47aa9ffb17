/*
 * Builds the state of the payroll periods by reading one book table after another into the same
 * list. The CPR rows are loaded and sorted first, then indexed by code, and the rows of each later
 * table reach their period through that index. The order of the reads matters: saved rows and
 * explanations mark a period saved, CLOSED_PERIODS then overrides that with closed, and the search
 * for the next period to close needs the final statuses.
 */
#include "runner/book/book_periods.h"

#include <algorithm>
#include <tuple>

#include "common/text.h"
#include "runner/book/book_values.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {

namespace {

std::string text_of(const Value& v) { return logged(v).value_or(""); }

// Only NULL gives none; text without a leading number gives 0. Reading through the text also
// covers a count or sum that arrives as a type other than integer.
std::optional<int64_t> integer_of(const Value& v) {
  if (v.type == ValueType::kInteger) return v.integer;
  if (v.type == ValueType::kNull) return std::nullopt;
  return std::strtoll(text_of(v).c_str(), nullptr, 10);
}


}  // namespace

const char* status_name(PeriodStatus status) {
  switch (status) {
    case PeriodStatus::kOpen: return "open";
    case PeriodStatus::kSaved: return "saved";
    case PeriodStatus::kClosed: return "closed";
  }
  return "open";
}

BookPeriods read_book_periods(Database& db, const std::optional<std::string>& tnm) {
  BookPeriods book;
  book.money = money_of_database(db);
  std::map<std::string, std::size_t> at;  // CPR.CODIGO -> its place in book.periods
  {
    auto rows = tnm ? db.query("SELECT TNM, CODIGO, F_INI, F_FIN FROM CPR WHERE TNM = $1", {*tnm})
                    : db.query("SELECT TNM, CODIGO, F_INI, F_FIN FROM CPR", {});
    while (rows->next()) {
      PeriodState p;
      p.tnm = text_of(rows->value(0));
      p.code = text_of(rows->value(1));
      p.f_ini = stored_day(logged(rows->value(2))).value_or(0);
      p.f_fin = stored_day(logged(rows->value(3))).value_or(0);
      book.periods.push_back(std::move(p));
    }
  }
  std::sort(book.periods.begin(), book.periods.end(), [](const PeriodState& a, const PeriodState& b) {
    return std::tie(a.f_ini, a.f_fin, a.tnm, a.code) < std::tie(b.f_ini, b.f_fin, b.tnm, b.code);
  });
  // Indexed only after the sort, since the index holds places in the vector and sorting would
  // change them.
  for (std::size_t i = 0; i < book.periods.size(); ++i) at.emplace(book.periods[i].code, i);
  // Gives null for a code that was not loaded. When `tnm` narrows the CPR read, this is how rows
  // of other payroll types are dropped.
  auto find = [&](const Value& code) -> PeriodState* {
    const auto it = at.find(text_of(code));
    return it == at.end() ? nullptr : &book.periods[it->second];
  };

  if (db.table_exists("TAB_N")) {
    // Each item is a whole number of units: their sum is exact. Under
    // "real" the posted reals are summed as they are.
    const std::string sum =
        book.money.real() ? "SUM(IMPORTE)"
                          : "SUM(CAST(ROUND(IMPORTE * 1" +
                                std::string(static_cast<std::size_t>(book.money.decimals), '0') +
                                ") AS BIGINT))";
    // With 2 decimals the scale is "1" followed by "00", so items 12.34 and 0.10 add as 1234 and
    // 10, and units_text gets 1244.
    auto rows = db.query("SELECT PERIODO, CONCEPTO, COUNT(*), " + sum +
                             " FROM TAB_N GROUP BY PERIODO, CONCEPTO ORDER BY PERIODO, CONCEPTO",
                         {});
    while (rows->next()) {
      PeriodState* p = find(rows->value(0));
      if (!p) continue;
      ConceptRows c{text_of(rows->value(1)), integer_of(rows->value(2)).value_or(0), ""};
      const Value total = rows->value(3);
      // A NULL sum, as when every IMPORTE of the group is NULL, counts as 0.
      c.total = book.money.real()
                    ? decimal_text(total.type == ValueType::kReal ? total.real
                                                                  : static_cast<double>(integer_of(total).value_or(0)))
                    : units_text(integer_of(total).value_or(0), book.money.decimals);
      p->rows += c.rows;
      p->status = PeriodStatus::kSaved;
      p->concepts.push_back(std::move(c));
    }
  }
  if (db.table_exists("SAVED_EXPLANATIONS")) {
    auto rows = db.query("SELECT DISTINCT PERIODO FROM SAVED_EXPLANATIONS", {});
    while (rows->next()) {
      // Marks a period saved even when the save left no rows in TAB_N; its row count then stays 0.
      if (PeriodState* p = find(rows->value(0))) p->status = PeriodStatus::kSaved;
    }
  }
  if (db.table_exists("PERIOD_HISTORY")) {
    auto rows = db.query(
        "SELECT PERIODO, ACCION, ALCANCE, CIERRE, CUANDO FROM PERIOD_HISTORY ORDER BY CUANDO", {});
    // Rows come in order of CUANDO, so each save or reopen overwrites the one before and the last
    // of each remains. Neither touches the status.
    while (rows->next()) {
      PeriodState* p = find(rows->value(0));
      if (!p) continue;
      const std::string accion = text_of(rows->value(1));
      if (accion == "save") {
        p->saved_at = text_of(rows->value(4));
        p->saved_scope = text_of(rows->value(2));
      } else if (accion == "reopen") {
        p->reopened_at = text_of(rows->value(4));
        p->reopened_close = integer_of(rows->value(3));
      }
    }
  }
  if (db.table_exists("CLOSED_PERIODS")) {
    auto rows = db.query("SELECT PERIODO, TNM, CIERRE, CUANDO FROM CLOSED_PERIODS", {});
    while (rows->next()) {
      PeriodState* p = find(rows->value(0));
      if (!p || p->tnm != text_of(rows->value(1))) continue;
      p->status = PeriodStatus::kClosed;
      p->close = integer_of(rows->value(2));
      p->closed_at = text_of(rows->value(3));
    }
  }
  // The book of each payroll type moves on from its last closed period.
  std::map<std::string, int32_t> last_closed;
  for (const PeriodState& p : book.periods) {
    if (p.status == PeriodStatus::kClosed) {
      last_closed[p.tnm] = std::max(last_closed[p.tnm], p.f_fin);
    }
    // Gives every payroll type an entry, which stays none when the loop below finds no period to
    // close.
    book.next_to_close.emplace(p.tnm, std::nullopt);
  }
  std::map<std::string, int32_t> next_end;
  for (const PeriodState& p : book.periods) {
    const auto closed = last_closed.find(p.tnm);
    // An unclosed period that ends on or before the type's last closed end is passed over too:
    // with ends 15, 31 and 46 and only 31 closed, the next is 46.
    if (p.status == PeriodStatus::kClosed || (closed != last_closed.end() && p.f_fin <= closed->second)) {
      continue;
    }
    const auto best = next_end.find(p.tnm);
    // Strictly less, so of two periods with the same end the one first in calendar order is kept.
    if (best == next_end.end() || p.f_fin < best->second) {
      next_end[p.tnm] = p.f_fin;
      book.next_to_close[p.tnm] = p.code;
    }
  }
  return book;
}

}  // namespace tervok::runner
