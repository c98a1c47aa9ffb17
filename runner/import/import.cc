#include "runner/import/import.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "common/text.h"
#include "runner/store/change_log.h"
#include "runner/store/payroll_checks.h"
#include "runner/store/payroll_data.h"
#include "runner/store/references.h"
#include "runner/store/row_rules.h"
#include "runner/store/table_schema.h"

namespace tervok::runner {

namespace {

// Thrown where the import finds its interruption flag set.
struct Stopped {
  int signal;
};

// Throws Stopped when `flag` is set.
void stop_if(const std::atomic<int>* flag) {
  if (flag && *flag) throw Stopped{*flag};
}

// Collects the problems: every one counted, the first kMaxListed kept.
class Problems {
 public:
  explicit Problems(ImportResult* result) : result_(result) {}
  void add(std::string message) {
    // The count rises even when the message is dropped. The comparison uses the old value, so the
    // 100th problem (old count 99) is kept and the 101st is only counted.
    if (result_->problem_count++ < kMaxListed) result_->problems.push_back(std::move(message));
  }
  bool any() const { return result_->problem_count > 0; }
  long count() const { return result_->problem_count; }

 private:
  ImportResult* result_;
};

// Finds the table's position by comparing addresses, so find_table() must point into the same
// storage that payroll_tables() views. An unknown name gets the position after the last table and
// so sorts to the end, where import_tables reports it.
int table_order(std::string_view table) {
  const auto tables = payroll_tables();
  for (std::size_t i = 0; i < tables.size(); ++i) {
    if (find_table(table) == &tables[i]) return static_cast<int>(i);
  }
  return static_cast<int>(tables.size());
}

std::string column_names(const TableLayout& t) {
  std::string names;
  for (const auto& c : t.columns) names += (names.empty() ? "" : ", ") + std::string(c.name);
  return names;
}

std::optional<std::string> type_problem(const ColumnLayout& c, const std::string& text, const Value& v,
                                        Param* param);

// Why the non-empty `text` cannot be a value of column `c`, or none when
// it can; `*param` is set to the value to bind. The run's own conversions and
// the column's rule decide; the message says how to write the value
// instead.
std::optional<std::string> cell_problem(const ColumnLayout& c, const std::string& text, Param* param) {
  Value v;
  v.type = ValueType::kText;
  v.text = text;
  if (const auto at = invalid_utf8_at(text)) {
    return "not UTF-8 from its byte " + std::to_string(*at + 1) +
           " on (give --encoding latin1 or windows-1252 for files in those encodings)";
  }
  if (auto why = type_problem(c, text, v, param)) return why;
  if (c.rule) return c.rule(v);
  return std::nullopt;
}

// Why the non-empty `text` (`v`) is not of column `c`'s type, or none.
std::optional<std::string> type_problem(const ColumnLayout& c, const std::string& text, const Value& v,
                                        Param* param) {
  const RowRef any{"", ""};
  try {
    switch (c.type) {
      case ColumnType::kText: {
        const std::size_t limit = c.width ? c.width : 10000;
        if (text.find('\0') != std::string::npos) return "a text may not hold a NUL byte";
        if (text.size() > limit) {
          return "longer than the " + std::to_string(limit) +
                 " bytes the field holds (a letter such as \u00f1 takes 2 in UTF-8)";
        }
        *param = Param(text);
        return std::nullopt;
      }
      case ColumnType::kReal: {
        *param = Param(real_from_value(v, any, c.name));
        return std::nullopt;
      }
      case ColumnType::kInteger: {
        *param = Param(std::to_string(long_from_value(v, any, c.name)));
        return std::nullopt;
      }
      case ColumnType::kDate: {
        date_from_value(v, any, c.name);
        *param = Param(text);
        return std::nullopt;
      }
    }
  } catch (const DataError&) {
  }
  switch (c.type) {
    case ColumnType::kReal:
      if (text.find(',') != std::string::npos) {
        return "not an amount: write it with '.' as the decimal point and no thousands "
               "separator (1050.00, not 1,050.00 or 1050,00)";
      }
      return "not an amount (a number such as 1050.00 or -3.5)";
    case ColumnType::kInteger:
      return "not a whole number (such as 15)";
    case ColumnType::kDate:
      if (text.size() == 10 && text[4] == '-' && text[7] == '-') return "no such date";
      return "not a date written YYYY-MM-DD (2026-02-15 for 15 February 2026)";
    case ColumnType::kText: break;
  }
  return "not a value of this column";
}

// A code as reference `ref` compares it.
std::string reference_code(const Reference& ref, std::string_view code) {
  return std::string(ref.blanks_ignored ? trim_right(code) : code);
}

// The first key column's values of `table` in the database, as `ref`
// compares them.
std::set<std::string> database_keys(Database& db, const TableLayout& table, const Reference& ref) {
  std::set<std::string> keys;
  if (table.key.empty() || !db.table_exists(table.name)) return keys;
  auto rows = db.query(std::string("SELECT ") + table.key[0] + " FROM " + table.name);
  while (rows->next()) {
    const Value v = rows->value(0);
    if (v.type == ValueType::kText) keys.emplace(reference_code(ref, v.text));
  }
  return keys;
}

// What the tables imported so far in this transaction hold, for the
// references of the tables after them.
struct Imported {
  std::map<std::string, std::set<std::string>> keys;  // table -> first key column's values
  // Rows these tables held before no longer count as targets of a reference.
  std::set<std::string> replaced;                      // tables emptied first
};

// The table's column for each of the header's names, in the header's
// order (null for a name that is none); every name that is no column, a
// column named twice or missing from the database's table, and every
// required column missing, added to `problems`.
std::vector<const ColumnLayout*> header_columns(Database& db, const TableLayout& table,
                                                const std::string& file, const CsvFile& csv,
                                                Problems& problems) {
  const std::vector<std::string> have = db.table_columns(table.name);
  std::vector<const ColumnLayout*> columns;
  for (const auto& name : csv.header) {
    // No column's name has blanks: those around a name ("NAME, VALUE") go.
    const std::size_t first = name.find_first_not_of(" \t");
    const ColumnLayout* c =
        find_column(table, first == std::string::npos
                               ? std::string_view()
                               : std::string_view(name).substr(first, name.find_last_not_of(" \t") - first + 1));
    const std::string where = file + " line " + std::to_string(csv.header_line) + ": ";
    if (!c) {
      problems.add(where + "the column " + shown(name) + " is not a column of table " + table.name +
                   " (" + column_names(table) + ")");
    } else if (std::find(columns.begin(), columns.end(), c) != columns.end()) {
      problems.add(where + "the column " + c->name + " is named twice");
    } else if (std::find(have.begin(), have.end(), c->name) == have.end()) {
      problems.add(where + "the database's table " + table.name + " has no column " + c->name);
    }
    columns.push_back(c);
  }
  for (const auto& c : table.columns) {
    if (c.required && std::find(columns.begin(), columns.end(), &c) == columns.end()) {
      problems.add(file + " line " + std::to_string(csv.header_line) + ": the required column " +
                   c.name + " of table " + table.name + " is missing");
    }
  }
  return columns;
}

// Without --replace or --append a table that holds rows is refused: true
// when it is (the problem added), false when the import may go on.
bool refuse_held_rows(Database& db, const TableLayout& table, const std::string& file,
                      const ImportOptions& options, Problems& problems) {
  if (options.existing != ExistingRows::kRefuse) return false;
  auto rows = db.query(std::string("SELECT count(*) FROM ") + table.name);
  if (rows->next() && rows->value(0).integer > 0) {
    problems.add(file + ": table " + table.name + " holds " + std::to_string(rows->value(0).integer) +
                 " rows already; give --replace to replace them or --append to add to them");
    return true;
  }
  return false;
}

// The keys a column that refers to another table may name.
struct Allowed {
  std::size_t column;  // in the header's order
  const Reference* reference;
  std::set<std::string> keys;
};

// The keys each of the file's referring columns may name: those imported
// in this transaction, and those the database holds unless the table is
// being replaced.
std::vector<Allowed> allowed_references(Database& db, const TableLayout& table,
                                        const std::vector<const ColumnLayout*>& columns,
                                        Imported& imported) {
  std::vector<Allowed> references;
  for (const auto& r : table.references) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (std::string_view(columns[i]->name) != r.column) continue;
      std::set<std::string> keys;
      for (const std::string& k : imported.keys[r.table]) keys.insert(reference_code(r, k));
      if (!imported.replaced.count(r.table)) keys.merge(database_keys(db, *find_table(r.table), r));
      // Employees are looked up only once there are any.
      if (r.once_listed && keys.empty()) continue;
      references.push_back({i, &r, std::move(keys)});
    }
  }
  return references;
}

// Where the table's key columns are among the header's.
std::vector<std::size_t> key_columns_of(const TableLayout& table,
                                        const std::vector<const ColumnLayout*>& columns) {
  std::vector<std::size_t> key_columns;
  for (const char* k : table.key) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (std::string_view(columns[i]->name) == k) key_columns.push_back(i);
    }
  }
  return key_columns;
}

// The keys the table holds, each mapped to line 0, which appended rows may
// not repeat.
std::map<std::string, long> held_keys(Database& db, const TableLayout& table,
                                      const std::vector<const ColumnLayout*>& columns,
                                      const std::vector<std::size_t>& key_columns) {
  std::map<std::string, long> key_lines;
  std::string select;
  for (std::size_t i : key_columns) select += (select.empty() ? "" : ", ") + std::string(columns[i]->name);
  auto held = db.query("SELECT " + select + " FROM " + table.name);
  while (held->next()) {
    std::string key;
    for (std::size_t k = 0; k < key_columns.size(); ++k) {
      const Value v = held->value(static_cast<int>(k));
      if (v.type == ValueType::kText) key += v.text;
      key += '\0';
    }
    key_lines.emplace(std::move(key), 0);
  }
  return key_lines;
}

// The statement's values of one row's cells, into `params`; every cell
// that is missing or no value of its column, and a row that breaks a rule
// of its table, added to `problems`. Returns whether the row is good.
bool row_params(const TableLayout& table, const std::vector<const ColumnLayout*>& columns,
                const CsvRow& row, const std::string& where, Problems& problems,
                std::vector<Param>* params) {
  params->reserve(columns.size());
  bool row_ok = true;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ColumnLayout& c = *columns[i];
    const std::string& cell = row.cells[i];
    if (cell.empty()) {
      if (c.required) {
        problems.add(where + ", column " + c.name + ": a value is required");
        row_ok = false;
      }
      params->push_back(Param::null());
      continue;
    }
    Param p = Param::null();
    if (const auto why = cell_problem(c, cell, &p)) {
      problems.add(where + ", column " + c.name + ": " + shown(cell) + " is " + *why);
      row_ok = false;
    } else if (std::string_view(table.name) == "CMP" && is_posting_concept(c.name) &&
               blank_posting_code(table.name, "", c.name, cell)) {
      // The run refuses such a parameter set: it would post under no concept.
      problems.add(where + ", column " + c.name + ": " + shown(cell) +
                   " is blank in its first four characters, which are what a posting keeps");
      row_ok = false;
    }
    params->push_back(std::move(p));
  }
  if (row_ok) {
    const auto value_of = [&](std::string_view column) {
      Value v;
      for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i]->name == column && !row.cells[i].empty()) {
          v.type = ValueType::kText;
          v.text = row.cells[i];
        }
      }
      return v;
    };
    if (auto p = row_problem(table.name, value_of)) {
      problems.add(where + ", column " + p->field + ": " + p->why);
      row_ok = false;
    }
  }
  return row_ok;
}

// Whether each of the row's referring cells names a key its reference
// allows; those that do not added to `problems`.
bool references_found(const std::vector<Allowed>& references,
                      const std::vector<const ColumnLayout*>& columns, const CsvRow& row,
                      const std::string& where, Problems& problems) {
  bool found = true;
  for (const auto& [i, reference, keys] : references) {
    const std::string& cell = row.cells[i];
    if (!cell.empty() && !keys.count(reference_code(*reference, cell))) {
      const TableLayout& to = *find_table(reference->table);
      problems.add(where + ", column " + columns[i]->name + ": " + shown(cell) + " is not in table " +
                   to.name + " (no row " + to.key[0] + "=" + shown(cell) + ")");
      found = false;
    }
  }
  return found;
}

// Whether the row's key is new, among the file's earlier rows and the
// keys in `key_lines` (which it joins); a repeated one added to
// `problems`. A one-column key joins `keys_here` too, for the tables that
// refer to this one.
bool key_is_new(const TableLayout& table, const std::vector<const ColumnLayout*>& columns,
                const std::vector<std::size_t>& key_columns, const CsvRow& row,
                const std::string& where, std::map<std::string, long>& key_lines,
                std::set<std::string>& keys_here, Problems& problems) {
  std::string key, shown_key;
  for (std::size_t i : key_columns) {
    key += row.cells[i];
    key += '\0';
    shown_key += (shown_key.empty() ? "" : " ") + std::string(columns[i]->name) + "=" + shown(row.cells[i]);
  }
  const auto [it, fresh] = key_lines.emplace(key, row.line);
  if (!fresh) {
    problems.add(where + ": the key " + shown_key +
                 (it->second ? " repeats line " + std::to_string(it->second)
                             : " is in table " + std::string(table.name) + " already"));
  }
  if (key_columns.size() == 1) keys_here.insert(row.cells[key_columns[0]]);
  return fresh;
}

// The statement's values of each good row of the file; every problem of
// every row added to `problems`.
std::vector<std::vector<Param>> checked_rows(Database& db, const TableLayout& table,
                                             const std::string& file, const CsvFile& csv,
                                             const std::vector<const ColumnLayout*>& columns,
                                             const ImportOptions& options, Imported& imported,
                                             Problems& problems) {
  const std::vector<Allowed> references = allowed_references(db, table, columns, imported);
  const std::vector<std::size_t> key_columns = key_columns_of(table, columns);
  std::map<std::string, long> key_lines;
  // Appended rows may not repeat a key the table holds.
  if (options.existing == ExistingRows::kAppend && !key_columns.empty()) {
    key_lines = held_keys(db, table, columns, key_columns);
  }
  std::vector<std::vector<Param>> rows;
  rows.reserve(csv.rows.size());
  auto& keys_here = imported.keys[table.name];
  for (const CsvRow& row : csv.rows) {
    if (row.line % 4096 == 0) stop_if(options.interrupted);
    const std::string where = file + " line " + std::to_string(row.line);
    if (row.cells.size() != columns.size()) {
      problems.add(where + ": " + std::to_string(row.cells.size()) + " fields, but the header names " +
                   std::to_string(columns.size()) + " columns");
      continue;
    }
    std::vector<Param> params;
    bool row_ok = row_params(table, columns, row, where, problems, &params);
    row_ok = references_found(references, columns, row, where, problems) && row_ok;
    if (!key_columns.empty()) {
      row_ok = key_is_new(table, columns, key_columns, row, where, key_lines, keys_here, problems) &&
               row_ok;
    }
    if (row_ok) rows.push_back(std::move(params));
  }
  return rows;
}

// Stores the checked rows in the table (emptied first with --replace),
// each row's failure named by its file and line, with progress.
void insert_rows(Database& db, const TableLayout& table, const std::string& file,
                 const CsvFile& csv, const std::vector<const ColumnLayout*>& columns,
                 const std::vector<std::vector<Param>>& rows, const ImportOptions& options) {
  if (options.existing == ExistingRows::kReplace) {
    db.execute(std::string("DELETE FROM ") + table.name);
  }
  std::string sql = std::string("INSERT INTO ") + table.name + " (";
  std::string values;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    sql += (i ? ", " : "") + std::string(columns[i]->name);
    values += (i ? ", $" : "$") + std::to_string(i + 1);
  }
  sql += ") VALUES (" + values + ")";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r % 1024 == 0) stop_if(options.interrupted);
    try {
      db.execute(sql, rows[r]);
    } catch (const DatabaseError& e) {
      throw DatabaseError(file + " line " + std::to_string(csv.rows[r].line) +
                              ": the row cannot be stored in table " + table.name,
                          e.backend_message().empty() ? e.what() : e.backend_message());
    }
    const long written = static_cast<long>(r) + 1;
    if (options.progress && (written % kProgressRows == 0 || r + 1 == rows.size())) {
      options.progress(table.name, written, static_cast<long>(rows.size()));
    }
  }
}

// Loads one file into its table within the import's transaction: reads
// it, checks its header and every row, and stores the rows only when the
// whole import has no problem so far; `*loaded` is the rows stored.
void import_one(Database& db, const ImportSource& source, const TableLayout& table,
                const ImportOptions& options, Imported& imported, Problems& problems,
                long* loaded) {
  const std::string& file = source.path;
  if (!db.table_exists(table.name)) {
    problems.add(file + ": the database has no table " + table.name +
                 " (tervok init DB creates the tables)");
    return;
  }
  const CsvFile csv = read_csv_file(file, options.encoding, options.interrupted);
  stop_if(options.interrupted);
  if (csv.error) {
    problems.add(file + " " + *csv.error);
    return;
  }
  if (csv.header.empty()) {
    problems.add(file + ": the file is empty; its first line must name the columns (" +
                 column_names(table) + ")");
    return;
  }
  const long before = problems.count();
  const std::vector<const ColumnLayout*> columns = header_columns(db, table, file, csv, problems);
  if (problems.count() > before) return;
  if (refuse_held_rows(db, table, file, options, problems)) return;
  const std::vector<std::vector<Param>> rows =
      checked_rows(db, table, file, csv, columns, options, imported, problems);
  if (options.existing == ExistingRows::kReplace) imported.replaced.insert(table.name);
  if (problems.any()) return;
  insert_rows(db, table, file, csv, columns, rows, options);
  *loaded = static_cast<long>(rows.size());
}

// Writes the import's row of the change log: the tables loaded and their
// rows, inside the import's transaction.
void log_import(Database& db, const std::vector<ImportSource>& sources,
                const std::vector<long>& loaded) {
  std::string what;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const TableLayout* table = find_table(sources[i].table);
    what += (what.empty() ? "" : ", ") + std::string(table ? table->name : sources[i].table.c_str()) +
            " " + std::to_string(loaded[i]) + (loaded[i] == 1 ? " row" : " rows");
  }
  LoggedAction action;
  action.command = "import";
  action.reason = "loaded " + what;
  write_logged_action(db, action);
}

// Checks, before the commit, the keys of the tables written and the
// references of those and of the tables that refer to them, over what the
// database now holds: a row from a file was checked against the files and
// the database already, so what is found here is a key the run would read
// twice (equal but for trailing blanks), or a row the database held that
// the import leaves pointing nowhere (its employee or loan replaced,
// employees listed for the first time). Such a problem is the import's:
// nothing is loaded.
void written_references_problems(Database& db, const std::set<const TableLayout*>& written,
                                 Problems& problems) {
  std::vector<std::string_view> tables;
  for (const TableLayout& t : payroll_tables()) {
    bool touched = written.count(&t) > 0;
    for (const Reference& r : t.references) touched |= written.count(find_table(r.table)) > 0;
    if (touched) tables.push_back(t.name);
  }
  if (tables.empty()) return;
  std::vector<std::string_view> written_tables;
  for (const TableLayout* t : written) written_tables.push_back(t->name);
  const auto add = [&](std::string message) { problems.add("the database's " + message + " (after this import)"); };
  // Keys the run reads less their trailing blanks, and keys of tables
  // without a unique index, can repeat past the files' own check.
  unique_key_problems(db, static_cast<std::size_t>(kMaxListed), written_tables, add);
  reference_problems(db, static_cast<std::size_t>(kMaxListed), tables, add);
}

}  // namespace

std::vector<ImportSource> folder_sources(const std::string& dir) {
  std::vector<ImportSource> sources;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) throw DataError("the folder " + dir + " cannot be read: " + ec.message());
  for (const auto& entry : it) {
    const auto path = entry.path();
    const std::string ext = ascii_lower(path.extension().string());
    if (ext != ".csv" || !entry.is_regular_file()) continue;
    const std::string stem = path.stem().string();
    if (!find_table(stem)) {
      throw DataError(path.string() + " names no table of the payroll (a folder holds TABLE.csv files)");
    }
    sources.push_back({stem, path.string()});
  }
  if (sources.empty()) throw DataError("the folder " + dir + " holds no TABLE.csv file");
  std::sort(sources.begin(), sources.end(), [](const ImportSource& a, const ImportSource& b) {
    return table_order(a.table) < table_order(b.table);
  });
  return sources;
}

ImportResult import_tables(Database& db, const std::vector<ImportSource>& given,
                           const ImportOptions& options) {
  ImportResult result;
  Problems problems(&result);
  // Tables load after those they refer to, whatever order they were given in.
  std::vector<ImportSource> sources = given;
  std::stable_sort(sources.begin(), sources.end(), [](const ImportSource& a, const ImportSource& b) {
    return table_order(a.table) < table_order(b.table);
  });
  std::vector<long> loaded(sources.size(), 0);
  Imported imported;
  // A write transaction from the start: another writer is waited for (up
  // to the busy timeout) before anything is read, rather than found only at
  // the first insert, when a read snapshot can no longer wait for it.
  db.execute(db.begin_write());
  try {
    std::set<const TableLayout*> seen;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      const TableLayout* table = find_table(sources[i].table);
      if (!table) {
        problems.add(sources[i].path + ": " + shown(sources[i].table) + " is no table of the payroll");
        continue;
      }
      if (!seen.insert(table).second) {
        problems.add(sources[i].path + ": table " + table->name + " is given twice");
        continue;
      }
      import_one(db, sources[i], *table, options, imported, problems, &loaded[i]);
    }
    if (!problems.any()) written_references_problems(db, seen, problems);
    if (!problems.any()) log_import(db, sources, loaded);
    // The last moment a signal undoes the import.
    stop_if(options.interrupted);
    db.execute(problems.any() ? "ROLLBACK" : "COMMIT");
  } catch (const Stopped& stopped) {
    db.execute("ROLLBACK");
    ImportResult undone;
    undone.interrupted = stopped.signal;
    return undone;
  } catch (...) {
    try {
      db.execute("ROLLBACK");
    } catch (const DatabaseError&) {
    }
    throw;
  }
  if (!problems.any()) {
    // Reported in the order given.
    for (const auto& g : given) {
      for (std::size_t i = 0; i < sources.size(); ++i) {
        if (sources[i].path == g.path && sources[i].table == g.table) result.rows_loaded.push_back(loaded[i]);
      }
    }
  }
  return result;
}

}  // namespace tervok::runner
