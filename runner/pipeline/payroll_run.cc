#include "runner/pipeline/payroll_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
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
#include "runner/pipeline/saver.h"
#include "runner/store/schema.h"
#include "runner/store/tab_n_store.h"

namespace tervok::runner {

namespace {

constexpr std::size_t kBatchLoans = 128;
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

void read_loans(Database& db, const RunOptions& options, const RunContext& context,
                Pipeline& pipeline) {
  const Payroll& payroll = *context.payroll;
  try {
    std::vector<Param> params;
    if (options.loan) params.emplace_back(*options.loan);
    auto rows = db.query(loans_query(db, options.loan.has_value()), params);
    const int columns = rows->column_count();
    const bool parse = options.threads < kThreadsReaderCopiesOnly;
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

struct Summary {
  long loans = 0;
  long loans_with_rows = 0;
  long rows = 0;
  long rows_rounded_to_zero = 0;
  long inactive = 0;
  long not_granted = 0;
  // Of `tervok check`, over the whole database; -1: they could not be
  // counted; none: not counted, for a run of one loan.
  std::optional<long> warnings;
};

// What ends a run before its end, besides its loans: SIGINT or SIGTERM, an
// output that cannot be written (the rows' buffer, the trace file, the
// clipboard file). Nothing while the run may go on.
std::optional<Failure> run_stopped(RunContext& hs, BufferedStdout& out, std::FILE* trace,
                                   const std::string& trace_file, const Summary& s,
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

// Prints the run's summary line to standard error; `saved` with --save
// once the rows are committed.
void print_summary(const RunOptions& options, const RunContext& hs, const Payroll& payroll,
                   const Summary& s, const ConceptTotals& per_concept, double seconds,
                   bool saved) {
  std::cerr << "tervok: period " << options.period
            << (options.shard ? ", shard " + shard_text(*options.shard) : std::string()) << ": "
            << s.loans << " loans, "
            << s.loans_with_rows << " with deductions, " << s.rows << " rows";
  if (s.rows_rounded_to_zero > 0) {
    std::cerr << " (and " << s.rows_rounded_to_zero << " posted amounts that round to "
              << units_text(0, hs.money.decimals) << ": no payroll item)";
  }
  for (const auto& [concepto, t] : per_concept) {
    std::cerr << "; " << concepto << " " << t.rows << " rows, total " << t.text(hs.money);
  }
  std::cerr << "; " << hs.prompts.load() << " prompts, " << hs.failed_statements.load()
            << " failed ledger statements";
  // With employees listed, the period's payroll type selected the loans.
  if (!payroll.employees.empty()) {
    std::cerr << "; payroll " << payroll.tnm_code << " selected " << s.loans << " loans ("
              << s.inactive << " of inactive employees not run)";
  } else {
    std::cerr << "; EMPLEADOS lists no employees: every loan selected";
  }
  if (s.not_granted > 0) {
    std::cerr << "; " << s.not_granted << (s.not_granted == 1 ? " loan" : " loans")
              << " granted after the period (MSP.F_PRESTAMO) not run";
  }
  if (s.warnings && *s.warnings < 0) {
    std::cerr << "; warnings not counted (tervok check lists them)";
  } else if (s.warnings) {
    std::cerr << "; " << *s.warnings << (*s.warnings == 1 ? " warning" : " warnings")
              << (*s.warnings > 0 ? " (tervok check lists them)" : "");
  }
  if (saved) std::cerr << "; saved " << s.rows << " rows in TAB_N";
  char time[32];
  std::snprintf(time, sizeof time, "%.2f", seconds);
  std::cerr << "; " << time << " s\n";
}

}  // namespace

ExitStatus run_payroll(const RunOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  RunContext hs;
  hs.on_stop = options.on_stop;
  hs.clipboard_file = options.clipboard_file;

  // Saved rows keep their explanation: the engine works it out beside the
  // plug-in's rows (loan_engine.h).
  std::optional<Failure> cannot_start;
  const auto engine = make_loan_engine(
      {EngineOptions::Kind::kPlugin, options.plugin, /*explain=*/options.save}, &cannot_start);
  if (!engine) return print_failure(*cannot_start);

  std::unique_ptr<Database> reader;
  std::unique_ptr<TabNStore> store;
  Payroll payroll;
  LoanTotal total;
  std::unique_ptr<Database> warnings_db;
  std::vector<std::unique_ptr<Worker>> workers;
  std::FILE* trace = nullptr;
  bool run_order_index = false;
  long table_loans = 0;  // about the rows of MSP, to size the ranges and parts
  try {
    reader = open_database_to_read(options.db);
    check_schema(*reader);
    run_order_index = has_run_order_index(*reader);
    if (!options.loan && !run_order_index) {
      std::cerr << "tervok: note: table MSP has no index MSP_RUN_ORDER, so this run sorts all the "
                   "loans before the first one starts; `tervok init "
                << redacted(options.db)
                << "` adds it (and any other missing table or index) without changing any row\n";
    }
    payroll = load_payroll(*reader, options.period);
    hs.payroll = &payroll;
    hs.money = money_from_settings(payroll.settings);
    if (options.loan) {
      auto rows = reader->query("SELECT count(*) FROM MSP WHERE N_PRESTAMO = $1", {*options.loan});
      const long found = rows->next() ? static_cast<long>(rows->value(0).integer) : 0;
      if (found == 0) {
        throw DataError("the loan " + shown(*options.loan) +
                        " is not in table MSP (no row N_PRESTAMO=" + shown(*options.loan) + ")");
      }
      total.set(found);
      table_loans = found;
    } else if (options.threads > 1 && !run_order_index) {
      // The ranges by address keep every loan's address, and are made room
      // for by this count.
      table_loans = count_loans(*reader);
      if (!options.shard) total.set(table_loans);
    } else {
      bool exact = false;
      table_loans = estimated_loans(*reader, exact);
      if (exact && !options.shard) total.set(table_loans);
    }
    if (options.save) {
      // Every other connection of the run is closed before the save
      // commits, so that this one closes last: the log its commit leaves
      // is copied into the file at that close, in few large writes, rather
      // than page by page after the commit.
      store = std::make_unique<TabNStore>(open_database(options.db, Workload::kSave));
      store->begin(options.period, options.loan, options.shard);
      hs.explanations_as_bytes = store->explanation_as_bytes();
    }
    // A run of one loan is a look at that loan: the whole database's
    // warnings would take longer than the run. A quiet run shows no count.
    if (!options.loan && !options.quiet) warnings_db = open_database_to_read(options.db);
    // The count goes beside the run on the counting thread's connection;
    // without one, it is made here.
    if (!warnings_db && !total.known()) total.set(run_loans(*reader, options));
    for (int i = 0; i < options.threads; ++i) {
      workers.push_back(std::make_unique<Worker>(open_database_to_read(options.db), hs));
      // Only saved rows keep what their run read.
      workers.back()->digests_reads = options.save;
    }
  } catch (const std::exception& e) {
    return print_failure(failure_of(e));
  }
  if (!options.trace_file.empty()) {
    trace = std::fopen(options.trace_file.c_str(), "w");
    if (!trace) {
      std::cerr << "tervok: cannot write the trace file " << options.trace_file << ": "
                << std::strerror(errno) << "\n";
      return ExitStatus::kCannotStart;
    }
  }

  BufferedStdout out;
  if (!out.file()) return print_failure(*out.failure());
  auto writer = make_row_writer(options.format, out.file(), options.period, hs.money, options.csv);
  // On several threads the workers read the loans themselves, by ranges:
  // of employees where the run-order index lets each range be read without
  // sorting the table, otherwise of the loans' addresses where the database
  // has them; failing both, one reader thread reads them all. The employee
  // ranges are handed out as the scan of the index bounds them.
  std::unique_ptr<EmployeeRangeScan> scan;
  std::unique_ptr<LoanRanges> address_order;
  std::size_t range_loans = 0;  // none: one reader
  if (options.threads > 1 && !options.loan) {
    const std::size_t loans = static_cast<std::size_t>(table_loans);
    range_loans = std::clamp(
        loans / (static_cast<std::size_t>(options.threads) * kRangesPerThread), kMinRangeLoans,
        kRangeLoans);
    if (run_order_index) {
      scan = std::make_unique<EmployeeRangeScan>(range_loans);
    } else {
      try {
        std::vector<Database*> scanners;
        for (auto& w : workers) scanners.push_back(&w->db());
        address_order = address_ranges(*reader, scanners, range_loans, loans);
      } catch (const std::exception& e) {
        return print_failure(failure_of(e));
      }
    }
  }
  const LoanRanges* ranges = scan ? scan.get() : address_order.get();
  const std::size_t threads = static_cast<std::size_t>(options.threads);
  std::size_t ranges_ahead = threads * kRangesAheadPerThread;
  if (store && range_loans > 0) {
    ranges_ahead = std::max(threads, std::min(threads * kSavingRangesAheadPerThread,
                                              kSavingLoansAhead / range_loans));
  }
  Pipeline pipeline(threads * 4 + 4, ranges_ahead);
  if (!scan) pipeline.ranges_end(address_order ? address_order->count() : 1);
  // What fails before the first loan could run ends the run as it would
  // have before the run started: the loans' count and the ranges' scan.
  std::optional<Failure> scan_failure;
  std::thread reading([&] {
    if (scan) {
      try {
        const auto count =
            scan->scan(*reader, [&](std::size_t n) { return pipeline.ranges_bounded(n); });
        if (count) pipeline.ranges_end(*count);
      } catch (const std::exception& e) {
        scan_failure = failure_of(e);
        pipeline.stop(scan_failure);
      }
    } else if (!ranges) {
      read_loans(*reader, options, hs, pipeline);
    }
    // Closed here, beside the run, once it has read what it reads.
    reader.reset();
  });
  // The summary counts check's warnings, read on a connection of their own
  // beside the run so that the count adds no time to it, and by the
  // workers once they are out of loans.
  WarningsTally warnings;
  // Taken before the counting thread starts: it closes its connection when
  // it is done, maybe before the workers below start.
  const bool counts_warnings = warnings_db != nullptr;
  std::thread counting([&] {
    // Parts enough for every thread to take some, of at most the count's
    // own size.
    const std::size_t part_loans =
        std::clamp(static_cast<std::size_t>(table_loans) /
                       (static_cast<std::size_t>(options.threads) * kRangesPerThread),
                   kMinPartLoans, WarningCount::kPartLoans);
    if (!warnings_db) return;
    if (!total.known()) {
      try {
        total.set(run_loans(*warnings_db, options));
      } catch (const std::exception& e) {
        total.fail(failure_of(e));
        pipeline.stop(total.failure());
        warnings_db.reset();
        return;
      }
    }
    warnings.prepare_and_count(*warnings_db, part_loans);
    warnings_db.reset();
  });
  // On one thread the writing thread has time to spare beside the one
  // worker, and formats the rows itself; on several the workers do.
  const bool workers_format = options.threads > 1;
  const BatchWork work{*engine,
                       options,
                       *writer,
                       workers_format,
                       /*keep_results=*/trace != nullptr || !workers_format,
                       /*save=*/store != nullptr,
                       store && store->explanation_as_bytes()};
  FormattedRows formatted;  // the batch's rows formatted here, when the workers do not
  // The workers count down `working` once they are done with the run, and
  // close their connections after that.
  std::latch working(static_cast<std::ptrdiff_t>(workers.size()));
  std::vector<std::thread> running;
  // Made before the first thread starts, so that a thread that cannot start
  // leaves those already running to be stopped and joined.
  WorkersJoined joined(pipeline, running);
  for (std::size_t i = 0; i < workers.size(); ++i) {
    running.emplace_back([&, i] {
      run_batches(*workers[i], work, ranges, pipeline, counts_warnings ? &warnings : nullptr);
      working.count_down();
      // Each connection is closed on its own thread as soon as its worker
      // is done, beside the workers still running and the rows being
      // printed: the last one to close unmaps the database file, which at
      // 1M loans takes as long as printing their rows.
      workers[i].reset();
    });
  }

  // The rows are inserted on a thread of their own while this one prints.
  std::optional<Saver> saver;
  if (store) {
    saver.emplace(*store, kSavingBatchesQueued,
                  [&pipeline](const Failure& f) { pipeline.stop(f); });
  }
  Summary summary;
  Progress progress(options.progress);
  try {
    for (BatchKey key;;) {
      if (hs.aborted || pipeline.past_last_range(key.range)) break;
      if (auto stopped = run_stopped(hs, out, trace, options.trace_file, summary, total)) {
        pipeline.stop(std::move(stopped));
        hs.aborted = true;
        break;
      }
      auto batch = pipeline.next_done(key);
      if (!batch) {
        if (pipeline.stopped()) break;
        progress.update(summary.loans, total.known());
        continue;
      }
      key = batch->last_of_range ? BatchKey{key.range + 1, 0} : BatchKey{key.range, key.index + 1};
      summary.inactive += batch->inactive;
      summary.not_granted += batch->not_granted;
      summary.loans += batch->loans_run;
      summary.loans_with_rows += batch->loans_with_rows;
      summary.rows += batch->rows_posted;
      summary.rows_rounded_to_zero += batch->rows_rounded_to_zero;
      if (workers_format) {
        writer->write(batch->formatted);
      } else {
        formatted.bytes.clear();
        formatted.totals.clear();
        for (const LoanResult& r : batch->results) writer->format(r, formatted);
        writer->write(formatted);
      }
      if (trace) {
        for (const LoanResult& r : batch->results) {
          for (const auto& line : r.trace_lines) {
            std::fputs(line.c_str(), trace);
            std::fputc('\n', trace);
          }
        }
      }
      if (saver && !saver->hand_over(std::move(batch->saved))) break;
      if (batch->failure) {
        pipeline.stop(batch->failure);
        break;
      }
      progress.update(summary.loans, total.known());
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
  if (counts_warnings) summary.warnings = warnings.total();
  // An insert's failure stops the pipeline from the saving thread, so that
  // it is among the run's failures once the thread has ended.
  if (saver) saver->finish(/*drop=*/pipeline.failure().has_value() || hs.aborted);
  progress.clear();
  // A signal or an output failure while the workers finished still counts.
  if (auto stopped = run_stopped(hs, out, trace, options.trace_file, summary, total)) {
    pipeline.stop(std::move(stopped));
  }
  if (auto failed = close_trace(trace, options.trace_file)) pipeline.stop(std::move(failed));
  // The count's and the scan's failures come first, as when they were made
  // before any loan ran.
  if (auto failed = total.failure() ? total.failure() : scan_failure) {
    if (store) store->rollback();
    return print_failure(*failed);
  }

  const auto failure = pipeline.failure();
  const bool complete = !failure && !hs.aborted;
  if (!complete) {
    if (store) store->rollback();
    if (failure) {
      std::cerr << "tervok: " << failure->message << "\n";
      std::cerr << "tervok: nothing was printed"
                << (store ? " or saved (the save is one transaction: TAB_N is as it was)" : "")
                << "\n";
      return failure->status;
    }
    std::cerr << "tervok: the run was ended at the stop prompt after " << summary.loans
              << " of " << total.wait() << " loans; nothing was printed"
              << (store ? " or saved" : "") << "\n";
    return ExitStatus::kAborted;
  }
  writer->finish();
  // A row worked out while the ledger could not be read lacks the pending
  // ledger cap: such a run is shown but never replaces the saved rows.
  const bool unclean = hs.failed_statements > 0;
  if (store && unclean) {
    store->rollback();
    store.reset();
  }
  // The rows are printed first and saved only once all of them were
  // written: an output that fails leaves TAB_N as it was.
  if (const auto failed = publish_or_report(out, store ? "; nothing was saved" : "")) {
    if (store) store->rollback();
    return *failed;
  }
  if (store) {
    // The save commits once every worker's connection is closed, as it did
    // when they were closed before the rows were printed.
    joined.join();
    // A signal that came while the last rows were printed, or since,
    // still undoes the save.
    if (const int signal = interruption()) {
      store->rollback();
      std::cerr << "tervok: " << interrupted_message(signal)
                << " after the rows were printed; nothing was saved (the save is one "
                   "transaction: TAB_N is as it was)\n";
      return interruption_status(signal);
    }
    try {
      store->commit();
    } catch (const std::exception& e) {
      store->rollback();
      std::cerr << "tervok: the rows were printed, but could not be saved: "
                << failure_of(e).message << "\ntervok: nothing was saved\n";
      return ExitStatus::kBadData;
    }
    if (const int signal = interruption()) {
      std::cerr << "tervok: " << interruption_name(signal) << " came after the save was committed: "
                << "the period's rows are saved\n";
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!options.quiet) print_summary(options, hs, payroll, summary, writer->totals(), seconds,
                                     store != nullptr);
  if (unclean) {
    std::cerr << "tervok: " << hs.failed_statements.load()
              << " ledger statements failed: the run is not clean"
              << (options.save ? "; nothing was saved" : "") << "\n";
    return ExitStatus::kStatementsFailed;
  }
  return ExitStatus::kOk;
}

}  // namespace tervok::runner
