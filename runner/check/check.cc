#include "runner/check/check.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "common/text.h"
#include "runner/store/payroll_data.h"
#include "runner/store/table_schema.h"

namespace tervok::runner {

namespace {

// A table's rows as texts (nullopt for NULL), those of the columns read;
// a column not read, or that the database lacks, reads as NULL.
struct TableRows {
  const TableSpec* spec = nullptr;
  bool present = false;
  std::vector<int> slot;  // per column of the spec: its place in a row, or -1
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::vector<std::string> refs;  // each row's key as messages show it, when kept

  int column(std::string_view name) const {
    for (std::size_t i = 0; i < spec->columns.size(); ++i) {
      if (spec->columns[i].name == name) return slot[i];
    }
    return -1;
  }
  // The text of `name` in row `r` ("" for NULL).
  std::string text(std::size_t r, std::string_view name) const {
    const int c = column(name);
    return c < 0 || !rows[r][c] ? std::string() : *rows[r][c];
  }
  // Row `r`'s key for a message ("" when the keys were not kept).
  const std::string& ref(std::size_t r) const {
    static const std::string none;
    return r < refs.size() ? refs[r] : none;
  }
};

using Snapshot = std::map<std::string, TableRows>;

// The columns the warnings look at, table by table, but for the loans,
// which a count streams: it reads no more than these.
struct TableColumns {
  std::string_view table;
  std::vector<std::string_view> columns;
};
const std::vector<TableColumns>& warning_columns() {
  static const std::vector<TableColumns> columns = {
      {"CMP", {"CODIGO", "CPT_CAPITAL", "CPT_INTERES"}},
      {"BALANCES", {"N_PRESTAMO", "CONCEPTO"}},
      {"SETTINGS", {"NAME", "VALUE"}},
      {"EMPLEADOS", {"CODIGO", "TNM"}},
      {"CPR", {"TNM"}},
  };
  return columns;
}

std::optional<std::string> as_text(const Value& v) {
  switch (v.type) {
    case ValueType::kNull: return std::nullopt;
    case ValueType::kInteger: return decimal_text(v.integer);
    case ValueType::kReal: return decimal_text(v.real);
    case ValueType::kText: return std::string(v.text);
  }
  return std::nullopt;
}

// Reads the tables; with `problems`, checks each value on the way. With
// `only`, reads just those tables and columns, and keeps no row keys.
Snapshot read_tables(Database& db, std::vector<std::string>* problems,
                     const std::vector<TableColumns>* only = nullptr) {
  Snapshot snapshot;
  for (const TableSpec& spec : payroll_tables()) {
    TableRows& t = snapshot[spec.name];
    t.spec = &spec;
    t.slot.assign(spec.columns.size(), -1);
    const TableColumns* wanted = nullptr;
    if (only) {
      for (const auto& w : *only) {
        if (w.table == spec.name) wanted = &w;
      }
      if (!wanted) continue;
    }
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
      if (wanted && std::find(wanted->columns.begin(), wanted->columns.end(), c.name) ==
                        wanted->columns.end()) {
        continue;
      }
      if (std::find(have.begin(), have.end(), c.name) == have.end()) {
        if (problems) problems->push_back("table " + std::string(spec.name) + " has no column " + c.name);
        continue;
      }
      select += (select.empty() ? "" : ", ") + std::string(c.name);
      t.slot[static_cast<std::size_t>(&c - spec.columns.data())] = static_cast<int>(read.size());
      read.push_back(&c);
    }
    if (read.empty()) continue;
    auto rows = db.query("SELECT " + select + " FROM " + spec.name);
    long number = 0;
    while (rows->next()) {
      ++number;
      std::vector<std::optional<std::string>> row(read.size());
      for (std::size_t i = 0; i < read.size(); ++i) row[i] = as_text(rows->value(static_cast<int>(i)));
      if (!only) {
        std::string key;
        for (const char* k : spec.key) {
          const int at = t.column(k);
          const auto& value = at < 0 ? std::nullopt : row[static_cast<std::size_t>(at)];
          key += (key.empty() ? "" : " ") + std::string(k) + "=" + (value ? shown(*value) : "NULL");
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
        t.refs.push_back(std::move(key));
      }
      t.rows.push_back(std::move(row));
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

// A parameter set whose posting concept is blank in its first four
// characters would post rows under no concept: the run refuses it.
void check_posting_concepts(const Snapshot& s, std::vector<std::string>& problems) {
  const TableRows& sets = s.at("CMP");
  for (std::size_t r = 0; r < sets.rows.size(); ++r) {
    for (const char* field : kPostingConcepts) {
      if (auto p = blank_posting_code("CMP", sets.refs[r], field, sets.text(r, field))) {
        problems.push_back(*p);
      }
    }
  }
}

// The warnings about loans, made from the tables they look up (CMP,
// BALANCES, SETTINGS) and applied one loan row at a time, so that a count
// can stream the loans rather than hold them.
class LoanWarnings {
 public:
  explicit LoanWarnings(const Snapshot& s) : sets_(s.at("CMP")) {
    for (std::size_t r = 0; r < sets_.rows.size(); ++r) set_row_.emplace(sets_.text(r, "CODIGO"), r);
    const TableRows& b = s.at("BALANCES");
    for (std::size_t r = 0; r < b.rows.size(); ++r) {
      balances_.insert(balance_key(b.text(r, "N_PRESTAMO"), trim_right(b.text(r, "CONCEPTO"))));
    }
    // The interest method: elapsed days unless "MSP:TpCalcInt" reads "N"
    // (its default).
    const TableRows& settings = s.at("SETTINGS");
    for (std::size_t r = 0; r < settings.rows.size(); ++r) {
      if (settings.text(r, "NAME") == "MSP:TpCalcInt") {
        elapsed_days_ = !equals_upper_trimmed(settings.text(r, "VALUE").substr(0, 4), "N");
      }
    }
  }

  // Appends to `out` the warnings of row `r` of `loans` (rows of MSP).
  void add(const TableRows& loans, std::size_t r, std::vector<std::string>& out) const {
    const auto set = set_row_.find(loans.text(r, "CMP"));
    if (set == set_row_.end()) return;
    const std::string capital(trim_right(sets_.text(set->second, "CPT_CAPITAL")));
    if (!balances_.count(balance_key(loans.text(r, "N_PRESTAMO"), capital))) {
      out.push_back("MSP row " + loans.ref(r) + ": no BALANCES row for the capital concept " +
                    shown(capital) + " of parameter set " + shown(set->first) +
                    " (the loan deducts nothing)");
    }
    const std::string mode(trim_right(loans.text(r, "TP_INTERES")));
    if (elapsed_days_ && (mode == "A" || mode == "V") &&
        !is_blank(sets_.text(set->second, "CPT_INTERES")) && loans.text(r, "F_ULT_INT").empty() &&
        loans.text(r, "F_PRESTAMO").empty()) {
      out.push_back("MSP row " + loans.ref(r) +
                    ": elapsed-days interest, but neither F_ULT_INT nor F_PRESTAMO is set");
    }
  }

 private:
  static std::string balance_key(std::string_view loan, std::string_view code) {
    std::string key(loan);
    key += '\0';
    key += code;
    return key;
  }

  const TableRows& sets_;
  std::map<std::string, std::size_t> set_row_;
  std::unordered_set<std::string> balances_;
  bool elapsed_days_ = false;
};

// Employees whose payroll type has no period are on no payroll.
void add_employee_warnings(const Snapshot& s, std::vector<std::string>& out) {
  const TableRows& employees = s.at("EMPLEADOS");
  const TableRows& periods = s.at("CPR");
  std::set<std::string> types_with_periods;
  for (std::size_t r = 0; r < periods.rows.size(); ++r) types_with_periods.insert(periods.text(r, "TNM"));
  for (std::size_t r = 0; r < employees.rows.size(); ++r) {
    const std::string type = employees.text(r, "TNM");
    if (!types_with_periods.count(type)) {
      out.push_back("EMPLEADOS row " + employees.ref(r) + ": the payroll type " + shown(type) +
                    " has no period in CPR; the employee is on no payroll");
    }
  }
}

std::vector<std::string> warnings_of(const Snapshot& s) {
  std::vector<std::string> warnings;
  const LoanWarnings loan_warnings(s);
  const TableRows& loans = s.at("MSP");
  for (std::size_t r = 0; r < loans.rows.size(); ++r) loan_warnings.add(loans, r, warnings);
  add_employee_warnings(s, warnings);
  return warnings;
}

}  // namespace

CheckReport check_database(Database& db, const std::optional<std::string>& period) {
  CheckReport report;
  const Snapshot s = read_tables(db, &report.problems);
  check_keys_and_references(s, report.problems);
  check_posting_concepts(s, report.problems);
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

long count_payroll_warnings(Database& db) {
  const Snapshot s = read_tables(db, nullptr, &warning_columns());
  std::vector<std::string> warnings;
  add_employee_warnings(s, warnings);
  // The loans stream by, one row at a time.
  const LoanWarnings loan_warnings(s);
  TableRows loan;
  loan.spec = find_table("MSP");
  loan.present = true;
  loan.slot.assign(loan.spec->columns.size(), -1);
  const char* const columns[] = {"N_PRESTAMO", "CMP", "TP_INTERES", "F_ULT_INT", "F_PRESTAMO"};
  std::string select;
  for (int i = 0; i < 5; ++i) {
    loan.slot[static_cast<std::size_t>(find_column(*loan.spec, columns[i]) - loan.spec->columns.data())] = i;
    select += (i ? ", " : "") + std::string(columns[i]);
  }
  loan.rows.assign(1, std::vector<std::optional<std::string>>(5));
  long count = static_cast<long>(warnings.size());
  auto rows = db.query("SELECT " + select + " FROM MSP");
  while (rows->next()) {
    for (int i = 0; i < 5; ++i) loan.rows[0][static_cast<std::size_t>(i)] = as_text(rows->value(i));
    warnings.clear();
    loan_warnings.add(loan, 0, warnings);
    count += static_cast<long>(warnings.size());
  }
  return count;
}

}  // namespace tervok::runner
