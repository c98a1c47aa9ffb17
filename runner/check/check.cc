#include "runner/check/check.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/text.h"
#include "runner/store/payroll_data.h"
#include "runner/store/table_schema.h"

namespace tervok::runner {

namespace {

// A table's rows as texts (nullopt for NULL), in the order of its spec's
// columns; a column the database lacks reads as NULL.
struct TableRows {
  const TableSpec* spec = nullptr;
  bool present = false;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::vector<std::string> refs;  // each row's key as messages show it

  int column(std::string_view name) const {
    for (std::size_t i = 0; i < spec->columns.size(); ++i) {
      if (spec->columns[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }
  // The text of `name` in row `r` ("" for NULL).
  std::string text(std::size_t r, std::string_view name) const {
    const int c = column(name);
    return c < 0 || !rows[r][c] ? std::string() : *rows[r][c];
  }
};

using Snapshot = std::map<std::string, TableRows>;

std::optional<std::string> as_text(const Value& v) {
  switch (v.type) {
    case ValueType::kNull: return std::nullopt;
    case ValueType::kInteger: return decimal_text(v.integer);
    case ValueType::kReal: return decimal_text(v.real);
    case ValueType::kText: return std::string(v.text);
  }
  return std::nullopt;
}

// Reads every table; with `problems`, checks each value on the way.
Snapshot read_tables(Database& db, std::vector<std::string>* problems) {
  Snapshot snapshot;
  for (const TableSpec& spec : payroll_tables()) {
    TableRows& t = snapshot[spec.name];
    t.spec = &spec;
    if (!db.table_exists(spec.name)) {
      // Employees are optional: without the table every loan is on the payroll.
      if (problems && std::string_view(spec.name) != "EMPLEADOS") {
        problems->push_back(std::string("the database has no table ") + spec.name);
      }
      continue;
    }
    t.present = true;
    const auto have = db.table_columns(spec.name);
    std::string select;
    std::vector<const ColumnSpec*> read;
    for (const auto& c : spec.columns) {
      if (std::find(have.begin(), have.end(), c.name) == have.end()) {
        if (problems) problems->push_back("table " + std::string(spec.name) + " has no column " + c.name);
        continue;
      }
      select += (select.empty() ? "" : ", ") + std::string(c.name);
      read.push_back(&c);
    }
    if (read.empty()) continue;
    auto rows = db.query("SELECT " + select + " FROM " + spec.name);
    long number = 0;
    while (rows->next()) {
      ++number;
      std::vector<std::optional<std::string>> row(spec.columns.size());
      std::string key;
      for (std::size_t i = 0; i < read.size(); ++i) {
        const std::size_t at = static_cast<std::size_t>(read[i] - spec.columns.data());
        row[at] = as_text(rows->value(static_cast<int>(i)));
      }
      for (const char* k : spec.key) {
        const auto& value = row[static_cast<std::size_t>(find_column(spec, k) - spec.columns.data())];
        key += (key.empty() ? "" : " ") + std::string(k) + "=" + (value ? shown_utf8(*value) : "NULL");
      }
      if (key.empty()) key = "number " + std::to_string(number);
      if (problems) {
        const RowRef ref{spec.name, key};
        for (std::size_t i = 0; i < read.size(); ++i) {
          if (auto p = value_problem(*read[i], rows->value(static_cast<int>(i)), ref)) {
            problems->push_back(*p);
          }
        }
      }
      t.rows.push_back(std::move(row));
      t.refs.push_back(std::move(key));
    }
  }
  return snapshot;
}

void check_keys_and_references(const Snapshot& s, std::vector<std::string>& problems) {
  for (const auto& [name, t] : s) {
    if (t.spec->key.empty()) continue;
    std::map<std::string, std::size_t> seen;
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
      std::string key;
      for (const char* k : t.spec->key) key += t.text(r, k) + '\0';
      if (!seen.emplace(key, r).second) {
        problems.push_back(name + " row " + t.refs[r] + ": the key is there twice");
      }
    }
  }
  auto keys_of = [&](const std::string& table) {
    std::set<std::string> keys;
    const TableRows& t = s.at(table);
    for (std::size_t r = 0; r < t.rows.size(); ++r) keys.insert(t.text(r, t.spec->key[0]));
    return keys;
  };
  for (const auto& [name, t] : s) {
    for (const Reference& ref : t.spec->references) {
      const auto keys = keys_of(ref.table);
      for (std::size_t r = 0; r < t.rows.size(); ++r) {
        const std::string v = t.text(r, ref.column);
        if (!v.empty() && !keys.count(v)) {
          problems.push_back(name + " row " + t.refs[r] + ", field " + ref.column + ": " + shown(v) +
                             " is not in table " + ref.table);
        }
      }
    }
  }
  // Once there are employees, every loan's employee must be one of them.
  const TableRows& employees = s.at("EMPLEADOS");
  if (!employees.rows.empty()) {
    const auto codes = keys_of("EMPLEADOS");
    const TableRows& loans = s.at("MSP");
    for (std::size_t r = 0; r < loans.rows.size(); ++r) {
      const std::string e = loans.text(r, "EMPLEADO");
      if (!codes.count(e)) {
        problems.push_back("MSP row " + loans.refs[r] + ", field EMPLEADO: the employee " + shown(e) +
                           " is not in table EMPLEADOS");
      }
    }
  }
}

std::vector<std::string> warnings_of(const Snapshot& s) {
  std::vector<std::string> warnings;
  const TableRows& sets = s.at("CMP");
  const TableRows& loans = s.at("MSP");
  std::map<std::string, std::size_t> set_row;
  for (std::size_t r = 0; r < sets.rows.size(); ++r) {
    set_row.emplace(sets.text(r, "CODIGO"), r);
    for (const char* field : {"CPT_CAPITAL", "CPT_INTERES", "CPT_CARGO"}) {
      if (auto w = blank_posting_code("CMP", sets.refs[r], field, sets.text(r, field))) {
        warnings.push_back(*w);
      }
    }
  }
  std::set<std::pair<std::string, std::string>> balances;
  const TableRows& b = s.at("BALANCES");
  for (std::size_t r = 0; r < b.rows.size(); ++r) {
    balances.emplace(b.text(r, "N_PRESTAMO"), std::string(trim_right(b.text(r, "CONCEPTO"))));
  }
  // The interest method: elapsed days unless "MSP:TpCalcInt" reads "N"
  // (its default).
  bool elapsed_days = false;
  const TableRows& settings = s.at("SETTINGS");
  for (std::size_t r = 0; r < settings.rows.size(); ++r) {
    if (settings.text(r, "NAME") == "MSP:TpCalcInt") {
      elapsed_days = !equals_upper_trimmed(settings.text(r, "VALUE").substr(0, 4), "N");
    }
  }
  for (std::size_t r = 0; r < loans.rows.size(); ++r) {
    const auto set = set_row.find(loans.text(r, "CMP"));
    if (set == set_row.end()) continue;
    const std::string capital(trim_right(sets.text(set->second, "CPT_CAPITAL")));
    const std::string loan = loans.text(r, "N_PRESTAMO");
    if (!balances.count({loan, capital})) {
      warnings.push_back("MSP row " + loans.refs[r] + ": no BALANCES row for the capital concept " +
                         shown(capital) + " of parameter set " + shown(set->first) +
                         " (the loan deducts nothing)");
    }
    const std::string mode(trim_right(loans.text(r, "TP_INTERES")));
    if (elapsed_days && (mode == "A" || mode == "V") &&
        !is_blank(sets.text(set->second, "CPT_INTERES")) && loans.text(r, "F_ULT_INT").empty() &&
        loans.text(r, "F_PRESTAMO").empty()) {
      warnings.push_back("MSP row " + loans.refs[r] +
                         ": elapsed-days interest, but neither F_ULT_INT nor F_PRESTAMO is set");
    }
  }
  // Employees whose payroll type has no period are on no payroll.
  const TableRows& employees = s.at("EMPLEADOS");
  const TableRows& periods = s.at("CPR");
  std::set<std::string> types_with_periods;
  for (std::size_t r = 0; r < periods.rows.size(); ++r) types_with_periods.insert(periods.text(r, "TNM"));
  for (std::size_t r = 0; r < employees.rows.size(); ++r) {
    const std::string type = employees.text(r, "TNM");
    if (!types_with_periods.count(type)) {
      warnings.push_back("EMPLEADOS row " + employees.refs[r] + ": the payroll type " + shown(type) +
                         " has no period in CPR; the employee is on no payroll");
    }
  }
  return warnings;
}

}  // namespace

CheckReport check_database(Database& db, const std::optional<std::string>& period) {
  CheckReport report;
  const Snapshot s = read_tables(db, &report.problems);
  check_keys_and_references(s, report.problems);
  if (period) {
    const TableRows& periods = s.at("CPR");
    bool found = false;
    for (std::size_t r = 0; r < periods.rows.size(); ++r) found |= periods.text(r, "CODIGO") == *period;
    if (!found) {
      report.problems.push_back("the period " + shown(*period) + " is not in table CPR (no row CODIGO=" +
                                shown(*period) + ")");
    }
  }
  report.warnings = warnings_of(s);
  return report;
}

std::vector<std::string> payroll_warnings(Database& db) { return warnings_of(read_tables(db, nullptr)); }

}  // namespace tervok::runner
