#include "runner/pipeline/payroll_run.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <thread>

#include "common/text.h"
#include "runner/explain/explain.h"
#include "runner/pipeline/progress.h"
#include "runner/store/schema.h"
#include "runner/store/tab_n_store.h"

namespace tervok::runner {

namespace {

constexpr std::size_t kBatchLoans = 128;
// From this many worker threads on, the reader only copies the loan rows.
constexpr int kThreadsReaderCopiesOnly = 4;

// A failure that ends the run: its exit status and message.
struct Failure {
  int status;
  std::string message;
};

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

Failure failure_of(const std::exception& e) {
  if (const auto* db = dynamic_cast<const DatabaseError*>(&e)) {
    std::string message = db->what();
    if (!db->backend_message().empty() && message.find(db->backend_message()) == std::string::npos) {
      message += ": " + db->backend_message();
    }
    return {kExitBadData, message};
  }
  if (dynamic_cast<const DataError*>(&e)) return {kExitBadData, e.what()};
  return {kExitBadData, std::string("unexpected failure: ") + e.what()};
}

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

void read_loans(Database& db, const RunOptions& options, const Payroll& payroll,
                Pipeline& pipeline) {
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
      if (host_settings().aborted) break;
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

// On SQLite a worker reads through one read transaction, taken with its
// first statement and held until it has no more loans: every statement
// outside a transaction would take and drop the file's locks and check the
// file afresh, which costs more than the statement. Other connections can
// still read and take a write lock; the run's own saving commits only after
// every worker is done.
class WorkerReadTransaction {
 public:
  explicit WorkerReadTransaction(Database& db) : db_(db.kind() == "sqlite" ? &db : nullptr) {
    if (db_) db_->execute("BEGIN");
  }
  ~WorkerReadTransaction() {
    try {
      if (db_) db_->execute("COMMIT");
    } catch (const std::exception&) {
    }
  }

 private:
  Database* db_;
};

// Runs the batches through the plug-in's `entry`, or, when it is null,
// through the linked run with each loan's explanation.
// Every loan row is checked, so that bad data stops each shard as it stops
// a whole run; only the shard's loans run.
void run_batches(Worker& worker, void (*entry)(), const RunOptions& options,
                 const Payroll& payroll, Pipeline& pipeline) {
  try {
    WorkerReadTransaction reads(worker.db());
    while (auto batch = pipeline.take()) {
      batch->results.reserve(batch->count);
      for (std::size_t i = 0; i < batch->count; ++i) {
        if (host_settings().aborted) break;
        try {
          const Loan loan =
              batch->parsed ? std::move(batch->loans[i]) : loan_from_row(StoredRow(*batch, i), payroll);
          if (options.shard && !in_shard(loan.empleado, *options.shard)) continue;
          batch->results.push_back(entry ? worker.run(loan, entry) : run_explained(worker, loan));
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
}

// Copies the finished output to standard output.
void copy_to_stdout(std::FILE* from) {
  std::fflush(from);
  std::rewind(from);
  char buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, from)) > 0) {
    std::fwrite(buffer, 1, n, stdout);
  }
  std::fflush(stdout);
}

struct Summary {
  long loans = 0;
  long loans_with_rows = 0;
  long rows = 0;
  std::map<std::string, ConceptTotal> per_concept;
};

void print_summary(const RunOptions& options, const Summary& s, double seconds) {
  const HostSettings& hs = host_settings();
  std::cerr << "tervok: period " << options.period
            << (options.shard ? ", shard " + shard_text(*options.shard) : std::string()) << ": "
            << s.loans << " loans, "
            << s.loans_with_rows << " with deductions, " << s.rows << " rows";
  for (const auto& [concepto, t] : s.per_concept) {
    std::cerr << "; " << concepto << " " << t.rows << " rows, total " << t.total.text();
  }
  std::cerr << "; " << hs.prompts.load() << " prompts, " << hs.failed_statements.load()
            << " failed ledger statements";
  char time[32];
  std::snprintf(time, sizeof time, "%.2f", seconds);
  std::cerr << "; " << time << " s\n";
}

}  // namespace

std::string default_plugin_path() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "libtervok.so";
  std::string exe(path, static_cast<std::size_t>(n));
  return exe.substr(0, exe.rfind('/') + 1) + "libtervok.so";
}

int run_payroll(const RunOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  HostSettings& hs = host_settings();
  hs.on_stop = options.on_stop;
  hs.clipboard_file = options.clipboard_file;

  // A saved run goes through the run linked into the runner (the same core
  // the plug-in is built from), observed, so that every saved row keeps the
  // explanation of the run that posted it; any other run loads the plug-in.
  void (*entry)() = nullptr;
  if (!options.save) {
    void* plugin = dlopen(options.plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!plugin) {
      std::cerr << "tervok: cannot load the plug-in " << options.plugin << ": " << dlerror() << "\n";
      return 1;
    }
    entry = reinterpret_cast<void (*)()>(dlsym(plugin, "TERVOK"));
    if (!entry) {
      std::cerr << "tervok: the plug-in " << options.plugin << " has no TERVOK\n";
      return 1;
    }
  }

  std::unique_ptr<Database> reader;
  std::unique_ptr<TabNStore> store;
  Payroll payroll;
  long total_loans = 0;
  std::vector<std::unique_ptr<Worker>> workers;
  std::FILE* trace = nullptr;
  try {
    reader = open_database(options.db);
    check_schema(*reader);
    if (!options.loan && !has_run_order_index(*reader)) {
      std::cerr << "tervok: note: table MSP has no index MSP_RUN_ORDER, so this run sorts all the "
                   "loans before the first one starts; `tervok init "
                << redacted(options.db)
                << "` adds it (and any other missing table or index) without changing any row\n";
    }
    payroll = load_payroll(*reader, options.period);
    hs.payroll = &payroll;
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
    for (int i = 0; i < options.threads; ++i) {
      workers.push_back(std::make_unique<Worker>(open_database(options.db)));
    }
  } catch (const std::exception& e) {
    const Failure f = failure_of(e);
    std::cerr << "tervok: " << f.message << "\n";
    return f.status;
  }
  if (!options.trace_file.empty()) {
    trace = std::fopen(options.trace_file.c_str(), "w");
    if (!trace) {
      std::cerr << "tervok: cannot write the trace file " << options.trace_file << ": "
                << std::strerror(errno) << "\n";
      return 1;
    }
  }

  std::FILE* out = std::tmpfile();
  if (!out) {
    std::cerr << "tervok: cannot make a temporary file for the output: " << std::strerror(errno)
              << "\n";
    return 1;
  }
  auto writer = make_row_writer(options.format, out, options.period);
  Pipeline pipeline(static_cast<std::size_t>(options.threads) * 4 + 4);
  std::thread reading([&] { read_loans(*reader, options, payroll, pipeline); });
  std::vector<std::thread> running;
  for (auto& w : workers) {
    running.emplace_back(
        [&, worker = w.get()] { run_batches(*worker, entry, options, payroll, pipeline); });
  }

  Summary summary;
  Progress progress(options.progress, total_loans);
  try {
    for (std::size_t seq = 0;;) {
      if (hs.aborted) break;
      auto batch = pipeline.next_done(seq);
      if (!batch) {
        if (pipeline.at_end(seq)) break;
        progress.update(summary.loans);
        continue;
      }
      ++seq;
      for (const LoanResult& r : batch->results) {
        ++summary.loans;
        if (!r.rows.empty()) ++summary.loans_with_rows;
        summary.rows += static_cast<long>(r.rows.size());
        for (const auto& row : r.rows) {
          auto& t = summary.per_concept[row.concepto];
          ++t.rows;
          t.total.add(row.importe);
        }
        writer->loan(r);
        if (trace) {
          for (const auto& line : r.trace_lines) std::fprintf(trace, "%s\n", line.c_str());
        }
        if (store) store->add(r);
      }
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
  progress.clear();
  if (trace) std::fclose(trace);

  const auto failure = pipeline.failure();
  const bool complete = !failure && !hs.aborted;
  if (!complete) {
    if (store) store->rollback();
    if (failure) {
      std::cerr << "tervok: " << failure->message << "\n";
      std::cerr << "tervok: nothing was printed" << (store ? " or saved" : "") << "\n";
      return failure->status;
    }
    std::cerr << "tervok: the run was ended at the stop prompt after " << summary.loans
              << " of " << total_loans << " loans; nothing was printed"
              << (store ? " or saved" : "") << "\n";
    return kExitAborted;
  }
  writer->finish();
  // A row worked out while the ledger could not be read lacks the pending
  // ledger cap: such a run is shown but never replaces the saved rows.
  const bool unclean = hs.failed_statements > 0;
  if (store && unclean) {
    store->rollback();
    store.reset();
  }
  if (store) {
    try {
      store->commit();
    } catch (const std::exception& e) {
      store->rollback();
      std::cerr << "tervok: the rows could not be saved: " << failure_of(e).message
                << "\nnothing was saved\n";
      return kExitBadData;
    }
  }
  copy_to_stdout(out);
  std::fclose(out);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  print_summary(options, summary, seconds);
  if (unclean) {
    std::cerr << "tervok: " << hs.failed_statements.load()
              << " ledger statements failed: the run is not clean"
              << (options.save ? "; nothing was saved" : "") << "\n";
    return kExitStatementsFailed;
  }
  return kExitOk;
}

}  // namespace tervok::runner
