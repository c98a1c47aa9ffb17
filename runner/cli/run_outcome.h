// What `tervok run` tells the user on standard error about its run: the
// note of a run that sorts every loan first, the failure or interruption
// that ended it and what it left undone, and the summary line of a run
// that ran to its end.
//
// Thread-safety: called on the command's thread, once the run's threads
// ended (tell_run_plan: before its loans start).
#ifndef TERVOK_RUNNER_CLI_RUN_OUTCOME_H_
#define TERVOK_RUNNER_CLI_RUN_OUTCOME_H_

#include "runner/pipeline/payroll_run.h"
#include "runner/status/exit_status.h"

namespace tervok::runner {

// Tells what of `plan` the user should know before the run: that it sorts
// every loan first, for want of the run-order index.
void tell_run_plan(const RunOptions& options, const RunPlan& plan);

// Tells how the run of `options` ended; returns its exit status.
ExitStatus tell_run_outcome(const RunOptions& options, const RunOutcome& outcome);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_CLI_RUN_OUTCOME_H_
