// Loading the payroll's tables from CSV files, all or nothing.
//
// Every file is read and every cell checked before anything is written:
// the header names the columns (any letter case, any order; a column the
// table does not have, a repeated one or a missing required one is refused
// by name); an empty cell is NULL; dates are YYYY-MM-DD, amounts use '.' as
// the decimal point, counts are whole numbers, texts are UTF-8 within their
// field's width; the column's and the row's rules (runner/store/
// table_schema.h, row_rules.h) hold; keys are not repeated and references
// name existing rows (of the database, or of the files imported along).
// All tables are written in one transaction, with $n parameters only; the
// database's keys and references are then checked again, as check and the
// run judge them (payroll_checks.h, references.h), and it commits only
// when no file and no such check found any problem.
//
// A file is read in blocks (csv_file.h: a line longer than 1 MiB stops it),
// its rows kept in memory before they are checked: the caller's files, the
// result and the Database stay the caller's.
//
// Thread-safety: one call uses its Database from one thread.
#ifndef TERVOK_RUNNER_IMPORT_IMPORT_H_
#define TERVOK_RUNNER_IMPORT_IMPORT_H_

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/db/database.h"
#include "runner/import/csv_file.h"
#include "runner/store/payroll_data.h"  // DataError

namespace tervok::runner {

// What to do with the rows a table holds already.
enum class ExistingRows {
  kRefuse,   // a table that holds rows is a problem
  kReplace,  // delete them first
  kAppend,   // keep them
};

struct ImportSource {
  std::string table;  // any letter case
  std::string path;
};

struct ImportOptions {
  ExistingRows existing = ExistingRows::kRefuse;
  Encoding encoding = Encoding::kUtf8;
  // Called while a table's rows are written, every kProgressRows rows and
  // after the last, with the table, the rows written and the file's rows;
  // empty for none.
  std::function<void(std::string_view table, long written, long total)> progress;
  // A non-zero value (a signal's number, set from a signal handler) stops
  // the import wherever it is, everything rolled back; null: never.
  const std::atomic<int>* interrupted = nullptr;
};

inline constexpr long kProgressRows = 10000;

struct ImportResult {
  // The problems' messages, at most kMaxListed of them, in file order.
  std::vector<std::string> problems;
  long problem_count = 0;  // all of them
  // The rows written, per source (empty when nothing was written).
  std::vector<long> rows_loaded;
  // The value of options.interrupted that stopped the import before its
  // commit (nothing written), or 0.
  int interrupted = 0;
};

inline constexpr long kMaxListed = 100;

// Returns the sources of folder `dir`: one TABLE.csv (any letter case) a
// table, in loading order. Throws DataError (naming the file) for a CSV
// file that is no table, or a folder that cannot be read or holds none.
std::vector<ImportSource> folder_sources(const std::string& dir);

// Imports `sources` into `db` in one transaction.
// REQUIRES: no transaction is open on `db`. Throws DatabaseError when
// the database fails (everything rolled back); problems in the files come
// back in the result, with nothing written.
ImportResult import_tables(Database& db, const std::vector<ImportSource>& sources,
                           const ImportOptions& options);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_IMPORT_IMPORT_H_
