#include "runner/store/payroll_checks.h"

#include <cstdio>
#include <string>
#include <vector>

#include "common/day_number.h"
#include "host/records.h"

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
  const std::string row = "CPR row CODIGO=" + shown(payroll.period) + ", field F_FIN: ";
  if (cpr.F_Fin() == 0) throw DataError(row + "the period has no end date");
  if (cpr.F_Fin() < cpr.F_Ini()) {
    throw DataError(row + "the period ends on " + iso_date_text_from_days(cpr.F_Fin()) + ", before it starts (" +
                    iso_date_text_from_days(cpr.F_Ini()) + ")");
  }
}

}  // namespace tervok::runner
