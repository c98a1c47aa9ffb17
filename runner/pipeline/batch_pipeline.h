// The batches of a payroll run between the thread or threads that read
// the loans, the workers that run them and the one thread that writes
// their rows in loan order (payroll_run.cc).
//
// A run's loans come in ranges in run order, each of one or more batches:
// one range when one reader reads them all, several when the workers read
// the ranges themselves (loan_ranges.h). The ranges need not all be known
// when the run starts: a scan may still be finding their bounds, telling
// the pipeline of each range it bounded and, at its end, how many there
// are; workers and the writer wait only for a range not bounded yet.
//
// Thread-safety: every member function of Pipeline may be called from any
// thread; a Batch belongs to one thread at a time, handed over through the
// pipeline.
#ifndef TERVOK_RUNNER_PIPELINE_BATCH_PIPELINE_H_
#define TERVOK_RUNNER_PIPELINE_BATCH_PIPELINE_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runner/db/stored_rows.h"
#include "runner/status/exit_status.h"
#include "runner/output/output.h"
#include "runner/store/payroll_data.h"
#include "runner/store/tab_n_rows.h"

namespace tervok::runner {

// Where a batch goes in the output: the batches of range 0 in order, then
// those of range 1, and so on. A run with one reader has one range.
struct BatchKey {
  std::size_t range = 0;
  std::size_t index = 0;
  auto operator<=>(const BatchKey&) const = default;
};

// A batch of loans. On many threads the reader does no more than copy the
// rows' values, since it alone paces the run, and the workers check them
// and turn them into loans; on few threads the reader has time to spare and
// hands over loans ready to run (`parsed`). Workers that read their own
// ranges hand over parsed loans too.
struct Batch {
  BatchKey key;
  bool last_of_range = false;  // the writer goes on with the next range
  std::size_t count = 0;  // loan rows
  StoredRows rows;  // the loan rows as read, unless parsed
  bool parsed = false;
  std::vector<Loan> loans;  // count, when parsed
  // Of the loans that ran, in order, while the run keeps them (to write
  // their trace, or format them on the writing thread); their rows formatted
  // for the writer and their counts in any case.
  std::vector<LoanResult> results;
  FormattedRows formatted;
  TabNRows saved;  // their rows as the store binds them, when the run saves
  long loans_run = 0;
  long loans_with_rows = 0;
  long rows_posted = 0;
  long rows_rounded_to_zero = 0;
  long inactive = 0;  // loans of the payroll's inactive employees, not run
  long not_granted = 0;  // loans granted after the period's end, not run
  // The first loan that failed, in loan order: the rows before it are in
  // `results`, and the writer ends the run there, so that the message is
  // the same for every number of threads.
  std::optional<Failure> failure;

  void add_row(const Rows& row) {
    rows.add(row);
    ++count;
  }
};

// The batches between the reader (or the workers reading ranges), the
// workers and the writer.
//
// At most `max_in_flight` batches of the reader wait to be run or written.
// Workers reading ranges take a range only while it is fewer than
// `ranges_ahead` ranges after the one the writer is at, and once it is
// bounded, and hand over its batches without waiting: the writer always
// gets what it waits for, and memory stays bounded by those ranges.
class Pipeline {
 public:
  // No range is known yet: ranges_bounded() and ranges_end() tell them.
  Pipeline(std::size_t max_in_flight, std::size_t ranges_ahead)
      : max_in_flight_(max_in_flight), ranges_ahead_(ranges_ahead) {}

  // Whoever finds the ranges: the first `n` ranges are bounded (n never
  // decreases). False when the run stopped, so that the finding can end.
  bool ranges_bounded(std::size_t n);
  // Whoever finds the ranges: there are `count` ranges in all, every one
  // bounded. REQUIRES: count >= every n told to ranges_bounded().
  void ranges_end(std::size_t count);
  // True once the ranges' number is known and `range` is not below it.
  bool past_last_range(std::size_t range);

  // Reader: waits for room, then queues `batch`. False when the run stopped.
  bool push(std::unique_ptr<Batch> batch);
  void reading_done();
  // Worker: the next batch to run, or null when there is no more.
  std::unique_ptr<Batch> take();
  // Worker reading ranges: the next range nobody took, once it is bounded
  // and near enough the writer; none at the end or on stop.
  std::optional<std::size_t> take_range();
  // Worker: hands over a batch it ran; `pushed` when the reader queued it.
  void finished(std::unique_ptr<Batch> batch, bool pushed);
  // Writer: the batch at `key`, or null on stop, past the last range, or
  // after a while without it.
  std::unique_ptr<Batch> next_done(BatchKey key);
  // Ends the run early; the first failure is kept.
  void stop(std::optional<Failure> failure);
  bool stopped();
  std::optional<Failure> failure();

 private:
  bool past_last_locked(std::size_t range) const { return count_known_ && range >= bounded_; }

  std::mutex m_;
  std::condition_variable room_, work_, done_cv_;
  std::deque<std::unique_ptr<Batch>> todo_;
  std::map<BatchKey, std::unique_ptr<Batch>> done_;
  std::size_t max_in_flight_;
  std::size_t in_flight_ = 0;
  std::size_t ranges_ahead_;
  std::size_t bounded_ = 0;     // ranges bounded so far
  bool count_known_ = false;    // bounded_ is every range
  std::size_t next_range_ = 0;
  std::size_t writing_range_ = 0;
  BatchKey waited_for_;
  bool reading_done_ = false;
  bool stopped_ = false;
  std::optional<Failure> failure_;
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_PIPELINE_BATCH_PIPELINE_H_
