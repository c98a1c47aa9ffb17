// One payroll run: every loan of MSP (or one) through the plug-in, on N
// worker threads, with the rows written in loan order and, with `save`,
// stored in table TAB_N in one transaction.
//
// The loans stream through: a reader thread reads them in order, workers
// run them in batches, and the calling thread writes each batch as soon as
// the ones before it are written. Memory stays bounded by the batches in
// flight, whatever the number of loans. The output is the same for every
// number of threads.
//
// Exit statuses (run_payroll's result):
//   0  the run completed cleanly
//   2  the database cannot be used or holds bad data; nothing printed or saved
//   3  the run was ended at a stop prompt; nothing printed or saved
//   4  the run completed, but ledger statements failed (counted in the summary)
#ifndef TERVOK_RUNNER_PIPELINE_PAYROLL_RUN_H_
#define TERVOK_RUNNER_PIPELINE_PAYROLL_RUN_H_

#include <optional>
#include <string>

#include "runner/host/host_services.h"
#include "runner/output/output.h"
#include "runner/store/shard.h"

namespace tervok::runner {

inline constexpr int kExitOk = 0;
inline constexpr int kExitBadData = 2;
inline constexpr int kExitAborted = 3;
inline constexpr int kExitStatementsFailed = 4;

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
};

// Runs the payroll and returns the exit status above. Messages go to
// standard error, rows to standard output.
int run_payroll(const RunOptions& options);

// The plug-in next to the running executable, or, when it is not there, the
// one in the library folder of the executable's installed prefix.
std::string default_plugin_path();

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_PIPELINE_PAYROLL_RUN_H_
