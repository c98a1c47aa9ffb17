// One payroll run: every loan of MSP (or one) through the LoanEngine, on N
// worker threads, with the rows written in loan order and, with `save`,
// stored in table TAB_N in one transaction.
//
// The loans stream through: a reader thread reads them in order, workers
// run them in batches, and the calling thread writes each batch as soon as
// the ones before it are written. Memory stays bounded by the batches in
// flight, whatever the number of loans. The output is the same for every
// number of threads.
//
// The RunContext (payroll, stop mode, clipboard file, counters, abort flag)
// belongs to run_payroll and is shared by its workers. With `save` the
// rows carry their explanations (loan_engine.h), so the engine's check of
// the plug-in against the core runs on every saved loan.
#ifndef TERVOK_RUNNER_PIPELINE_PAYROLL_RUN_H_
#define TERVOK_RUNNER_PIPELINE_PAYROLL_RUN_H_

#include <optional>
#include <string>

#include "runner/host/host_services.h"
#include "runner/status/exit_status.h"
#include "runner/output/output.h"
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

// Runs the payroll: kOk, kCannotStart (the plug-in, the trace file or the
// temporary output), kBadData, kAborted, kStatementsFailed or
// kEnginesDisagree (exit_status.h). Messages go to standard error, rows to
// standard output.
ExitStatus run_payroll(const RunOptions& options);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_PIPELINE_PAYROLL_RUN_H_
