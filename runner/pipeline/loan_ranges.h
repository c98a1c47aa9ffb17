// The loans of a run on several threads, split into ranges in run order
// that the workers read themselves, each on its own connection, so that no
// single reader paces the run; the writer prints range after range.
//
// Two ways to split them:
// - by employee, where the run-order index MSP_RUN_ORDER lets a range of
//   employee codes be read in order without sorting the table
//   (employee_ranges);
// - by the rows' addresses, where the database gives each row one
//   (Database::row_address(): SQLite's rowid) and the index is missing: one
//   pass reads only each loan's address and keys (in slices, on several
//   connections at once), puts the addresses in run order, and a range is
//   a run of those addresses, its loans then read by their addresses, 64 a
//   statement in the order of the addresses, and put back in run order
//   (address_ranges). The addresses are kept in 8 bytes a loan; while they
//   are sorted, their keys take about 24 bytes a loan beyond the keys' own
//   bytes (run_order_sort.h).
//
// Ownership and threads: a LoanRanges is made on one thread (on the run's
// reader connection) and then only read; read() may be called from many
// threads at once, each with its own connection. An EmployeeRangeScan is
// the one exception: its bounds grow on the scanning thread while other
// threads read the ranges already bounded (its own lock guards them).
#ifndef TERVOK_RUNNER_PIPELINE_LOAN_RANGES_H_
#define TERVOK_RUNNER_PIPELINE_LOAN_RANGES_H_

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <memory>
#include <vector>

#include "runner/db/database.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {

class LoanRanges {
 public:
  virtual ~LoanRanges() = default;

  // The number of ranges: at least one (empty when MSP is).
  virtual std::size_t count() const = 0;

  // Appends the loans of range `range` (below count()) to `loans` in run
  // order, read on `db` and each checked as loan_from_row() checks it.
  // REQUIRES: `db` is another connection to the database the ranges were
  // made on, used by this thread only.
  // Throws DataError at the first loan in run order that cannot be read or
  // checked (or that is no longer where the ranges found it), `loans` then
  // holding the loans before it; DatabaseError where the database fails,
  // `loans` then holding those of the ranges before this one.
  virtual void read(Database& db, std::size_t range, const Payroll& payroll,
                    std::vector<Loan>& loans) const = 0;
};

// Ranges of employees of about `range_loans` loans each (an employee's
// loans all in one range), bounded by the employee code of every
// range_loans-th loan along the run-order index. Range 0 holds the codes
// below the first bound, range i those from bound i-1 to below bound i, the
// last those from the last bound on.
//
// The bounds are found by scan(), on one thread, while other threads may
// already read the ranges it has bounded: a range's bounds never change
// once found, so a run can start its first ranges at once rather than
// after the whole index was read.
class EmployeeRangeScan final : public LoanRanges {
 public:
  // REQUIRES: range_loans > 0.
  explicit EmployeeRangeScan(std::size_t range_loans) : range_loans_(range_loans) {}

  // Reads the bounds on `reader` through the run-order index. Each time a
  // bound is found, the ranges before it are bounded: calls bounded(n) with
  // n, the number of ranges now bounded (1, 2, 3, ...), and goes on while it
  // returns true. Returns the number of ranges once the index was read to
  // its end (every range then bounded), none when bounded() ended the scan.
  // REQUIRES: MSP has MSP_RUN_ORDER; `reader` is used by this thread only
  // during the call; called once. Throws DatabaseError, the ranges bounded
  // before it still readable.
  std::optional<std::size_t> scan(Database& reader,
                                  const std::function<bool(std::size_t)>& bounded);

  // REQUIRES: scan() returned a count.
  std::size_t count() const override;

  // REQUIRES: range `range` was bounded (scan() said so, or returned a
  // count above it).
  void read(Database& db, std::size_t range, const Payroll& payroll,
            std::vector<Loan>& loans) const override;

 private:
  const std::size_t range_loans_;
  mutable std::mutex m_;
  std::vector<std::string> bounds_;  // guarded by m_
  bool complete_ = false;            // guarded by m_: the last range ends the table
};

// The ranges of an EmployeeRangeScan read to its end on `reader` before
// returning. REQUIRES: MSP has MSP_RUN_ORDER; range_loans > 0. Throws
// DatabaseError.
std::unique_ptr<LoanRanges> employee_ranges(Database& reader, std::size_t range_loans);

// Ranges of `range_loans` loans each, by address. Every loan's address and
// keys are read in slices of the addresses, each on one of `scanners` at
// once, and sorted here, where the keys are texts and `reader` can tell
// that nothing was committed while the slices were read
// (Database::change_version()); otherwise the database sorts them in one
// statement on `reader`. `expected_loans`: about how many loans MSP holds.
// Null where MSP's rows have no address, or one that does not fit the kept
// form (a rowid outside 0 to 2^32 - 1): the run then reads the loans on one
// reader. REQUIRES: range_loans > 0; `scanners` are other connections to
// the database, none in use by another thread during the call. Throws
// DatabaseError.
std::unique_ptr<LoanRanges> address_ranges(Database& reader,
                                           const std::vector<Database*>& scanners,
                                           std::size_t range_loans, std::size_t expected_loans);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_PIPELINE_LOAN_RANGES_H_
