// The demo payroll after a year of payrolls, for the tests of what an
// office hands on (statements, journals, pages): the demo as `init --demo`
// ships it, its payroll types given their calendars and table CPR the
// periods of 2027, each period run with --save and closed in calendar
// order but the year's last fortnight, which is saved and left open.
//
// Not thread-safe: one test's objects, from one thread.
#ifndef TERVOK_RUNNER_TESTING_DEMO_YEAR_H_
#define TERVOK_RUNNER_TESTING_DEMO_YEAR_H_

#include <string>
#include <vector>

#include "runner/testing/run_harness.h"

namespace tervok::runner::testing {

struct DemoYear {
  std::vector<std::string> closed;  // in the order they were closed
  std::string pending;              // saved, not closed
};

// Makes the database at `db_path` (its child processes' files go in
// `dir`). Fails the test (fatal) when a run or close fails.
DemoYear make_demo_year(const TempDir& dir, const std::string& db_path);

// Returns the records of a CSV text, the header first, each split into its
// fields (quoted fields unquoted, doubled quotes made one), read by the
// importer's own reader; fails the test when the text is no CSV.
std::vector<std::vector<std::string>> csv_records(const std::string& text);

}  // namespace tervok::runner::testing

#endif  // TERVOK_RUNNER_TESTING_DEMO_YEAR_H_
