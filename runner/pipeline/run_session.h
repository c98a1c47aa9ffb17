// What every command that computes loans sets up, in one place: the loan
// engine, the run's context (the payroll and its money, the stop mode, the
// clipboard file, the counters), the reading connection the payroll is
// loaded from, and the workers, each on a connection of its own. Commands
// call its steps in the order they need (a run checks the schema before it
// notes a missing index, explain opens before it knows whether it loads).
//
// Who owns what: the session owns the engine, the context, the payroll the
// context points to, the reader and the workers; they live until the
// session ends or until closed one by one (close_reader, close_worker).
//
// Thread-safety: the steps are called on one thread. During a run, each
// worker is used by one thread, and close_worker(i) may be called on the
// thread that used worker i; close_reader on any one thread, once nothing
// else uses the reader.
#ifndef TERVOK_RUNNER_PIPELINE_RUN_SESSION_H_
#define TERVOK_RUNNER_PIPELINE_RUN_SESSION_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner/db/database.h"
#include "runner/host/host_services.h"
#include "runner/pipeline/loan_engine.h"
#include "runner/store/payroll_data.h"

namespace tervok::runner {

// How a session's loans are run and answered.
struct SessionSetup {
  // The engine its loans run through; none where the command runs the
  // linked core itself (run_explained).
  std::optional<EngineOptions> engine;
  StopMode on_stop = StopMode::kContinue;
  std::string clipboard_file;  // empty: none

  // The plug-in `plugin` as the engine, explaining with `explain`; stop
  // prompts go on unasked, nothing is put in a clipboard file.
  static SessionSetup plugin(const std::string& plugin, bool explain) {
    SessionSetup setup;
    setup.engine = EngineOptions{EngineOptions::Kind::kPlugin, plugin, explain};
    return setup;
  }
};

class RunSession {
 public:
  // Makes the engine, when the setup asks for one. Throws EngineCannotStart
  // when the plug-in cannot be loaded.
  explicit RunSession(const SessionSetup& setup);
  ~RunSession();
  RunSession(const RunSession&) = delete;
  RunSession& operator=(const RunSession&) = delete;

  // Opens the database `target` to read, as the session's reader: the
  // connection the payroll is loaded from, and the target add_workers()
  // and run_aside() open. Throws DatabaseError.
  Database& open(const std::string& target);
  // Checks the reader's schema (check_schema). REQUIRES: open().
  void check_schema();
  // Loads the payroll of `period` from the reader, or from `db`, and points
  // the context at it and at its money. A later load replaces it. Throws
  // DataError, DatabaseError.
  const Payroll& load(const std::string& period);
  const Payroll& load(Database& db, const std::string& period);

  // Adds `count` workers, each on a reading connection of its own to the
  // opened target; or one on `db`. Throws DatabaseError.
  void add_workers(int count);
  Worker& add_worker(std::unique_ptr<Database> db);

  // Runs `loan` through the linked core, explained, on a worker and a
  // context of their own (opened at the first call): a look at what the
  // loan reads today, whose prompts and failed statements count nothing in
  // the session's context. Throws what run_explained throws.
  // REQUIRES: open() and load().
  LoanResult run_aside(const Loan& loan);

  // REQUIRES: open(), and the reader not closed.
  Database& reader() { return *reader_; }
  // Closes the reader, once nothing reads through it.
  void close_reader() { reader_.reset(); }
  std::size_t worker_count() const { return workers_.size(); }
  // REQUIRES: i < worker_count(), and worker i not closed.
  Worker& worker(std::size_t i = 0) { return *workers_[i]; }
  // Closes worker `i`'s connection, on the thread that ran it.
  void close_worker(std::size_t i) { workers_[i].reset(); }
  RunContext& context() { return context_; }
  // REQUIRES: the setup asked for an engine.
  LoanEngine& engine() { return *engine_; }
  // REQUIRES: load().
  const Payroll& payroll() const { return payroll_; }

 private:
  std::unique_ptr<LoanEngine> engine_;
  RunContext context_;
  Payroll payroll_;
  std::string target_;
  std::unique_ptr<Database> reader_;
  std::vector<std::unique_ptr<Worker>> workers_;
  // Of run_aside: its own counters, the same payroll and money.
  std::unique_ptr<RunContext> aside_context_;
  std::unique_ptr<Worker> aside_worker_;
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_PIPELINE_RUN_SESSION_H_
