/*
 * Builds up the state for computing loans in steps: open() sets the target and the reader, load()
 * fills the payroll and points the shared context at it, and the workers are made on that context.
 * run_aside() keeps a second context and worker, so its counts stay apart.
 */
#include "runner/pipeline/run_session.h"

#include <utility>

#include "runner/db/open.h"
#include "runner/explain/observer.h"
#include "runner/store/money.h"

namespace tervok::runner {

RunSession::RunSession(const SessionSetup& setup) {
  context_.on_stop = setup.on_stop;
  context_.clipboard_file = setup.clipboard_file;
  if (setup.engine) engine_ = make_loan_engine(*setup.engine);
}

// The workers close before the context they point to.
RunSession::~RunSession() {
  aside_worker_.reset();
  workers_.clear();
}

Database& RunSession::open(const std::string& target) {
  target_ = target;
  reader_ = open_database_to_read(target);
  return *reader_;
}

void RunSession::check_schema() { runner::check_schema(*reader_); }

const Payroll& RunSession::load(const std::string& period) { return load(*reader_, period); }

const Payroll& RunSession::load(Database& db, const std::string& period) {
  // If loading throws, the earlier payroll and context stay as they were.
  payroll_ = load_payroll(db, period);
  context_.payroll = &payroll_;
  context_.money = money_from_settings(payroll_.settings);
  return payroll_;
}

void RunSession::add_workers(int count) {
  // When the third of four opens throws, the first two workers stay in the session.
  for (int i = 0; i < count; ++i) add_worker(open_database_to_read(target_));
}

Worker& RunSession::add_worker(std::unique_ptr<Database> db) {
  workers_.push_back(std::make_unique<Worker>(std::move(db), context_));
  return *workers_.back();
}

LoanResult RunSession::run_aside(const Loan& loan) {
  // Tests the worker, not the context: if opening its connection throws, the next call makes both
  // afresh.
  if (!aside_worker_) {
    aside_context_ = std::make_unique<RunContext>();
    aside_context_->on_stop = StopMode::kContinue;
    aside_worker_ = std::make_unique<Worker>(open_database_to_read(target_), *aside_context_);
  }
  // Copied at each call, since load() may have changed the money since the last one.
  aside_context_->payroll = context_.payroll;
  aside_context_->money = context_.money;
  aside_context_->explanations_as_bytes = context_.explanations_as_bytes;
  return run_explained(*aside_worker_, loan);
}

}  // namespace tervok::runner
