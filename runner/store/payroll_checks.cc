#include "runner/store/payroll_checks.h"

#include <cstdio>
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

void check_unique_keys(Database& db) {
  const Key keys[] = {
      {"MSP", {{"N_PRESTAMO", "N_PRESTAMO"}}},
      {"CMP", {{"CODIGO", "CODIGO"}}},
      {"CPR", {{"CODIGO", "CODIGO"}}},
      {"TNM", {{"CODIGO", "CODIGO"}}},
      {"BALANCES", {{"N_PRESTAMO", "N_PRESTAMO"}, {"CONCEPTO", "CONCEPTO"}}},
      {"SETTINGS", {{"NAME", "NAME"}}},
      {"CONCEPT_SETTINGS", {{"CONCEPTO", "rtrim(CONCEPTO, ' ')"}, {"NAME", "NAME"}}},
  };
  for (const Key& key : keys) {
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
    auto rows = db.query("SELECT " + group + ", count(*) FROM " + key.table + " GROUP BY " +
                         group + " HAVING count(*) > 1 LIMIT 1");
    if (!rows->next()) continue;
    std::string shown_key;
    for (std::size_t c = 0; c < key.columns.size(); ++c) {
      const Value v = rows->value(static_cast<int>(c));
      if (c > 0) shown_key += " ";
      shown_key += std::string(key.columns[c].first) + "=" +
                   (v.type == ValueType::kNull ? std::string("NULL") : shown(v.text));
    }
    const int64_t count = rows->value(static_cast<int>(key.columns.size())).integer;
    throw DataError("table " + std::string(key.table) + " holds " + std::to_string(count) +
                    " rows of the key " + shown_key + "; a key must appear once");
  }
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
