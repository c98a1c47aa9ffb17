// `tervok check`: every problem of a payroll database at once, and the
// warnings (runner/check/check.h).
#include <iostream>
#include <memory>
#include <optional>

#include "runner/book/loan_history.h"
#include "runner/check/check.h"
#include "runner/cli/command.h"
#include "runner/db/open.h"
#include "runner/output/buffered_stdout.h"
#include "runner/status/exit_status.h"

namespace tervok::runner {

namespace {

// Registers the check subcommand and carries it out: parsing fills a shared argument struct, and
// the action handed back later opens the database, gathers the whole report and prints it.
// Findings go to standard output, one a line, and the totals to standard error, which keeps them
// out of a pipe.
struct CheckArgs {
  std::string db;
  std::string period;
};

int run_check(const CheckArgs& args, bool with_period) {
  try {
    // Only read: a file the user may read but not write is checked as it
    // is run.
    auto db = open_database_to_read(args.db);
    CheckReport report =
        check_database(*db, with_period ? std::optional<std::string>(args.period) : std::nullopt);
    // Fields changed by hand since the change log's last change of them.
    const std::vector<std::string> hand_edits = hand_edit_warnings(*db);
    report.warnings.insert(report.warnings.end(), hand_edits.begin(), hand_edits.end());
    // The list is shown whole or not at all: a standard output that cannot
    // take it (a full disk, a closed descriptor) is a failure, never a
    // clean check.
    BufferedStdout out;
    if (!out.file()) return exit_code(print_failure(*out.failure(), "tervok check"));
    for (const auto& p : report.problems) out.write("error: " + p + "\n");
    for (const auto& w : report.warnings) out.write("warning: " + w + "\n");
    if (const auto failed = publish_or_report(out)) return exit_code(*failed);
    std::cerr << "tervok check: " << report.problems.size()
              << (report.problems.size() == 1 ? " problem, " : " problems, ")
              << report.warnings.size() << (report.warnings.size() == 1 ? " warning" : " warnings")
              << "\n";
    return report.problems.empty() ? exit_code(ExitStatus::kOk) : exit_code(ExitStatus::kBadData);
  } catch (const DatabaseError& e) {
    return exit_code(print_failure(failure_of(e), "tervok check"));
  }
}

// Adds check's options to `sub`; the function returned carries the command out.
RunCommand add_check_options(CLI::App* sub) {
  auto args = std::make_shared<CheckArgs>();
  add_db_option(sub, &args->db);
  auto* period = sub->add_option("--period", args->period, "Also check this period (CPR.CODIGO)");
  return [args, period] { return run_check(*args, period->count() > 0); };
}

}  // namespace

CommandEntry check_entry() {
  CommandEntry entry;
  entry.name = "check";
  entry.summary =
      "List every problem that would stop a run (bad values, repeated keys, references to\n"
      "missing rows, loans of unknown employees), each naming table, row and field, and the\n"
      "warnings a payroll clerk must see (loans with no balance for their capital concept,\n"
      "concepts blank in the four characters a posting keeps, elapsed-days loans with no date\n"
      "to count from, employees on no payroll), and the loan fields changed by hand since\n"
      "the last change that the logs CLOSE_LOG and LOAN_LOG hold of them.";
  entry.options = add_check_options;
  entry.exit_statuses = {
      {"0", "no problem (warnings may be listed)"},
      {"1", "standard output cannot be written to its end"},
      {"2", "problems listed, or the database cannot be used"},
      interrupted_statuses("(nothing printed)")};
  return entry;
}

}  // namespace tervok::runner
