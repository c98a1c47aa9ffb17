// What the commands registered from their own files share: a subcommand
// with the function that carries it out once the command line is parsed,
// the --db option, and each command's list of exit statuses.
//
// Thread-safety: used from main's thread only.
#ifndef TERVOK_RUNNER_CLI_COMMAND_H_
#define TERVOK_RUNNER_CLI_COMMAND_H_

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

#include "runner/db/database.h"
#include "runner/output/output.h"

namespace tervok::runner {

struct Command {
  CLI::App* sub = nullptr;
  std::function<int()> run;  // returns the exit status
};

// The environment variable that names the database when --db is left out.
inline constexpr const char* kDatabaseVariable = "TERVOK_DB";

// Adds --db to `command`, bound to `db`: required, unless TERVOK_DB names
// the database. Returns the option.
CLI::Option* add_db_option(CLI::App* command, std::string* db);

// Sets the footer of `command` to "Exit status: " + `statuses`, followed by
// what every command shares (exit 2 for a usage error); `more` is put after
// it.
void set_exit_statuses(CLI::App* command, const std::string& statuses,
                       const std::string& more = "");

// The exit statuses of a command that an interruption ends cleanly.
inline constexpr const char* kInterruptedStatuses =
    "; 130 ended by SIGINT (Ctrl-C), 143 by SIGTERM (nothing printed or saved)";

// print_whole() of the text `make_text` makes of `db`, opened to read.
int print_from_database(const std::string& who, const std::string& db,
                        const std::function<std::string(Database&)>& make_text);

// Adds the flags that shape the CSV output for a spreadsheet to `command`.
void add_csv_flags(CLI::App* command, CsvOptions* csv);

// Prints the text `make` returns on standard output, whole (held until it
// is complete, so that a failure prints nothing of it), and returns the
// exit status: 0; 1 standard output could not take it, or the plug-in
// could not be loaded (EngineCannotStart); 2 when `make` throws a refusal
// (BookRefusal), bad data or a database failure. What it throws is shown as
// "tervok WHO: message" followed by `tail`.
int print_whole(const std::string& who, const std::function<std::string()>& make,
                const std::string& tail = "");

// Flushes standard output, where `status`'s command has written: returns
// `status` when all of it was written, else prints why it was not and
// returns the status of an output failed (1).
int with_stdout_written(int status);

// Prints the statements `init` runs, for SQLite then PostgreSQL, to
// standard output; returns 0, or 1 when standard output cannot take them.
int print_schema();

// Adds each command to `app`.
Command add_init_command(CLI::App& app);
Command add_import_command(CLI::App& app);
Command add_check_command(CLI::App& app);
Command add_run_command(CLI::App& app);
Command add_explain_command(CLI::App& app);
Command add_report_command(CLI::App& app);
Command add_schedule_command(CLI::App& app);
Command add_periods_command(CLI::App& app);
Command add_statement_command(CLI::App& app);
Command add_journal_command(CLI::App& app);
// Changing a loan between payrolls, and its history (loan_change_commands.cc,
// history_command.cc).
Command add_repay_command(CLI::App& app);
Command add_payoff_command(CLI::App& app);
Command add_change_command(CLI::App& app);
Command add_write_off_command(CLI::App& app);
Command add_history_command(CLI::App& app);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_CLI_COMMAND_H_
