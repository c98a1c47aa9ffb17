// The runner's commands in the order --help lists them, and the top level
// of its command line.
#include "runner/cli/command.h"
#include "runner/cli/command_entry.h"

namespace tervok::runner {

const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = {
      init_entry(), import_entry(), check_entry(), run_entry(), explain_entry(),
      report_entry(), schedule_entry(), periods_entry(), statement_entry(),
      journal_entry(),
      // A loan changed between payrolls, and its story.
      repay_entry(), payoff_entry(), change_entry(), write_off_entry(),
      history_entry(),
      // The loan book across periods.
      close_entry(), reopen_entry()};
  return table;
}

const std::vector<ExitStatusNote>& runner_exit_statuses() {
  static const std::vector<ExitStatusNote> statuses = {
      {"0", "done"},
      {"1", "the plug-in cannot be loaded or an output cannot be written"},
      {"2", "a usage error, a database that cannot be used or bad data"},
      {"3", "ended at a stop prompt"},
      {"4", "ledger statements failed"},
      {"5", "the plug-in and the runner's core disagree"},
      {"130/143", "ended by SIGINT/SIGTERM"}};
  return statuses;
}

RunnerCommandLine make_command_line(const std::string& version,
                                    const std::vector<CommandEntry>& table) {
  RunnerCommandLine line;
  line.app = std::make_unique<CLI::App>(
      "tervok: the payroll runner for loan deductions.\n"
      "Keeps the payroll's records in a SQL database (a SQLite file, or a\n"
      "postgresql:// URI), loads the loan-deduction plug-in libtervok.so and\n"
      "works out, for every loan of a payroll period, the interest, capital\n"
      "installment and charge to deduct.");
  CLI::App& app = *line.app;
  app.require_subcommand(1);
  app.set_version_flag("--version", "tervok " + version);
  app.footer(
      "Each command's --help lists its options and exit statuses. The database is the\n"
      "--db option or, when it is left out, the environment variable TERVOK_DB.\n" +
      runner_exit_status_footer());
  for (const CommandEntry& entry : table) {
    CLI::App* sub = app.add_subcommand(entry.name, entry.summary);
    sub->footer(exit_status_footer(entry));
    line.commands.push_back({&entry, sub, entry.options(sub)});
  }
  return line;
}

}  // namespace tervok::runner
