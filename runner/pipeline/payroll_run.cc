#include "runner/pipeline/payroll_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <latch>
#include <map>
#include <optional>
#include <span>
#include <thread>

#include "common/text.h"
#include "runner/check/check.h"
#include "runner/db/open.h"
#include "runner/db/stored_rows.h"
#include "runner/output/buffered_stdout.h"
#include "runner/status/interruption.h"
#include "runner/pipeline/loan_engine.h"
#include "runner/pipeline/batch_pipeline.h"
#include "runner/pipeline/loan_ranges.h"
#include "runner/pipeline/progress.h"
#include "runner/pipeline/run_session.h"
#include "runner/pipeline/saver.h"
#include "runner/store/schema.h"
#include "runner/store/tab_n_store.h"

namespace tervok::runner {

namespace {

// Check's warnings for the summary, counted in parts (check.h): by the
// counting thread, which prepares the count and then counts parts on its
// own connection, and by each worker once it has no loans left, on its
// connection. Every part is counted once, by whoever takes it first.
// Thread-safe.
class WarningsTally {
 public:
  // Counting thread: prepares the count on `db`, in parts of `part_loans`
  // loans, and counts parts until none is left.
  void prepare_and_count(Database& db, std::size_t part_loans) {
    try {
      count_ = std::make_unique<WarningCount>(db, part_loans);
    } catch (const std::exception&) {
      failed_ = true;
      return;
    }
    ready_.store(true, std::memory_order_release);
    help(db);
  }
  // Any thread: counts parts on `db` until none is left; nothing before the
  // count is prepared.
  void help(Database& db) {
    if (!ready_.load(std::memory_order_acquire)) return;
    for (;;) {
      const std::size_t part = next_part_++;
      if (part >= count_->parts() || failed_) return;
      try {
        counted_ += count_->count_part(db, part);
      } catch (const std::exception&) {
        // The summary says they were not counted; the run itself goes on.
        failed_ = true;
        return;
      }
    }
  }
  // Leaves the parts not taken yet: the run ended without a summary.
  void abandon() { failed_ = true; }
  // The count, once every thread that counts has ended; -1 when it failed.
  long total() const {
    return failed_ || !count_ ? -1 : count_->other_warnings() + counted_.load();
  }

 private:
  std::unique_ptr<WarningCount> count_;
  std::atomic<bool> ready_{false};
  std::atomic<std::size_t> next_part_{0};
  std::atomic<long> counted_{0};
  std::atomic<bool> failed_{false};
};

// The number of loans of `shard`, read as loan_from_row reads EMPLEADO.
long loans_in_shard(Database& db, const Shard& shard) {
  long count = 0;
  auto rows = db.query("SELECT EMPLEADO FROM MSP");
  while (rows->next()) {
    if (in_shard(text_from_value(rows->value(0), {"MSP", "(EMPLEADO)"}, "EMPLEADO", 1 << 20),
                 shard)) {
      ++count;
    }
  }
  return count;
}

// MSP's rows.
long count_loans(Database& db) {
  auto rows = db.query("SELECT count(*) FROM MSP");
  return rows->next() ? static_cast<long>(rows->value(0).integer) : 0;
}

// The loans a run of every loan runs: MSP's rows, or those of the shard's
// employees.
long run_loans(Database& db, const RunOptions& options) {
  return options.shard ? loans_in_shard(db, *options.shard) : count_loans(db);
}

// About how many rows MSP holds, to size the run's parts, cheaply: the span
// of the rows' addresses where they have them (as many, or more where rows
// were deleted), else their count (`exact` then set).
long estimated_loans(Database& db, bool& exact) {
  exact = false;
  if (const auto address = db.row_address("MSP")) {
    auto rows = db.query(loan_address_span_query(*address));
    if (!rows->next()) return 0;
    const Value low = rows->value(0), high = rows->value(1);
    if (low.type == ValueType::kNull) return 0;
    if (low.type == ValueType::kInteger && high.type == ValueType::kInteger &&
        high.integer >= low.integer && high.integer - low.integer < (int64_t{1} << 40)) {
      return static_cast<long>(high.integer - low.integer + 1);
    }
  }
  exact = true;
  return count_loans(db);
}

// The number of loans the run is to run, for the progress line and the
// messages of a run that ended early: known at the start, or counted beside
// the run on the counting thread. Thread-safe.
class LoanTotal {
 public:
  void set(long n) {
    std::lock_guard<std::mutex> hold(m_);
    total_ = n;
    cv_.notify_all();
  }
  void fail(Failure f) {
    std::lock_guard<std::mutex> hold(m_);
    failure_ = std::move(f);
    cv_.notify_all();
  }
  // The count, or none while it is not known.
  std::optional<long> known() {
    std::lock_guard<std::mutex> hold(m_);
    return total_;
  }
  // Waits for the count: 0 where counting failed.
  long wait() {
    std::unique_lock<std::mutex> hold(m_);
    cv_.wait(hold, [&] { return total_ || failure_; });
    return total_.value_or(0);
  }
  std::optional<Failure> failure() {
    std::lock_guard<std::mutex> hold(m_);
    return failure_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<long> total_;
  std::optional<Failure> failure_;
};

// Reads the run's loans in order, in batches for the workers; `parse`
// turns each row into a loan here, else the workers do.
void read_loans(Database& db, const RunOptions& options, bool parse, const RunContext& context,
                Pipeline& pipeline) {
  const Payroll& payroll = *context.payroll;
  try {
    std::vector<Param> params;
    if (options.loan) params.emplace_back(*options.loan);
    auto rows = db.query(loans_query(db, options.loan.has_value()), params);
    const int columns = rows->column_count();
    std::size_t index = 0;
    auto new_batch = [&] {
      auto b = std::make_unique<Batch>();
      b->key.index = index++;
      b->parsed = parse;
      if (parse) {
        b->loans.reserve(kBatchLoans);
      } else {
        b->rows.reserve(kBatchLoans, columns);
      }
      return b;
    };
    auto batch = new_batch();
    while (rows->next()) {
      if (context.aborted) break;
      if (parse) {
        try {
          batch->loans.push_back(loan_from_row(*rows, payroll));
          ++batch->count;
        } catch (const DataError& e) {
          // The loans before it still run; the writer ends the run here.
          batch->failure = failure_of(e);
          break;
        }
      } else {
        batch->add_row(*rows);
      }
      if (batch->count == kBatchLoans) {
        if (!pipeline.push(std::move(batch))) return;
        batch = new_batch();
      }
    }
    batch->last_of_range = true;
    pipeline.push(std::move(batch));
  } catch (const std::exception& e) {
    pipeline.stop(failure_of(e));
  }
  pipeline.reading_done();
}

// Hands `batch` to the worker to read its loans' data at once, turning the
// loan rows into loans first when the reader did not: up to the first that
// fails, which the worker's loop then meets in its place.
void start_batch(Worker& worker, Batch& batch, const Payroll& payroll) {
  if (!batch.parsed) {
    batch.loans.reserve(batch.count);
    try {
      for (std::size_t i = 0; i < batch.count; ++i) {
        batch.loans.push_back(loan_from_row(StoredRowsCursor::at(batch.rows, i), payroll));
      }
    } catch (const std::exception&) {
    }
  }
  worker.start_batch(batch.loans);
}

// What a worker does with each batch: runs its loans through `engine` and,
// with `format_rows`, formats their rows for `writer`; `keep_results` keeps
// each loan's result for the writing thread (to write its trace or format
// it there); `save` makes the rows the store binds (with
// `save_explanation_as_bytes`, TabNStore::explanation_as_bytes()).
struct BatchWork {
  LoanEngine& engine;
  const RunOptions& options;
  const RowWriter& writer;
  bool format_rows;
  bool keep_results;
  bool save = false;
  bool save_explanation_as_bytes = false;
};

// Counts and formats `result`, and keeps it in `batch` when the run wants
// it.
void add_result(const BatchWork& work, Batch& batch, LoanResult&& result) {
  ++batch.loans_run;
  if (!result.rows.empty()) ++batch.loans_with_rows;
  batch.rows_posted += static_cast<long>(result.rows.size());
  batch.rows_rounded_to_zero += result.rows_rounded_to_zero;
  if (work.format_rows) work.writer.format(result, batch.formatted);
  if (work.keep_results) {
    if (work.save) batch.saved.add(result, work.save_explanation_as_bytes);
    batch.results.push_back(std::move(result));
  } else if (work.save) {
    batch.saved.add(std::move(result), work.save_explanation_as_bytes);
  }
}

// Runs the batch's loans through the engine, up to the first failure:
// `loans` first (the batch's first loans, already checked), then any
// further ones turned into loans from the batch's rows as they come.
void run_loans(Worker& worker, const BatchWork& work, Batch& batch,
               std::span<const Loan> loans) {
  const RunOptions& options = work.options;
  const Payroll& payroll = *worker.context().payroll;
  if (work.keep_results) batch.results.reserve(batch.count);
  Loan from_row;  // a loan the batch holds as its row only
  for (std::size_t i = 0; i < batch.count; ++i) {
    if (worker.context().aborted) break;
    try {
      if (i >= loans.size()) from_row = loan_from_row(StoredRowsCursor::at(batch.rows, i), payroll);
      const Loan& loan = i < loans.size() ? loans[i] : from_row;
      if (options.shard && !in_shard(loan.empleado, *options.shard)) continue;
      const Selection selection = select_loan(payroll, loan);
      // A loan asked for by number is run or refused, never skipped.
      if (options.loan && selection != Selection::kRun) {
        throw DataError(not_selected_message(payroll, loan, selection));
      }
      if (selection == Selection::kInactive) ++batch.inactive;
      if (selection == Selection::kNotGranted) ++batch.not_granted;
      if (selection != Selection::kRun) continue;
      add_result(work, batch, work.engine.run(worker, loan));
    } catch (const std::exception& e) {
      // An earlier loan than any failure recorded while reading.
      batch.failure = failure_of(e);
      break;
    }
  }
}

// Runs the loans of `batch`, held in it as loans or as rows, through the
// engine, up to its first failure.
void run_batch(Worker& worker, const BatchWork& work, Batch& batch) {
  if (worker.reads_in_batches()) start_batch(worker, batch, *worker.context().payroll);
  run_loans(worker, work, batch, batch.loans);
  // The loans are done with once they ran: their room goes back now, on
  // this thread, for its next batch, instead of waiting with the batch's
  // rows to be written and saved.
  batch.loans = std::vector<Loan>();
  batch.rows = StoredRows();
}

// Reads the loans of range `range` on the worker's own connection, checks
// each row and runs them a batch at a time, handing each batch to the
// writer. A row that cannot be read or checked ends the range there, as its
// failure: the loans before it still run. `loans` is the worker's own
// buffer, emptied here and kept at its size from range to range: each
// batch runs its loans where they lie in it (the batch only counts them),
// so that no loan is moved or made room for again after it was read.
void run_range(Worker& worker, const BatchWork& work, const LoanRanges& ranges,
               std::size_t range, Pipeline& pipeline, std::vector<Loan>& loans) {
  loans.clear();
  std::optional<Failure> failure;
  try {
    ranges.read(worker.db(), range, *worker.context().payroll, loans);
  } catch (const std::exception& e) {
    failure = failure_of(e);
  }
  std::size_t index = 0;
  for (std::size_t first = 0;; first += kBatchLoans) {
    auto batch = std::make_unique<Batch>();
    batch->key = {range, index++};
    batch->parsed = true;
    const std::size_t end = std::min(loans.size(), first + kBatchLoans);
    const auto held = std::span<const Loan>(loans).subspan(first, end - first);
    batch->count = held.size();
    batch->last_of_range = end == loans.size();
    if (worker.reads_in_batches()) {
      const auto next = std::span<const Loan>(loans).subspan(
          end, std::min(kBatchLoans, loans.size() - end));
      worker.start_batch(held, next);
    }
    run_loans(worker, work, *batch, held);
    if (batch->last_of_range && !batch->failure) batch->failure = failure;
    if (batch->failure) batch->last_of_range = true;
    const bool last = batch->last_of_range;
    pipeline.finished(std::move(batch), /*pushed=*/false);
    if (last) return;
  }
}

// Runs the batches through `engine`: those the reader queues, or, with
// `ranges`, the ranges the worker reads itself; then, with `warnings`, the
// parts of check's warnings count nobody has taken. On a backend that wants it,
// the worker reads through one read transaction held until it has no more
// loans (WorkerReads); other connections can still read and take a write
// lock, and the run's own saving commits only after every worker is done.
// Every loan row is checked, so that bad data stops each shard as it stops
// a whole run; only the shard's loans run.
void run_batches(Worker& worker, const BatchWork& work, const LoanRanges* ranges,
                 Pipeline& pipeline, WarningsTally* warnings) {
  try {
    WorkerReads reads(worker.db());
    worker.set_snapshot_reads(reads.snapshot());
    if (ranges) {
      std::vector<Loan> loans;
      while (const auto range = pipeline.take_range()) {
        if (worker.context().aborted) break;
        run_range(worker, work, *ranges, *range, pipeline, loans);
      }
    } else {
      while (auto batch = pipeline.take()) {
        run_batch(worker, work, *batch);
        pipeline.finished(std::move(batch), /*pushed=*/true);
      }
    }
    // Out of loans, the worker counts what is left of check's warnings.
    if (warnings && !pipeline.stopped()) warnings->help(worker.db());
  } catch (const std::exception& e) {
    pipeline.stop(failure_of(e));
  }
  worker.set_snapshot_reads(false);
}

// The worker threads of a run, joined when run_payroll returns however it
// returns (or sooner, by join()). Joining first stops the pipeline, so that
// a worker still waiting for a range ends: once the run's end was decided,
// nothing reads the pipeline any more. Used by the run's thread only.
class WorkersJoined {
 public:
  WorkersJoined(Pipeline& pipeline, std::vector<std::thread>& threads)
      : pipeline_(pipeline), threads_(threads) {}
  ~WorkersJoined() { join(); }
  WorkersJoined(const WorkersJoined&) = delete;
  WorkersJoined& operator=(const WorkersJoined&) = delete;

  // Stops the pipeline and waits for every thread to end; again, nothing.
  void join() {
    if (std::none_of(threads_.begin(), threads_.end(),
                     [](const std::thread& t) { return t.joinable(); })) {
      return;
    }
    pipeline_.stop(std::nullopt);
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  Pipeline& pipeline_;
  std::vector<std::thread>& threads_;
};

// What ends a run before its end, besides its loans: SIGINT or SIGTERM, an
// output that cannot be written (the rows' buffer, the trace file, the
// clipboard file). Nothing while the run may go on.
std::optional<Failure> run_stopped(RunContext& hs, BufferedStdout& out, std::FILE* trace,
                                   const std::string& trace_file, const RunSummary& s,
                                   LoanTotal& total_loans) {
  if (const int signal = interruption()) {
    return Failure{interruption_status(signal),
                   interrupted_message(signal) + " after " + std::to_string(s.loans) + " of " +
                       std::to_string(total_loans.wait()) + " loans"};
  }
  if (const auto failed = out.failure()) return failed;
  if (trace && std::ferror(trace)) {
    return Failure{ExitStatus::kOutputFailed,
                   "cannot write the trace file " + trace_file + ": " + std::strerror(errno)};
  }
  if (hs.clipboard_failed) {
    std::lock_guard<std::mutex> hold(hs.prompt_lock);
    return Failure{ExitStatus::kOutputFailed, hs.clipboard_failure};
  }
  return std::nullopt;
}

// Closes the trace file; the failure when its last lines could not be
// written.
std::optional<Failure> close_trace(std::FILE* trace, const std::string& trace_file) {
  if (!trace) return std::nullopt;
  const bool failed = std::ferror(trace) != 0;
  if (std::fclose(trace) != 0 || failed) {
    return Failure{ExitStatus::kOutputFailed,
                   "cannot write the trace file " + trace_file + " to its end: " +
                       std::strerror(errno)};
  }
  return std::nullopt;
}

// The outcome of a run that ended before it ran, or failed, with `failure`.
RunOutcome ended(RunOutcome::End end, Failure failure, bool saving = false) {
  RunOutcome outcome;
  outcome.end = end;
  outcome.status = failure.status;
  outcome.failure = std::move(failure);
  outcome.saving = saving;
  return outcome;
}

// Reads what the run's plan needs of MSP's size (RunPlan::table_count).
// Throws DataError when the one loan asked for is not in MSP.
TableSize read_table_size(Database& db, const RunPlan& plan, const RunOptions& options) {
  TableSize size;
  switch (plan.table_count) {
    case TableCount::kLoanRows: {
      auto rows = db.query("SELECT count(*) FROM MSP WHERE N_PRESTAMO = $1", {*options.loan});
      size.loans = rows->next() ? static_cast<long>(rows->value(0).integer) : 0;
      if (size.loans == 0) {
        throw DataError("the loan " + shown(*options.loan) +
                        " is not in table MSP (no row N_PRESTAMO=" + shown(*options.loan) + ")");
      }
      size.exact = true;
      break;
    }
    case TableCount::kExact:
      size.loans = count_loans(db);
      size.exact = true;
      break;
    case TableCount::kEstimate:
      size.loans = estimated_loans(db, size.exact);
      break;
  }
  return size;
}

// One run of run_payroll, in its three steps: set_up() opens what the
// plan needs (the session, the save, the trace file, the output), run()
// runs the loans on the threads and writes their rows in order, finish()
// prints the rows and saves them, or undoes the save. Used by the calling
// thread; the threads run() starts share the members they are handed, and
// end before run() returns, except the workers, which end at the latest
// when the run does.
class PayrollRun {
 public:
  explicit PayrollRun(const RunOptions& options)
      : options_(options), started_(std::chrono::steady_clock::now()) {}

  // Sets the run up; the outcome of a run that cannot start, else none.
  std::optional<RunOutcome> set_up(const RunPlanned& planned);
  // Runs the loans: which failure, if any, ended the run.
  RunVerdict run();
  // Ends the run as `verdict` says.
  RunOutcome finish(const RunVerdict& verdict);

 private:
  RunContext& context() { return session_->context(); }

  const RunOptions& options_;
  const std::chrono::steady_clock::time_point started_;
  std::optional<RunSession> session_;
  std::unique_ptr<TabNStore> store_;
  LoanTotal total_;
  std::unique_ptr<Database> warnings_db_;
  std::FILE* trace_ = nullptr;
  RunPlan plan_;
  RunSizes sizes_;
  TableSize table_;  // about the rows of MSP, to size the ranges and parts
  std::optional<BufferedStdout> out_;
  std::unique_ptr<RowWriter> writer_;
  std::unique_ptr<EmployeeRangeScan> scan_;
  std::unique_ptr<LoanRanges> address_order_;
  std::unique_ptr<Pipeline> pipeline_;
  RunSummary summary_;
  std::optional<Saver> saver_;
  std::vector<std::thread> running_;
  // Last, so that the workers are joined before anything they use ends.
  std::optional<WorkersJoined> joined_;
};

std::optional<RunOutcome> PayrollRun::set_up(const RunPlanned& planned) {
  // Saved rows keep their explanation: the engine works it out beside the
  // plug-in's rows (loan_engine.h).
  try {
    SessionSetup setup = SessionSetup::plugin(options_.plugin, /*explain=*/options_.save);
    setup.on_stop = options_.on_stop;
    setup.clipboard_file = options_.clipboard_file;
    session_.emplace(setup);
  } catch (const EngineCannotStart& e) {
    return ended(RunOutcome::End::kCannotStart, e.failure);
  }
  RunSession& session = *session_;
  try {
    Database& reader = session.open(options_.db);
    session.check_schema();
    plan_ = plan_run(options_, has_run_order_index(reader));
    if (planned) planned(plan_);
    session.load(options_.period);
    table_ = read_table_size(reader, plan_, options_);
    sizes_ = size_run(plan_, options_, table_);
    if (sizes_.total) total_.set(*sizes_.total);
    if (options_.save) {
      // Every other connection of the run is closed before the save
      // commits, so that this one closes last: the log its commit leaves
      // is copied into the file at that close, in few large writes, rather
      // than page by page after the commit.
      store_ = std::make_unique<TabNStore>(open_database(options_.db, Workload::kSave));
      store_->begin(options_.period, options_.loan, options_.shard);
      context().explanations_as_bytes = store_->explanation_as_bytes();
    }
    if (plan_.counts_warnings) warnings_db_ = open_database_to_read(options_.db);
    // The count goes beside the run on the counting thread's connection;
    // without one, it is made here.
    if (!warnings_db_ && !total_.known()) total_.set(run_loans(reader, options_));
    session.add_workers(options_.threads);
    // Only saved rows keep what their run read.
    for (std::size_t i = 0; i < session.worker_count(); ++i) {
      session.worker(i).set_digests_reads(options_.save);
    }
  } catch (const std::exception& e) {
    return ended(RunOutcome::End::kCannotStart, failure_of(e));
  }
  if (!options_.trace_file.empty()) {
    trace_ = std::fopen(options_.trace_file.c_str(), "w");
    if (!trace_) {
      return ended(RunOutcome::End::kCannotStart,
                   Failure{ExitStatus::kCannotStart, "cannot write the trace file " +
                                                         options_.trace_file + ": " +
                                                         std::strerror(errno)});
    }
  }
  out_.emplace();
  if (!out_->file()) return ended(RunOutcome::End::kCannotStart, *out_->failure());
  writer_ = make_row_writer(options_.format, out_->file(), options_.period, context().money,
                            options_.csv);
  // The employee ranges are handed out as the scan of the index bounds
  // them; the address ranges are worked out here.
  if (plan_.reading == LoanReading::kEmployeeRanges) {
    scan_ = std::make_unique<EmployeeRangeScan>(sizes_.range_loans);
  } else if (plan_.reading == LoanReading::kAddressRanges) {
    try {
      std::vector<Database*> scanners;
      for (std::size_t i = 0; i < session.worker_count(); ++i) {
        scanners.push_back(&session.worker(i).db());
      }
      address_order_ = address_ranges(session.reader(), scanners, sizes_.range_loans,
                                      static_cast<std::size_t>(table_.loans));
    } catch (const std::exception& e) {
      return ended(RunOutcome::End::kCannotStart, failure_of(e));
    }
  }
  return std::nullopt;
}

RunVerdict PayrollRun::run() {
  RunSession& session = *session_;
  RunContext& hs = context();
  const LoanRanges* ranges = scan_ ? scan_.get() : address_order_.get();
  pipeline_ = std::make_unique<Pipeline>(plan_.batches_queued, sizes_.ranges_ahead);
  Pipeline& pipeline = *pipeline_;
  if (!scan_) pipeline.ranges_end(address_order_ ? address_order_->count() : 1);
  // What fails before the first loan could run ends the run as it would
  // have before the run started: the loans' count and the ranges' scan.
  std::optional<Failure> scan_failure;
  const bool reader_parses = plan_.reading == LoanReading::kOneReaderParses;
  std::thread reading([&] {
    if (scan_) {
      try {
        const auto count = scan_->scan(session.reader(),
                                       [&](std::size_t n) { return pipeline.ranges_bounded(n); });
        if (count) pipeline.ranges_end(*count);
      } catch (const std::exception& e) {
        scan_failure = failure_of(e);
        pipeline.stop(scan_failure);
      }
    } else if (!ranges) {
      read_loans(session.reader(), options_, reader_parses, hs, pipeline);
    }
    // Closed here, beside the run, once it has read what it reads.
    session.close_reader();
  });
  // The summary counts check's warnings, read on a connection of their own
  // beside the run so that the count adds no time to it, and by the
  // workers once they are out of loans.
  WarningsTally warnings;
  // Taken before the counting thread starts: it closes its connection when
  // it is done, maybe before the workers below start.
  const bool counts_warnings = warnings_db_ != nullptr;
  std::thread counting([&] {
    if (!warnings_db_) return;
    if (!total_.known()) {
      try {
        total_.set(run_loans(*warnings_db_, options_));
      } catch (const std::exception& e) {
        total_.fail(failure_of(e));
        pipeline.stop(total_.failure());
        warnings_db_.reset();
        return;
      }
    }
    warnings.prepare_and_count(*warnings_db_, sizes_.warning_part_loans);
    warnings_db_.reset();
  });
  const BatchWork work{session.engine(),
                       options_,
                       *writer_,
                       plan_.workers_format,
                       plan_.keep_results,
                       /*save=*/store_ != nullptr,
                       store_ && store_->explanation_as_bytes()};
  // The workers count down `working` once they are done with the run, and
  // close their connections after that.
  std::latch working(static_cast<std::ptrdiff_t>(session.worker_count()));
  // Made before the first thread starts, so that a thread that cannot start
  // leaves those already running to be stopped and joined.
  joined_.emplace(pipeline, running_);
  for (std::size_t i = 0; i < session.worker_count(); ++i) {
    running_.emplace_back([&, i] {
      run_batches(session.worker(i), work, ranges, pipeline,
                  counts_warnings ? &warnings : nullptr);
      working.count_down();
      // Each connection is closed on its own thread as soon as its worker
      // is done, beside the workers still running and the rows being
      // printed: the last one to close unmaps the database file, which at
      // 1M loans takes as long as printing their rows. (The session, not
      // this function's reference to it: the thread may outlive run().)
      session_->close_worker(i);
    });
  }

  // The rows are inserted on a thread of their own while this one prints.
  if (store_) {
    saver_.emplace(*store_, plan_.saver_batches,
                   [&pipeline](const Failure& f) { pipeline.stop(f); });
  }
  FormattedRows formatted;  // the batch's rows formatted here, when the workers do not
  Progress progress(options_.progress);
  try {
    for (BatchKey key;;) {
      if (hs.aborted || pipeline.past_last_range(key.range)) break;
      if (auto stopped = run_stopped(hs, *out_, trace_, options_.trace_file, summary_, total_)) {
        pipeline.stop(std::move(stopped));
        hs.aborted = true;
        break;
      }
      auto batch = pipeline.next_done(key);
      if (!batch) {
        if (pipeline.stopped()) break;
        progress.update(summary_.loans, total_.known());
        continue;
      }
      key = batch->last_of_range ? BatchKey{key.range + 1, 0} : BatchKey{key.range, key.index + 1};
      summary_.inactive += batch->inactive;
      summary_.not_granted += batch->not_granted;
      summary_.loans += batch->loans_run;
      summary_.loans_with_rows += batch->loans_with_rows;
      summary_.rows += batch->rows_posted;
      summary_.rows_rounded_to_zero += batch->rows_rounded_to_zero;
      if (plan_.workers_format) {
        writer_->write(batch->formatted);
      } else {
        formatted.bytes.clear();
        formatted.totals.clear();
        for (const LoanResult& r : batch->results) writer_->format(r, formatted);
        writer_->write(formatted);
      }
      if (trace_) {
        for (const LoanResult& r : batch->results) {
          for (const auto& line : r.trace_lines) {
            std::fputs(line.c_str(), trace_);
            std::fputc('\n', trace_);
          }
        }
      }
      if (saver_ && !saver_->hand_over(std::move(batch->saved))) break;
      if (batch->failure) {
        pipeline.stop(batch->failure);
        break;
      }
      progress.update(summary_.loans, total_.known());
    }
  } catch (const std::exception& e) {
    pipeline.stop(failure_of(e));
  }
  if (hs.aborted) pipeline.stop(std::nullopt);
  // A run that ended early shows no summary: the count need not go on.
  if (pipeline.stopped()) warnings.abandon();
  reading.join();
  working.wait();
  counting.join();
  if (counts_warnings) summary_.warnings = warnings.total();
  // An insert's failure stops the pipeline from the saving thread, so that
  // it is among the run's failures once the thread has ended.
  if (saver_) saver_->finish(/*drop=*/pipeline.failure().has_value() || hs.aborted);
  progress.clear();
  // A signal or an output failure while the workers finished still counts.
  if (auto stopped = run_stopped(hs, *out_, trace_, options_.trace_file, summary_, total_)) {
    pipeline.stop(std::move(stopped));
  }
  if (auto failed = close_trace(trace_, options_.trace_file)) pipeline.stop(std::move(failed));
  return settle_run({total_.failure(), scan_failure, pipeline.failure(), hs.aborted.load()});
}

RunOutcome PayrollRun::finish(const RunVerdict& verdict) {
  RunContext& hs = context();
  const bool saving = store_ != nullptr;
  switch (verdict.end) {
    case RunEnd::kNotStarted:
      if (store_) store_->rollback();
      return ended(RunOutcome::End::kCannotStart, *verdict.failure);
    case RunEnd::kFailed:
      if (store_) store_->rollback();
      return ended(RunOutcome::End::kFailed, *verdict.failure, saving);
    case RunEnd::kEndedAtPrompt: {
      if (store_) store_->rollback();
      RunOutcome outcome;
      outcome.end = RunOutcome::End::kEndedAtPrompt;
      outcome.status = ExitStatus::kAborted;
      outcome.saving = saving;
      outcome.summary = summary_;
      outcome.total_loans = total_.wait();
      return outcome;
    }
    case RunEnd::kComplete:
      break;
  }
  writer_->finish();
  // A row worked out while the ledger could not be read lacks the pending
  // ledger cap: such a run is shown but never replaces the saved rows.
  const bool unclean = hs.failed_statements > 0;
  if (store_ && unclean) {
    store_->rollback();
    store_.reset();
  }
  // The rows are printed first and saved only once all of them were
  // written: an output that fails leaves TAB_N as it was.
  if (auto failed = publish_all(*out_)) {
    if (store_) store_->rollback();
    return ended(RunOutcome::End::kOutputFailed, std::move(*failed), store_ != nullptr);
  }
  RunOutcome outcome;
  outcome.saving = store_ != nullptr;
  if (store_) {
    // The save commits once every worker's connection is closed, as it did
    // when they were closed before the rows were printed.
    joined_->join();
    // A signal that came while the last rows were printed, or since,
    // still undoes the save.
    if (const int signal = interruption()) {
      store_->rollback();
      outcome.end = RunOutcome::End::kInterrupted;
      outcome.status = interruption_status(signal);
      outcome.signal = signal;
      return outcome;
    }
    try {
      store_->commit();
    } catch (const std::exception& e) {
      store_->rollback();
      RunOutcome failed = ended(RunOutcome::End::kSaveFailed, failure_of(e), true);
      failed.status = ExitStatus::kBadData;
      return failed;
    }
    outcome.saved = true;
    outcome.signal = interruption();
  }
  outcome.end = RunOutcome::End::kDone;
  outcome.status = unclean ? ExitStatus::kStatementsFailed : ExitStatus::kOk;
  outcome.summary = summary_;
  outcome.totals = writer_->totals();
  outcome.money = hs.money;
  outcome.prompts = hs.prompts.load();
  outcome.failed_statements = hs.failed_statements.load();
  outcome.employees_listed = !session_->payroll().employees.empty();
  outcome.tnm_code = session_->payroll().tnm_code;
  outcome.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  return outcome;
}

}  // namespace

RunOutcome run_payroll(const RunOptions& options, const RunPlanned& planned) {
  PayrollRun run(options);
  if (auto cannot_start = run.set_up(planned)) return std::move(*cannot_start);
  return run.finish(run.run());
}

}  // namespace tervok::runner
