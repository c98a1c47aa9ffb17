#include "runner/pipeline/payroll_run.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "common/text.h"
#include "runner/check/check.h"
#include "runner/output/buffered_stdout.h"
#include "runner/output/interruption.h"
#include "runner/pipeline/loan_engine.h"
#include "runner/pipeline/progress.h"
#include "runner/pipeline/saver.h"
#include "runner/store/schema.h"
#include "runner/store/tab_n_store.h"

namespace tervok::runner {

namespace {

constexpr std::size_t kBatchLoans = 128;
// From this many worker threads on, the reader only copies the loan rows.
constexpr int kThreadsReaderCopiesOnly = 4;

// One value of a loan row as the reader copied it; a text lives in the
// batch's text arena.
struct StoredValue {
  ValueType type;
  int64_t integer;
  double real;
  std::size_t offset, size;
};

// A batch of loans. On many threads the reader does no more than copy the
// rows' values, since it alone paces the run, and the workers check them
// and turn them into loans; on few threads the reader has time to spare and
// hands over loans ready to run (`parsed`).
struct Batch {
  std::size_t seq = 0;
  std::size_t count = 0;  // loan rows
  int columns = 0;
  std::vector<StoredValue> values;  // count * columns, unless parsed
  std::string texts;
  bool parsed = false;
  std::vector<Loan> loans;  // count, when parsed
  std::vector<LoanResult> results;  // of the loans that ran, in order
  long inactive = 0;  // loans of the payroll's inactive employees, not run
  // The first loan that failed, in loan order: the rows before it are in
  // `results`, and the writer ends the run there, so that the message is
  // the same for every number of threads.
  std::optional<Failure> failure;

  void add_row(const Rows& rows) {
    for (int c = 0; c < columns; ++c) {
      const Value v = rows.value(c);
      values.push_back({v.type, v.integer, v.real, texts.size(), v.text.size()});
      texts.append(v.text);
    }
    ++count;
  }
};

// Row `index` of a batch, read back as the database's row.
class StoredRow final : public Rows {
 public:
  StoredRow(const Batch& batch, std::size_t index) : batch_(batch), index_(index) {}
  bool next() override { return false; }
  int column_count() const override { return batch_.columns; }
  std::string column_name(int) const override { return ""; }
  Value value(int column) const override {
    const StoredValue& s = batch_.values[index_ * static_cast<std::size_t>(batch_.columns) +
                                         static_cast<std::size_t>(column)];
    Value v;
    v.type = s.type;
    v.integer = s.integer;
    v.real = s.real;
    v.text = std::string_view(batch_.texts).substr(s.offset, s.size);
    return v;
  }

 private:
  const Batch& batch_;
  std::size_t index_;
};

// The batches between the reader, the workers and the writer.
class Pipeline {
 public:
  explicit Pipeline(std::size_t max_in_flight) : max_in_flight_(max_in_flight) {}

  // Reader: waits for room, then queues `batch`. False when the run stopped.
  bool push(std::unique_ptr<Batch> batch) {
    std::unique_lock<std::mutex> lock(m_);
    room_.wait(lock, [&] { return stopped_ || in_flight_ < max_in_flight_; });
    if (stopped_) return false;
    ++in_flight_;
    ++batches_read_;
    todo_.push_back(std::move(batch));
    work_.notify_one();
    return true;
  }
  void reading_done() {
    std::lock_guard<std::mutex> lock(m_);
    reading_done_ = true;
    work_.notify_all();
    done_cv_.notify_all();
  }
  // Worker: the next batch to run, or null when there is no more.
  std::unique_ptr<Batch> take() {
    std::unique_lock<std::mutex> lock(m_);
    work_.wait(lock, [&] { return stopped_ || !todo_.empty() || reading_done_; });
    if (stopped_ || todo_.empty()) return nullptr;
    auto batch = std::move(todo_.front());
    todo_.pop_front();
    return batch;
  }
  void finished(std::unique_ptr<Batch> batch) {
    std::lock_guard<std::mutex> lock(m_);
    done_[batch->seq] = std::move(batch);
    done_cv_.notify_all();
  }
  // Writer: the batch with sequence `seq`, or null at the end or on stop.
  std::unique_ptr<Batch> next_done(std::size_t seq) {
    std::unique_lock<std::mutex> lock(m_);
    done_cv_.wait_for(lock, std::chrono::milliseconds(200), [&] {
      return stopped_ || done_.count(seq) || (reading_done_ && seq >= batches_read_);
    });
    auto found = done_.find(seq);
    if (found == done_.end()) return nullptr;
    auto batch = std::move(found->second);
    done_.erase(found);
    --in_flight_;
    room_.notify_one();
    return batch;
  }
  bool at_end(std::size_t seq) {
    std::lock_guard<std::mutex> lock(m_);
    return stopped_ || (reading_done_ && seq >= batches_read_);
  }
  // Ends the run early; the first failure is kept.
  void stop(std::optional<Failure> failure) {
    std::lock_guard<std::mutex> lock(m_);
    if (failure && !failure_) failure_ = std::move(failure);
    stopped_ = true;
    room_.notify_all();
    work_.notify_all();
    done_cv_.notify_all();
  }
  std::optional<Failure> failure() {
    std::lock_guard<std::mutex> lock(m_);
    return failure_;
  }

 private:
  std::mutex m_;
  std::condition_variable room_, work_, done_cv_;
  std::deque<std::unique_ptr<Batch>> todo_;
  std::map<std::size_t, std::unique_ptr<Batch>> done_;
  std::size_t max_in_flight_;
  std::size_t in_flight_ = 0;
  std::size_t batches_read_ = 0;
  bool reading_done_ = false;
  bool stopped_ = false;
  std::optional<Failure> failure_;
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

void read_loans(Database& db, const RunOptions& options, const RunContext& context,
                Pipeline& pipeline) {
  const Payroll& payroll = *context.payroll;
  try {
    std::vector<Param> params;
    if (options.loan) params.emplace_back(*options.loan);
    auto rows = db.query(loans_query(db, options.loan.has_value()), params);
    const int columns = rows->column_count();
    const bool parse = options.threads < kThreadsReaderCopiesOnly;
    auto new_batch = [&] {
      auto b = std::make_unique<Batch>();
      b->columns = columns;
      b->parsed = parse;
      if (parse) {
        b->loans.reserve(kBatchLoans);
      } else {
        b->values.reserve(kBatchLoans * static_cast<std::size_t>(columns));
      }
      return b;
    };
    auto batch = new_batch();
    std::size_t seq = 0;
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
        batch->seq = seq++;
        if (!pipeline.push(std::move(batch))) return;
        batch = new_batch();
      }
    }
    if (batch->count > 0 || batch->failure) {
      batch->seq = seq++;
      pipeline.push(std::move(batch));
    }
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
        batch.loans.push_back(loan_from_row(StoredRow(batch, i), payroll));
      }
    } catch (const std::exception&) {
    }
  }
  worker.start_batch(batch.loans);
}

// Runs the batches through `engine`. On a backend that wants it, the worker
// reads through one read transaction held until it has no more loans
// (WorkerReads); other connections can still read and take a write lock,
// and the run's own saving commits only after every worker is done.
// Every loan row is checked, so that bad data stops each shard as it stops
// a whole run; only the shard's loans run.
void run_batches(Worker& worker, LoanEngine& engine, const RunOptions& options,
                 Pipeline& pipeline) {
  const Payroll& payroll = *worker.context().payroll;
  try {
    WorkerReads reads(worker.db());
    worker.set_snapshot_reads(reads.snapshot());
    while (auto batch = pipeline.take()) {
      batch->results.reserve(batch->count);
      if (worker.reads_in_batches()) start_batch(worker, *batch, payroll);
      for (std::size_t i = 0; i < batch->count; ++i) {
        if (worker.context().aborted) break;
        try {
          const Loan loan = i < batch->loans.size() ? std::move(batch->loans[i])
                                                    : loan_from_row(StoredRow(*batch, i), payroll);
          if (options.shard && !in_shard(loan.empleado, *options.shard)) continue;
          const Selection selection = select_loan(payroll, loan);
          // A loan asked for by number is run or refused, never skipped.
          if (options.loan && selection != Selection::kRun) {
            throw DataError(not_selected_message(payroll, loan, selection));
          }
          if (selection == Selection::kInactive) ++batch->inactive;
          if (selection != Selection::kRun) continue;
          batch->results.push_back(engine.run(worker, loan));
        } catch (const std::exception& e) {
          // An earlier loan than any failure the reader recorded.
          batch->failure = failure_of(e);
          break;
        }
      }
      pipeline.finished(std::move(batch));
    }
  } catch (const std::exception& e) {
    pipeline.stop(failure_of(e));
  }
  worker.set_snapshot_reads(false);
}

struct Summary {
  long loans = 0;
  long loans_with_rows = 0;
  long rows = 0;
  long rows_rounded_to_zero = 0;
  long inactive = 0;
  // Of `tervok check`, over the whole database; -1: they could not be
  // counted; none: not counted, for a run of one loan.
  std::optional<long> warnings;
  std::map<std::string, ConceptTotal> per_concept;
};

// What ends a run before its end, besides its loans: SIGINT or SIGTERM, an
// output that cannot be written (the rows' buffer, the trace file, the
// clipboard file). Nothing while the run may go on.
std::optional<Failure> run_stopped(RunContext& hs, BufferedStdout& out, std::FILE* trace,
                                   const std::string& trace_file, const Summary& s,
                                   long total_loans) {
  if (const int signal = interruption()) {
    return Failure{interruption_status(signal),
                   interrupted_message(signal) + " after " + std::to_string(s.loans) + " of " +
                       std::to_string(total_loans) + " loans"};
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
                   const Summary& s, double seconds, bool saved) {
  std::cerr << "tervok: period " << options.period
            << (options.shard ? ", shard " + shard_text(*options.shard) : std::string()) << ": "
            << s.loans << " loans, "
            << s.loans_with_rows << " with deductions, " << s.rows << " rows";
  if (s.rows_rounded_to_zero > 0) {
    std::cerr << " (and " << s.rows_rounded_to_zero << " posted amounts that round to "
              << units_text(0, hs.money.decimals) << ": no payroll item)";
  }
  for (const auto& [concepto, t] : s.per_concept) {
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
  long total_loans = 0;
  std::unique_ptr<Database> warnings_db;
  std::vector<std::unique_ptr<Worker>> workers;
  std::FILE* trace = nullptr;
  try {
    reader = open_database_to_read(options.db);
    check_schema(*reader);
    if (!options.loan && !has_run_order_index(*reader)) {
      std::cerr << "tervok: note: table MSP has no index MSP_RUN_ORDER, so this run sorts all the "
                   "loans before the first one starts; `tervok init "
                << redacted(options.db)
                << "` adds it (and any other missing table or index) without changing any row\n";
    }
    payroll = load_payroll(*reader, options.period);
    hs.payroll = &payroll;
    hs.money = money_from_settings(payroll.settings);
    {
      std::vector<Param> params;
      if (options.loan) params.emplace_back(*options.loan);
      auto rows = reader->query(
          std::string("SELECT count(*) FROM MSP") + (options.loan ? " WHERE N_PRESTAMO = $1" : ""),
          params);
      if (rows->next()) total_loans = static_cast<long>(rows->value(0).integer);
    }
    if (options.shard) total_loans = loans_in_shard(*reader, *options.shard);
    if (options.loan && total_loans == 0) {
      throw DataError("the loan " + shown(*options.loan) + " is not in table MSP (no row N_PRESTAMO=" +
                      shown(*options.loan) + ")");
    }
    if (options.save) {
      store = std::make_unique<TabNStore>(open_database(options.db));
      store->begin(options.period, options.loan, options.shard);
    }
    // A run of one loan is a look at that loan: the whole database's
    // warnings would take longer than the run. A quiet run shows no count.
    if (!options.loan && !options.quiet) warnings_db = open_database_to_read(options.db);
    for (int i = 0; i < options.threads; ++i) {
      workers.push_back(std::make_unique<Worker>(open_database_to_read(options.db), hs));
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
  Pipeline pipeline(static_cast<std::size_t>(options.threads) * 4 + 4);
  std::thread reading([&] { read_loans(*reader, options, hs, pipeline); });
  // The summary counts check's warnings, read on a connection of their own
  // beside the run so that the count adds no time to it.
  std::optional<long> warnings;
  if (warnings_db) warnings = -1;
  std::thread counting([&] {
    if (!warnings_db) return;
    try {
      warnings = count_payroll_warnings(*warnings_db);
    } catch (const std::exception&) {
      // The summary says they were not counted; the run itself goes on.
    }
  });
  std::vector<std::thread> running;
  for (auto& w : workers) {
    running.emplace_back(
        [&, worker = w.get()] { run_batches(*worker, *engine, options, pipeline); });
  }

  // The rows are inserted on a thread of their own while this one prints.
  std::optional<Saver> saver;
  if (store) {
    saver.emplace(*store, static_cast<std::size_t>(options.threads) * 4 + 4,
                  [&pipeline](const Failure& f) { pipeline.stop(f); });
  }
  Summary summary;
  Progress progress(options.progress, total_loans);
  try {
    for (std::size_t seq = 0;;) {
      if (hs.aborted) break;
      if (auto stopped = run_stopped(hs, out, trace, options.trace_file, summary, total_loans)) {
        pipeline.stop(std::move(stopped));
        hs.aborted = true;
        break;
      }
      auto batch = pipeline.next_done(seq);
      if (!batch) {
        if (pipeline.at_end(seq)) break;
        progress.update(summary.loans);
        continue;
      }
      ++seq;
      summary.inactive += batch->inactive;
      for (const LoanResult& r : batch->results) {
        ++summary.loans;
        if (!r.rows.empty()) ++summary.loans_with_rows;
        summary.rows += static_cast<long>(r.rows.size());
        summary.rows_rounded_to_zero += r.rows_rounded_to_zero;
        for (const auto& row : r.rows) summary.per_concept[row.concepto].add(row, hs.money);
        writer->loan(r);
        if (trace) {
          for (const auto& line : r.trace_lines) {
            std::fputs(line.c_str(), trace);
            std::fputc('\n', trace);
          }
        }
      }
      if (saver && !saver->hand_over(std::move(batch->results))) break;
      if (batch->failure) {
        pipeline.stop(batch->failure);
        break;
      }
      progress.update(summary.loans);
    }
  } catch (const std::exception& e) {
    pipeline.stop(failure_of(e));
  }
  if (hs.aborted) pipeline.stop(std::nullopt);
  reading.join();
  for (auto& t : running) t.join();
  counting.join();
  summary.warnings = warnings;
  // An insert's failure stops the pipeline from the saving thread, so that
  // it is among the run's failures once the thread has ended.
  if (saver) saver->finish(/*drop=*/pipeline.failure().has_value() || hs.aborted);
  progress.clear();
  // A signal or an output failure while the workers finished still counts.
  if (auto stopped = run_stopped(hs, out, trace, options.trace_file, summary, total_loans)) {
    pipeline.stop(std::move(stopped));
  }
  if (auto failed = close_trace(trace, options.trace_file)) pipeline.stop(std::move(failed));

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
              << " of " << total_loans << " loans; nothing was printed"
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
    try {
      store->commit();
    } catch (const std::exception& e) {
      store->rollback();
      std::cerr << "tervok: the rows were printed, but could not be saved: "
                << failure_of(e).message << "\ntervok: nothing was saved\n";
      return ExitStatus::kBadData;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!options.quiet) print_summary(options, hs, payroll, summary, seconds, store != nullptr);
  if (unclean) {
    std::cerr << "tervok: " << hs.failed_statements.load()
              << " ledger statements failed: the run is not clean"
              << (options.save ? "; nothing was saved" : "") << "\n";
    return ExitStatus::kStatementsFailed;
  }
  return ExitStatus::kOk;
}

}  // namespace tervok::runner
