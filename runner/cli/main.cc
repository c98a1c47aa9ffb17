// tervok: the payroll runner. Keeps the host's records in a SQL database,
// loads the loan-deduction plug-in and runs it for every loan of a period.
// main registers the commands (one file each), parses the command line and
// runs the one given; usage errors are reported the GNU way (exit status 2,
// "tervok:" first).
#include <CLI/CLI.hpp>
#include <csignal>
#include <iostream>

#include "runner/cli/close_command.h"
#include "runner/cli/command.h"
#include "runner/db/connection_target.h"
#include "runner/status/exit_status.h"
#include "runner/status/interruption.h"

#ifndef TERVOK_VERSION
#define TERVOK_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  using namespace tervok::runner;
  CLI::App app{
      "tervok: the payroll runner for loan deductions.\n"
      "Keeps the payroll's records in a SQL database (a SQLite file, or a\n"
      "postgresql:// URI), loads the loan-deduction plug-in libtervok.so and\n"
      "works out, for every loan of a payroll period, the interest, capital\n"
      "installment and charge to deduct."};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("tervok ") + TERVOK_VERSION);
  app.footer(
      "Each command's --help lists its options and exit statuses. The database is the\n"
      "--db option or, when it is left out, the environment variable TERVOK_DB.\n"
      "Exit status: 0 done; 1 the plug-in cannot be loaded or an output cannot be\n"
      "written; 2 a usage error, a database that cannot be used or bad data; 3 ended at\n"
      "a stop prompt; 4 ledger statements failed; 5 the plug-in and the runner's core\n"
      "disagree; 130 ended by SIGINT, 143 by SIGTERM.");

  const Command commands[] = {add_init_command(app),   add_import_command(app),
                              add_check_command(app),  add_run_command(app),
                              add_explain_command(app), add_report_command(app),
                              add_schedule_command(app), add_periods_command(app),
                              add_statement_command(app), add_journal_command(app),
                              // A loan changed between payrolls, and its story.
                              add_repay_command(app),  add_payoff_command(app),
                              add_change_command(app), add_write_off_command(app),
                              add_history_command(app)};
  const auto book_commands = add_book_commands(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return with_stdout_written(app.exit(e));
  } catch (const CLI::CallForAllHelp& e) {
    return with_stdout_written(app.exit(e));
  } catch (const CLI::CallForVersion& e) {
    return with_stdout_written(app.exit(e));
  } catch (const CLI::ParseError& e) {
    std::cerr << "tervok: " << redacted(e.what()) << "\n"
              << "Try 'tervok --help' (or 'tervok COMMAND --help') for more information.\n";
    return exit_code(ExitStatus::kUsage);
  }
  // The arguments are copied: a URI's password leaves the process list.
  scrub_passwords_in_arguments(argc, argv);
  // A file-size limit or a reader that went away makes a write fail (EFBIG,
  // EPIPE), reported as such, rather than end the process without a word:
  // a saving run then says that it saved nothing.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  catch_interruptions();

  if (const auto status = book_commands()) return *status;
  for (const Command& command : commands) {
    if (command.sub->parsed()) return command.run();
  }
  return exit_code(ExitStatus::kUsage);
}
