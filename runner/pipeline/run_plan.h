// What a payroll run will do, worked out before its first loan from its
// options and what its setup read of the database: how the loans are read
// (one reader thread, or the workers by ranges), how large the ranges and
// the warnings' parts are, how far the workers may run ahead, who formats
// the rows, whether the loans' number is known, counted beside the run or
// here; and, once its threads ended, which of their failures ends it.
// Pure functions over plain values: payroll_run.cc carries them out.
//
// Thread-safety: every function is pure.
#ifndef TERVOK_RUNNER_PIPELINE_RUN_PLAN_H_
#define TERVOK_RUNNER_PIPELINE_RUN_PLAN_H_

#include <cstddef>
#include <optional>
#include <string>

#include "runner/host/host_services.h"
#include "runner/output/output.h"
#include "runner/status/exit_status.h"
#include "runner/store/shard.h"

namespace tervok::runner {

struct RunOptions {
  std::string db;
  std::string period;
  int threads = 1;
  Format format = Format::kTable;
  CsvOptions csv;                   // how --format csv is written
  std::optional<std::string> loan;  // only this N_PRESTAMO
  // Only the loans of this shard's employees; with `save`, only their rows
  // are replaced.
  std::optional<Shard> shard;
  bool save = false;
  std::string trace_file;      // empty: trace records dropped
  StopMode on_stop = StopMode::kContinue;
  std::string clipboard_file;  // empty: none
  std::string plugin;          // the plug-in's path
  bool progress = false;       // a progress line on standard error
  bool quiet = false;          // no summary at the end
};

// Loans to a batch: what a worker runs, and the writer writes, at a time.
constexpr std::size_t kBatchLoans = 128;

// How the run's loans are read.
enum class LoanReading {
  kOneReaderParses,  // one reader thread reads and checks every loan row
  kOneReaderCopies,  // one reader thread copies the rows; the workers check them
  kEmployeeRanges,   // the workers read ranges of employees along the run-order index
  kAddressRanges,    // the workers read ranges of the rows' addresses
};

// How the setup reads MSP's size, to size the run's parts.
enum class TableCount {
  kLoanRows,  // the rows of the one loan asked for (none: the loan is refused)
  kExact,     // count(*): the ranges by address keep every loan's address
  kEstimate,  // the span of the rows' addresses, else count(*)
};

// What the run plans before it reads MSP's size.
struct RunPlan {
  // No run-order index on a run of every loan: it sorts them all first,
  // which the user is told.
  bool sorts_all_loans = false;
  TableCount table_count = TableCount::kEstimate;
  LoanReading reading = LoanReading::kOneReaderParses;
  // Check's warnings are counted, on a connection of their own beside the
  // run: not for a run of one loan (a look at one loan), nor a quiet one.
  bool counts_warnings = false;
  // Saved rows keep their explanation and what their run read.
  bool explains = false;
  // On several threads the workers format the rows; on one the writing
  // thread, which has time to spare beside the one worker.
  bool workers_format = false;
  // Each loan's result is kept for the writing thread (to write its trace,
  // or to format it there).
  bool keep_results = false;
  std::size_t batches_queued = 0;   // the pipeline's queue of batches
  std::size_t saver_batches = 0;    // batches waiting to be saved
};

// Plans the run of `options` on a database that has (or lacks) the
// run-order index.
RunPlan plan_run(const RunOptions& options, bool run_order_index);

// What the setup read of MSP's size (RunPlan::table_count).
struct TableSize {
  long loans = 0;      // the loans found, or MSP's rows or their estimate
  bool exact = false;  // `loans` is a count, not an estimate
};

// The run's parts, sized once MSP's size is known.
struct RunSizes {
  std::size_t range_loans = 0;        // loans to a range; 0: one reader
  std::size_t ranges_ahead = 0;       // ranges the workers may run ahead of the writer
  std::size_t warning_part_loans = 0; // loans to a part of check's warnings count
  // The loans' number, known before the run (else counted: beside the run
  // where warnings are counted, otherwise by the setup).
  std::optional<long> total;
};

// Sizes the run planned as `plan`, of `options`, on a table of `size`.
RunSizes size_run(const RunPlan& plan, const RunOptions& options, const TableSize& size);

// What the run's threads ended with.
struct RunEnding {
  std::optional<Failure> count_failure;  // counting the loans beside the run
  std::optional<Failure> scan_failure;   // scanning the employee ranges
  std::optional<Failure> failure;        // a loan's, a thread's or an output's
  bool aborted = false;                  // ended at a stop prompt
};

// How a run ended, before its rows are printed.
enum class RunEnd {
  kNotStarted,     // the count or the scan failed: as if before any loan ran
  kFailed,         // a failure ended it: nothing printed or saved
  kEndedAtPrompt,  // a stop prompt ended it: nothing printed or saved
  kComplete,       // every loan ran: the rows are printed, then saved
};
struct RunVerdict {
  RunEnd end = RunEnd::kComplete;
  std::optional<Failure> failure;  // of kNotStarted and kFailed
};

// Which of `ending`'s failures ends the run: the count's and the scan's
// first (they would have ended it before any loan ran, the count's before
// the scan's), then the run's own, then a stop prompt's end.
RunVerdict settle_run(const RunEnding& ending);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_PIPELINE_RUN_PLAN_H_
