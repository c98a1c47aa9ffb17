/*
 * Turns the finished outcome of a payroll run into messages on standard error and hands back the
 * exit status. Ends other than a completed run get a message that says what was printed or saved,
 * and return at once. A completed run goes on to the summary line, unless quiet, and then to the
 * count of failed ledger statements. Nothing here writes to standard output, which is left to the
 * rows. Database targets and most failure messages pass through redacted() before they are shown.
 */
#include "runner/cli/run_outcome.h"

#include <cstdio>
#include <iostream>

#include "runner/db/connection_target.h"
#include "runner/output/buffered_stdout.h"
#include "runner/status/interruption.h"

namespace tervok::runner {

namespace {

// Prints the summary line of a run that ran to its end.
void print_summary(const RunOptions& options, const RunOutcome& o) {
  // The summary is one line built from clauses joined by "; ", so a new clause must bring its own
  // separator and leave the newline to the last one, the time.
  const RunSummary& s = o.summary;
  std::cerr << "tervok: period " << options.period
            << (options.shard ? ", shard " + shard_text(*options.shard) : std::string()) << ": "
            << s.loans << " loans, "
            << s.loans_with_rows << " with deductions, " << s.rows << " rows";
  if (s.rows_rounded_to_zero > 0) {
    std::cerr << " (and " << s.rows_rounded_to_zero << " posted amounts that round to "
              << units_text(0, o.money.decimals) << ": no payroll item)";
  }
  for (const auto& [concepto, t] : o.totals) {
    std::cerr << "; " << concepto << " " << t.rows << " rows, total " << t.text(o.money);
  }
  std::cerr << "; " << o.prompts << " prompts, " << o.failed_statements
            << " failed ledger statements";
  // With employees listed, the period's payroll type selected the loans.
  if (o.employees_listed) {
    std::cerr << "; payroll " << o.tnm_code << " selected " << s.loans << " loans ("
              << s.inactive << " of inactive employees not run)";
  } else {
    std::cerr << "; EMPLEADOS lists no employees: every loan selected";
  }
  if (s.not_granted > 0) {
    std::cerr << "; " << s.not_granted << (s.not_granted == 1 ? " loan" : " loans")
              << " granted after the period (MSP.F_PRESTAMO) not run";
  }
  // Three cases: no value prints nothing, a negative one means the warnings were not counted, and
  // the rest are counts. 0 gives "0 warnings", 1 gives "1 warning (tervok check lists them)".
  if (s.warnings && *s.warnings < 0) {
    std::cerr << "; warnings not counted (tervok check lists them)";
  } else if (s.warnings) {
    std::cerr << "; " << *s.warnings << (*s.warnings == 1 ? " warning" : " warnings")
              << (*s.warnings > 0 ? " (tervok check lists them)" : "");
  }
  if (o.saved) std::cerr << "; saved " << s.rows << " rows in TAB_N";
  char time[32];
  // snprintf is bounded by the buffer's size, so a huge value would be cut short, not overrun it.
  // 12.5 prints as 12.50.
  std::snprintf(time, sizeof time, "%.2f", o.seconds);
  std::cerr << "; " << time << " s\n";
}

}  // namespace

void tell_run_plan(const RunOptions& options, const RunPlan& plan) {
  // `quiet` is not consulted, so the note appears even with --quiet.
  if (!plan.sorts_all_loans) return;
  std::cerr << "tervok: note: table MSP has no index MSP_RUN_ORDER, so this run sorts all the "
               "loans before the first one starts; `tervok init "
            << redacted(options.db)
            << "` adds it (and any other missing table or index) without changing any row\n";
}

// The failure is dereferenced without a test, so whoever builds the outcome must set it for
// kCannotStart, kFailed, kOutputFailed and kSaveFailed.
ExitStatus tell_run_outcome(const RunOptions& options, const RunOutcome& o) {
  using End = RunOutcome::End;
  switch (o.end) {
    case End::kCannotStart:
      // The status comes from print_failure here, not from `o.status` as in the other ends.
      return print_failure(*o.failure);
    case End::kFailed:
      std::cerr << "tervok: " << redacted(o.failure->message) << "\n";
      std::cerr << "tervok: nothing was printed"
                << (o.saving ? " or saved (the save is one transaction: TAB_N is as it was)" : "")
                << "\n";
      return o.status;
    case End::kEndedAtPrompt:
      std::cerr << "tervok: the run was ended at the stop prompt after " << o.summary.loans
                << " of " << o.total_loans << " loans; nothing was printed"
                << (o.saving ? " or saved" : "") << "\n";
      return o.status;
    case End::kOutputFailed:
      // Unlike the ends above, this one does not claim that nothing was printed, since part of the
      // rows may already be out.
      print_failure(*o.failure, "tervok", o.saving ? "; nothing was saved" : "");
      return o.status;
    case End::kInterrupted:
      std::cerr << "tervok: " << interrupted_message(o.signal)
                << " after the rows were printed; nothing was saved (the save is one "
                   "transaction: TAB_N is as it was)\n";
      return o.status;
    case End::kSaveFailed:
      std::cerr << "tervok: the rows were printed, but could not be saved: "
                << redacted(o.failure->message) << "\ntervok: nothing was saved\n";
      return o.status;
    case End::kDone:
      break;
  }
  // A signal that arrives after the commit cannot undo it. The user is told so, and the summary
  // still follows.
  if (o.saved && o.signal) {
    std::cerr << "tervok: " << interruption_name(o.signal)
              << " came after the save was committed: the period's rows are saved\n";
  }
  if (!options.quiet) print_summary(options, o);
  // Stands outside the `quiet` test, so --quiet does not hide failed statements.
  if (o.failed_statements > 0) {
    std::cerr << "tervok: " << o.failed_statements
              << " ledger statements failed: the run is not clean"
              << (options.save ? "; nothing was saved" : "") << "\n";
  }
  return o.status;
}

}  // namespace tervok::runner
