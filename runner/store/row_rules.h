// The rules about a payroll row as a whole, beyond each value's own
// (table_schema.h): a period's end not before its start, the value of a
// setting the runner reads itself. Each rule is written here once and
// applied by `check` (a problem), `import` (the file refused) and the run
// (DataError, exit status 2), so that the three cannot judge a row apart.
//
// Thread-safety: pure functions.
#ifndef TERVOK_RUNNER_STORE_ROW_RULES_H_
#define TERVOK_RUNNER_STORE_ROW_RULES_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runner/db/database.h"

namespace tervok::runner {

// The setting that holds the number of decimals of a payroll item.
inline constexpr const char* kDecimalsSetting = "TERVOK:Decimales";
// decimals_from_text()'s answer for "real": amounts kept as posted.
inline constexpr int kRealDecimals = -1;

// Reads a value of "TERVOK:Decimales": a whole number 0..9, or "real"
// (kRealDecimals), blanks around either ignored; nullopt for anything else.
std::optional<int> decimals_from_text(std::string_view value);

// Why `value` cannot be "TERVOK:Decimales" (the message's part after the
// field).
std::string bad_decimals_message(std::string_view value);

// A rule broken: the field it names and why.
struct FieldProblem {
  std::string field;
  std::string why;
};

// One row's value of a column, by the column's name; NULL for a column not
// read.
using ColumnValue = std::function<Value(std::string_view column)>;

// Applies the row rules of table `table` (any other table has none) to the
// row `value` gives. Values that break their own column's rules (a date
// that is none, a blank required one) pass here: value_problem() names
// them. Returns the first rule broken, or nullopt.
std::optional<FieldProblem> row_problem(std::string_view table, const ColumnValue& value);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_STORE_ROW_RULES_H_
