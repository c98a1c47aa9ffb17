// What the commands registered from their own files share: a subcommand
// with the function that carries it out once the command line is parsed,
// and how a database failure is shown.
//
// Thread-safety: used from main's thread only.
#ifndef TERVOK_RUNNER_CLI_COMMAND_H_
#define TERVOK_RUNNER_CLI_COMMAND_H_

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

#include "runner/db/database.h"

namespace tervok::runner {

struct Command {
  CLI::App* sub = nullptr;
  std::function<int()> run;  // returns the exit status
};

// `e`'s message, followed by the database's own text when it adds to it.
std::string database_error_text(const DatabaseError& e);

// Prints the statements `init` runs, for SQLite then PostgreSQL, to
// standard output; returns 0.
int print_schema();

// Adds `tervok import` to `app`.
Command add_import_command(CLI::App& app);
// Adds `tervok check` to `app`.
Command add_check_command(CLI::App& app);
// Adds `tervok schedule` to `app`.
Command add_schedule_command(CLI::App& app);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_CLI_COMMAND_H_
