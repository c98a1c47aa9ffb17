#include "runner/pipeline/run_plan.h"

#include <algorithm>

#include "runner/check/check.h"

namespace tervok::runner {

namespace {

// From this many worker threads on, the reader only copies the loan rows.
constexpr int kThreadsReaderCopiesOnly = 4;
// On several threads the workers read the loans themselves, a range at a
// time (loan_ranges.h): of at most this many loans, and of fewer on a small
// run, so that every worker has some.
constexpr std::size_t kRangeLoans = 1024;
constexpr std::size_t kRangesPerThread = 8;
constexpr std::size_t kMinRangeLoans = 16;
// The ranges the workers may run ahead of the writer: eight each, so that
// the others go on while one worker holds the writer at its range. On as
// many threads as the machine has cores, or on a machine shared with other
// work, the kernel takes a worker off its core now and then for a few
// milliseconds, about a range's time: with two ranges each, the others
// soon had none they were allowed to take and all waited for that one at
// once. What waits ahead of the writer is the ranges' formatted rows, about
// a tenth of a megabyte a range.
constexpr std::size_t kRangesAheadPerThread = 8;
// A saving run on many threads goes at the pace of its one saving thread,
// which the workers outrun: what they ran ahead of it only waits in memory,
// and keeps their allocators' high-water marks climbing the longer the run.
// So a few batches wait to be saved (enough to cover the writer's pauses),
// and the workers run ahead of the writer by about this many loans, or one
// range each where that is more: as many as two each on up to 4 threads of
// full ranges, where the workers rather than the saving thread set the pace.
constexpr std::size_t kSavingBatchesQueued = 8;
constexpr std::size_t kSavingLoansAhead = 8 * kRangeLoans;
constexpr std::size_t kSavingRangesAheadPerThread = 2;
// The fewest loans in a part of check's warnings count (WarningsTally).
constexpr std::size_t kMinPartLoans = 256;

}  // namespace

RunPlan plan_run(const RunOptions& options, bool run_order_index) {
  RunPlan plan;
  const bool every_loan = !options.loan;
  plan.sorts_all_loans = every_loan && !run_order_index;
  // On several threads the workers read the loans themselves, by ranges:
  // of employees where the run-order index lets each range be read without
  // sorting the table, otherwise of the loans' addresses (which keep every
  // loan's address, and are made room for by MSP's count).
  if (options.threads > 1 && every_loan) {
    plan.reading = run_order_index ? LoanReading::kEmployeeRanges : LoanReading::kAddressRanges;
  } else {
    plan.reading = options.threads < kThreadsReaderCopiesOnly ? LoanReading::kOneReaderParses
                                                              : LoanReading::kOneReaderCopies;
  }
  plan.table_count = !every_loan                                      ? TableCount::kLoanRows
                     : plan.reading == LoanReading::kAddressRanges ? TableCount::kExact
                                                                      : TableCount::kEstimate;
  plan.counts_warnings = every_loan && !options.quiet;
  plan.explains = options.save;
  plan.workers_format = options.threads > 1;
  plan.keep_results = !options.trace_file.empty() || !plan.workers_format;
  const std::size_t threads = static_cast<std::size_t>(std::max(1, options.threads));
  plan.batches_queued = threads * 4 + 4;
  plan.saver_batches = kSavingBatchesQueued;
  return plan;
}

RunSizes size_run(const RunPlan& plan, const RunOptions& options, const TableSize& size) {
  RunSizes sizes;
  const std::size_t threads = static_cast<std::size_t>(std::max(1, options.threads));
  const std::size_t loans = static_cast<std::size_t>(std::max(0L, size.loans));
  if (plan.reading == LoanReading::kEmployeeRanges ||
      plan.reading == LoanReading::kAddressRanges) {
    sizes.range_loans =
        std::clamp(loans / (threads * kRangesPerThread), kMinRangeLoans, kRangeLoans);
  }
  sizes.ranges_ahead = threads * kRangesAheadPerThread;
  if (options.save && sizes.range_loans > 0) {
    sizes.ranges_ahead = std::max(threads, std::min(threads * kSavingRangesAheadPerThread,
                                                    kSavingLoansAhead / sizes.range_loans));
  }
  // Parts enough for every thread to take some, of at most the count's own
  // size.
  sizes.warning_part_loans =
      std::clamp(loans / (threads * kRangesPerThread), kMinPartLoans, WarningCount::kPartLoans);
  // The loans of the one loan asked for are known; those of a shard are
  // counted, as are MSP's rows where only their estimate was read.
  if (plan.table_count == TableCount::kLoanRows) {
    sizes.total = size.loans;
  } else if (size.exact && !options.shard) {
    sizes.total = size.loans;
  }
  return sizes;
}

RunVerdict settle_run(const RunEnding& ending) {
  if (ending.count_failure) return {RunEnd::kNotStarted, ending.count_failure};
  if (ending.scan_failure) return {RunEnd::kNotStarted, ending.scan_failure};
  if (ending.failure) return {RunEnd::kFailed, ending.failure};
  if (ending.aborted) return {RunEnd::kEndedAtPrompt, std::nullopt};
  return {RunEnd::kComplete, std::nullopt};
}

}  // namespace tervok::runner
