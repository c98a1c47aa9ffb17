#include "runner/store/payroll_checks.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/day_number.h"
#include "host/records.h"
#include "runner/store/row_rules.h"
#include "runner/store/table_schema.h"

namespace tervok::runner {

namespace {

// One table's key: its columns, each with the expression it is read as.
struct Key {
  const char* table;
  std::vector<std::pair<const char*, const char*>> columns;  // name, expression
};


}  // namespace

void unique_key_problems(Database& db, std::size_t limit,
                         const std::vector<std::string_view>& tables,
                         const std::function<void(std::string)>& problem) {
  const Key keys[] = {
      {"MSP", {{"N_PRESTAMO", "N_PRESTAMO"}}},
      {"CMP", {{"CODIGO", "CODIGO"}}},
      {"CPR", {{"CODIGO", "CODIGO"}}},
      {"TNM", {{"CODIGO", "CODIGO"}}},
      // Employees are looked up by their code less its trailing blanks.
      {"EMPLEADOS", {{"CODIGO", "rtrim(CODIGO, ' ')"}}},
      {"BALANCES", {{"N_PRESTAMO", "N_PRESTAMO"}, {"CONCEPTO", "CONCEPTO"}}},
      {"SETTINGS", {{"NAME", "NAME"}}},
      {"CONCEPT_SETTINGS", {{"CONCEPTO", "rtrim(CONCEPTO, ' ')"}, {"NAME", "NAME"}}},
  };
  std::size_t found = 0;
  for (const Key& key : keys) {
    if (found >= limit) return;
    if (!tables.empty() && std::find(tables.begin(), tables.end(), key.table) == tables.end()) continue;
    if (!db.table_exists(key.table)) continue;
    // A key the database keeps unique needs no look: on a large MSP or
    // BALANCES the look would cost a read of the whole table.
    std::vector<std::string> plain;
    for (const auto& [name, expression] : key.columns) {
      if (std::string_view(name) == expression) plain.emplace_back(name);
    }
    if (plain.size() == key.columns.size() && db.has_unique_key(key.table, plain)) continue;
    // Grouped in byte order, so that keys equal under a collation of
    // letters (case, accents) count as the two keys a run reads them as.
    std::string group;
    for (const auto& [name, expression] : key.columns) {
      if (!group.empty()) group += ", ";
      group += db.byte_order(expression);
    }
    const std::size_t left = std::min<std::size_t>(limit - found, INT64_MAX);
    auto rows = db.query("SELECT " + group + ", count(*) FROM " + key.table + " GROUP BY " + group +
                             " HAVING count(*) > 1 LIMIT $1",
                         {Param::integer(static_cast<int64_t>(left))});
    while (rows->next()) {
      std::string shown_key;
      for (std::size_t c = 0; c < key.columns.size(); ++c) {
        const Value v = rows->value(static_cast<int>(c));
        if (c > 0) shown_key += " ";
        shown_key += std::string(key.columns[c].first) + "=" +
                     (v.type == ValueType::kNull ? std::string("NULL") : shown(v.text));
      }
      const int64_t count = rows->value(static_cast<int>(key.columns.size())).integer;
      problem("table " + std::string(key.table) + " holds " + std::to_string(count) +
              " rows of the key " + shown_key + "; a key must appear once");
      ++found;
    }
  }
}

void check_unique_keys(Database& db) {
  // Employees: load_employees() reads each of them, and refuses a code
  // listed twice on the way.
  unique_key_problems(db, 1, {"MSP", "CMP", "CPR", "TNM", "BALANCES", "SETTINGS", "CONCEPT_SETTINGS"},
                      [](std::string message) { throw DataError(message); });
}

void check_period_dates(const Payroll& payroll) {
  const host::CprView cpr(payroll.cpr.data());
  const RowRef row{"CPR", "CODIGO=" + shown(payroll.period)};
  // The record holds each date as read (0 for a blank one); the rules are
  // the columns' and the row's, as check and import apply them.
  std::string texts[2];
  auto value_of = [&](std::string_view column) {
    const int32_t day = column == "F_INI" ? cpr.F_Ini() : column == "F_FIN" ? cpr.F_Fin() : 0;
    Value v;
    if (day == 0) return v;
    std::string& text = texts[column == "F_FIN"];
    text = iso_date_text_from_days(day);
    v.type = ValueType::kText;
    v.text = text;
    return v;
  };
  const TableLayout& layout = *find_table("CPR");
  for (const char* column : {"F_INI", "F_FIN"}) {
    if (auto why = value_problem(*find_column(layout, column), value_of(column), row)) throw DataError(*why);
  }
  if (auto p = row_problem("CPR", value_of)) {
    throw DataError("CPR row " + row.key + ", field " + p->field + ": " + p->why);
  }
}

}  // namespace tervok::runner
