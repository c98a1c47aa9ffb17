// `tervok report`: the saved rows of a period, read back from table TAB_N
// and written as `tervok run` writes them.
//
// The rows come in the runner's loan order (byte order of EMPLEADO, then
// N_PRESTAMO) and, within a loan, in posting order (SECUENCIA), whichever
// runs or shards saved them, and go through the same writers as a run's
// (runner/output.h): a period saved by N shards reports exactly what one
// unsharded run prints.
//
// Thread-safety: one report per process, on the calling thread.
#ifndef TERVOK_RUNNER_CLI_REPORT_COMMAND_H_
#define TERVOK_RUNNER_CLI_REPORT_COMMAND_H_

#include <string>

#include "runner/status/exit_status.h"
#include "runner/output/output.h"

namespace tervok::runner {

struct ReportOptions {
  std::string db;      // SQLite file or postgresql:// URI
  std::string period;  // CPR.CODIGO
  Format format = Format::kTable;
  CsvOptions csv;      // how kCsv is written
  bool quiet = false;  // no summary
};

// Writes the saved rows of the period to standard output and a one-line
// summary to standard error. Returns 0 when rows were written; 2 with a
// message on standard error, and nothing on standard output, when the
// database cannot be used or holds no saved row of the period (TAB_N
// missing, or no row of that PERIODO).
ExitStatus report_period(const ReportOptions& options);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_CLI_REPORT_COMMAND_H_
