// The payroll database's tables described as data: for every table its
// columns with type, width, unit, meaning, whether a value is required, and
// one worked example row; its key and the columns that refer to other
// tables. Import, check, `init --schema` and the README's schema section are
// all made from these descriptions, so that they cannot disagree.
//
// Widths are those of the host's record fields (host/records.h) where a
// column fills one; a width of 0 means no limit of the record's.
//
// Thread-safety: the descriptions are constant; the functions are pure.
#ifndef TERVOK_RUNNER_STORE_TABLE_SCHEMA_H_
#define TERVOK_RUNNER_STORE_TABLE_SCHEMA_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/db/database.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {

enum class ColumnType { kText, kReal, kInteger, kDate };

// A rule about a column's value beyond its type, applied once the value has
// passed its type's: returns why the value is refused, or nullopt.
using ValueRule = std::optional<std::string> (*)(const Value& v);

struct ColumnLayout {
  const char* name;
  ColumnType type;
  std::size_t width;     // most characters of a text; 0: no limit
  const char* unit;      // "", "days", "% a year", ...
  const char* meaning;
  bool required;         // an empty value is refused
  const char* example;   // the worked row's value ("" for none)
  ValueRule rule = nullptr;  // more than the type asks of a value; null: nothing
};

// A column that must name a row of another table (by that table's first
// key column). An empty value names nothing and passes.
struct Reference {
  const char* column;
  const char* table;
  // The two codes compare without their trailing blanks, as the run
  // compares them; otherwise byte for byte.
  bool blanks_ignored = false;
  // Only while the other table holds rows (employees: none listed means
  // every loan is on every payroll).
  bool once_listed = false;
};

struct TableLayout {
  const char* name;
  const char* meaning;
  std::span<const ColumnLayout> columns;
  std::span<const char* const> key;  // the columns that identify a row; empty: none
  std::span<const Reference> references;
  // A table a payroll may leave out: check and import do not ask for it,
  // and only the commands that read it refuse a database without it.
  bool optional = false;
};

// Every table of the payroll, in the order they can be loaded (a table
// after those it refers to).
std::span<const TableLayout> payroll_tables();

// The table named `name` (any letter case), or null.
const TableLayout* find_table(std::string_view name);

// The column named `name` (any letter case) of `table`, or null.
const ColumnLayout* find_column(const TableLayout& table, std::string_view name);

// The type as SQL names it in the documentation: TEXT, REAL, INTEGER, DATE.
const char* type_name(ColumnType type);

// Checks value `v` of column `c` with the run's own rules (dates, amounts,
// counts, widths, UTF-8, the column's rule) and, when `c` is required, that
// it is not empty.
// Returns the problem's message naming `row` and the field, or nullopt.
std::optional<std::string> value_problem(const ColumnLayout& c, const Value& v, const RowRef& row);

// Returns the first byte offset in `text` that is not part of well-formed
// UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), or
// nullopt when the whole text is UTF-8.
std::optional<std::size_t> invalid_utf8_at(std::string_view text);

// The columns of CMP that name the concepts a loan posts under.
inline constexpr const char* kPostingConcepts[] = {"CPT_CAPITAL", "CPT_INTERES", "CPT_CARGO"};

// Returns whether `column` of CMP is one of kPostingConcepts.
bool is_posting_concept(std::string_view column);

// Returns the message for a posting concept `code` of `table`/`key`/`field`
// whose first four characters (what a posting keeps) are blank though the
// code is not, or nullopt: such a code would post a row under no concept.
// The run refuses such a parameter set, and check reports it as a problem.
std::optional<std::string> blank_posting_code(std::string_view table, std::string_view key,
                                              std::string_view field, std::string_view code);

// The markers around the README's section made from schema_markdown().
inline constexpr const char* kSchemaBegin = "<!-- tables: made by build/bin/schema_doc README.md -->";
inline constexpr const char* kSchemaEnd = "<!-- end of tables -->";

// The tables as Markdown: one section a table, a column table (column,
// type, width, unit, required, meaning) and its worked row.
std::string schema_markdown();

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_STORE_TABLE_SCHEMA_H_
