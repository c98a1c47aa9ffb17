// tervok: the payroll runner. Keeps the host's records in a SQL database,
// loads the loan-deduction plug-in and runs it for every loan of a period.
// main makes the command line from the command table, parses it and runs
// the command given; usage errors are reported the GNU way (exit status 2,
// "tervok:" first).
#include <CLI/CLI.hpp>
#include <csignal>
#include <iostream>

#include "runner/cli/command.h"
#include "runner/cli/command_entry.h"
#include "runner/db/connection_target.h"
#include "runner/status/exit_status.h"
#include "runner/status/interruption.h"

#ifndef TERVOK_VERSION
#define TERVOK_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  using namespace tervok::runner;
  // The commands come from the command table (command_table.cc).
  RunnerCommandLine line = make_command_line(TERVOK_VERSION);
  CLI::App& app = *line.app;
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

  for (const AddedCommand& command : line.commands) {
    if (command.sub->parsed()) return command.run();
  }
  return exit_code(ExitStatus::kUsage);
}
