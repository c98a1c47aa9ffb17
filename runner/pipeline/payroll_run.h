// One payroll run: every loan of MSP (or one) through the LoanEngine, on N
// worker threads, with the rows written in loan order and, with `save`,
// stored in table TAB_N in one transaction.
//
// The loans stream through: a reader thread reads them in order, workers
// run them in batches, and the calling thread writes each batch as soon as
// the ones before it are written. Memory stays bounded by the batches in
// flight, whatever the number of loans. The output is the same for every
// number of threads. What runs is planned first (run_plan.h).
//
// The run's RunSession (payroll, stop mode, clipboard file, counters,
// abort flag, workers) belongs to run_payroll. With `save` the rows carry
// their explanations (loan_engine.h), so the engine's check of the plug-in
// against the core runs on every saved loan.
//
// The rows go to standard output, the progress line and the prompts to
// standard error; how the run ended is returned, for the command to tell.
#ifndef TERVOK_RUNNER_PIPELINE_PAYROLL_RUN_H_
#define TERVOK_RUNNER_PIPELINE_PAYROLL_RUN_H_

#include <functional>
#include <optional>
#include <string>

#include "runner/output/output.h"
#include "runner/pipeline/run_plan.h"
#include "runner/status/exit_status.h"
#include "runner/store/money.h"

namespace tervok::runner {

// What a run counted of its loans and rows.
struct RunSummary {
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

// How a run ended, with what its command tells the user.
struct RunOutcome {
  enum class End {
    kCannotStart,    // nothing ran: `failure` (the plug-in, the database, the trace file)
    kFailed,         // a loan or an output failed: `failure`; nothing printed or saved
    kEndedAtPrompt,  // a stop prompt ended it after summary.loans of `total_loans`
    kOutputFailed,   // the rows could not all be printed: `failure`; nothing saved
    kInterrupted,    // `signal` came once the rows were printed: nothing saved
    kSaveFailed,     // the rows were printed, the save's commit failed: `failure`
    kDone,           // the rows were printed (and, with `saved`, saved)
  };
  End end = End::kDone;
  ExitStatus status = ExitStatus::kOk;
  std::optional<Failure> failure;
  // The run was to save its rows, and still was when it ended (a run whose
  // ledger statements failed saves nothing).
  bool saving = false;
  bool saved = false;      // kDone: the rows are committed
  int signal = 0;          // kInterrupted; kDone: a signal that came after the commit
  long total_loans = 0;    // kEndedAtPrompt: the loans it was to run

  // Of a run that ran to its end (kDone).
  RunSummary summary;
  ConceptTotals totals;  // per concept, as printed
  Money money;           // the payroll's items
  long prompts = 0;
  long failed_statements = 0;
  bool employees_listed = false;  // EMPLEADOS lists employees: the payroll type selected
  std::string tnm_code;           // the period's payroll type
  double seconds = 0;
};

// Called once the run is planned, before its payroll is loaded.
using RunPlanned = std::function<void(const RunPlan&)>;

// Runs the payroll. Its status is kOk, kCannotStart (the plug-in, the
// trace file or the temporary output), kBadData, kAborted,
// kStatementsFailed or kEnginesDisagree (exit_status.h).
RunOutcome run_payroll(const RunOptions& options, const RunPlanned& planned = {});

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_PIPELINE_PAYROLL_RUN_H_
