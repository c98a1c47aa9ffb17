/*
 * Finds rows whose reference names no row of the table it points to, with one query for each
 * reference that payroll_tables() lists, and hands each row found to the caller's callback as a
 * message. The table layouts decide which columns name a row, where a column points and whether
 * trailing blanks count. One count of problems runs across all tables, so the limit bounds the
 * whole call and not each query.
 */
#include "runner/store/references.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/text.h"
#include "runner/store/payroll_data.h"
#include "runner/store/table_schema.h"

namespace tervok::runner {

namespace {

// The text of a key's value for a message.
std::string key_value_shown(const Value& v) {
  switch (v.type) {
    case ValueType::kNull: return "NULL";
    case ValueType::kInteger: return shown(decimal_text(v.integer));
    case ValueType::kReal: return shown(decimal_text(v.real));
    case ValueType::kText: return shown(v.text);
  }
  return "";
}

// The columns that name a row of `table` in a message: its key, or, for
// the ledger (which has none), the employee, loan and date.
std::vector<std::string> naming_columns(const TableLayout& table) {
  if (!table.key.empty()) return {table.key.begin(), table.key.end()};
  return {"EMPLEADO", "N_PRESTAMO", "FECHA"};
}

bool has_column(const std::vector<std::string>& columns, std::string_view name) {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

}  // namespace

void reference_problems(Database& db, std::size_t limit,
                        const std::vector<std::string_view>& tables,
                        const std::function<void(std::string)>& problem) {
  std::size_t found = 0;
  for (const TableLayout& layout : payroll_tables()) {
    if (tables.size() > 0 && std::find(tables.begin(), tables.end(), layout.name) == tables.end()) {
      continue;
    }
    if (layout.references.empty() || !db.table_exists(layout.name)) continue;
    const std::vector<std::string> have = db.table_columns(layout.name);
    std::vector<std::string> naming;
    // A naming column the table lacks is left out, since selecting it would make the query fail;
    // the message then names the row by the others.
    for (const std::string& c : naming_columns(layout)) {
      if (has_column(have, c)) naming.push_back(c);
    }
    for (const Reference& ref : layout.references) {
      if (found >= limit) return;
      // Only the first key column is compared, so a referenced table must be known to find_table()
      // and have a key.
      const TableLayout& to = *find_table(ref.table);
      const std::string to_key = to.key[0];
      if (!has_column(have, ref.column) || !db.table_exists(to.name) ||
          !has_column(db.table_columns(to.name), to_key)) {
        continue;
      }
      // For such a reference an empty table breaks nothing; once it holds a row, every code must
      // be found in it.
      if (ref.once_listed && !db.query(std::string("SELECT 1 FROM ") + to.name + " LIMIT 1")->next()) {
        continue;
      }
      const std::string column = std::string("T.") + ref.column;
      std::string sql = "SELECT " + column;
      for (const std::string& c : naming) sql += ", T." + c;
      // NULL and empty codes refer to nothing and pass.
      sql += std::string(" FROM ") + layout.name + " T WHERE " + column + " IS NOT NULL AND " + column +
             " <> '' AND NOT EXISTS (SELECT 1 FROM " + to.name + " R WHERE R." + to_key + " = " + column +
             ")";
      // Codes equal but for trailing blanks are looked for only where the
      // exact code is missing, so that the index answers every other row.
      if (ref.blanks_ignored) {
        sql += " AND NOT EXISTS (SELECT 1 FROM " + std::string(to.name) + " R WHERE rtrim(R." + to_key +
               ", ' ') = rtrim(" + column + ", ' '))";
      }
      sql += " LIMIT $1";
      // With a limit of 100 and 30 found so far, the query returns at most 70 rows; the cap keeps
      // a huge limit within the signed parameter.
      const std::size_t left = std::min<std::size_t>(limit - found, INT64_MAX);
      auto rows = db.query(sql, {Param::integer(static_cast<int64_t>(left))});
      while (rows->next()) {
        std::string key;
        for (std::size_t i = 0; i < naming.size(); ++i) {
          // Column 0 is the reference itself, so naming column i is read at i + 1.
          key += (i ? " " : "") + naming[i] + "=" + key_value_shown(rows->value(static_cast<int>(i) + 1));
        }
        const Value v = rows->value(0);
        const std::string what = std::string_view(to.name) == "EMPLEADOS" ? "the employee " : "";
        problem(std::string(layout.name) + " row " + key + ", field " + ref.column + ": " + what +
                key_value_shown(v) + " is not in table " + to.name);
        ++found;
      }
    }
  }
}

}  // namespace tervok::runner
