// Checking a payroll database whole: every problem that would stop a run,
// all at once, and the warnings a payroll clerk must see though a run goes
// on.
//
// Problems use the run's own rules (runner/store/payroll_data.h): types,
// widths, dates, UTF-8 texts, required values, keys and repeated keys, the
// references between tables, and employees against payroll types. Each
// message names the table, the row's key and the field.
//
// The warning rules are separate from the problems': the run counts them
// for its summary (count_payroll_warnings), reading only what they look at
// and streaming the loans and balances rather than holding them.
//
// Thread-safety: one call uses its Database from one thread.
#ifndef TERVOK_RUNNER_CHECK_CHECK_H_
#define TERVOK_RUNNER_CHECK_CHECK_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/db/database.h"

namespace tervok::runner {

struct CheckReport {
  std::vector<std::string> problems;  // bad data: a run refuses the database
  std::vector<std::string> warnings;  // a run goes on, but a clerk must look
};

// Checks every table of `db` and, when `period` is set, that the period
// and its payroll type are usable. Throws DatabaseError when the database
// itself fails.
CheckReport check_database(Database& db, const std::optional<std::string>& period);

// The warnings alone. Throws DatabaseError.
std::vector<std::string> payroll_warnings(Database& db);

// How many warnings payroll_warnings() gives, for the run's summary, read
// without the tables the warnings do not look at. Throws DatabaseError.
long count_payroll_warnings(Database& db);

// The same count in parts of about `part_loans` loans, by ranges of loan
// numbers in the database's own order, that any connection to the database
// may count on any thread: the memory a part takes is that of its loans'
// balance keys, whatever the number of loans. A database whose MSP and
// BALANCES lack their keys (unique indexes that make a range cheap to
// read) has one part, read whole. The total is other_warnings() plus every
// part's count.
//
// A part reads its balances' keys and its loans through the two keys,
// the columns of the second loan rule only when that
// rule can apply (elapsed-days interest and a parameter set with interest),
// and finds each loan's balance by walking the balances beside the loans
// while both come in byte order, through a hash table of the part's keys
// once either does not.
//
// Thread-safety: after construction only read; count_part() may run on
// several threads at once, each with its own Database.
class WarningCount {
 public:
  static constexpr std::size_t kPartLoans = 4096;

  // Reads the small tables the warnings look up and the parts' bounds from
  // `db`. Throws DatabaseError.
  // REQUIRES: part_loans > 0.
  explicit WarningCount(Database& db, std::size_t part_loans = kPartLoans);
  ~WarningCount();
  WarningCount(const WarningCount&) = delete;
  WarningCount& operator=(const WarningCount&) = delete;

  std::size_t parts() const { return bounds_.size() + 1; }
  // The warnings that are about no single loan (the employees').
  long other_warnings() const { return other_warnings_; }
  // The loan warnings of part `part` (below parts()), read from `db`.
  // Throws DatabaseError.
  long count_part(Database& db, std::size_t part) const;

 private:
  struct Tables;
  std::unique_ptr<Tables> tables_;
  // The loan numbers where parts begin, ascending in the key's order, each
  // bound as the value it is so that it compares as the column's values do.
  std::vector<Param> bounds_;
  long other_warnings_ = 0;
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_CHECK_CHECK_H_
