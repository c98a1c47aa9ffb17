// What the commands, each described in its own file, share: the --db
// option, the CSV flags, printing a text whole; and each file's description
// of its command for the command table (command_entry.h).
//
// Thread-safety: used from main's thread only.
#ifndef TERVOK_RUNNER_CLI_COMMAND_H_
#define TERVOK_RUNNER_CLI_COMMAND_H_

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

#include "runner/cli/command_entry.h"
#include "runner/db/database.h"
#include "runner/output/output.h"

namespace tervok::runner {

// The environment variable that names the database when --db is left out.
inline constexpr const char* kDatabaseVariable = "TERVOK_DB";

// Adds --db to `command`, bound to `db`: required, unless TERVOK_DB names
// the database. Returns the option.
CLI::Option* add_db_option(CLI::App* command, std::string* db);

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

// print_whole() for a `make` that commits a change (a repayment, a change of
// terms, a write-off): once it has returned, the change is in the database,
// so a SIGINT or SIGTERM that came meanwhile no longer stops the text that
// says what changed. It is printed whole all the same, the signal is said
// to have come after the commit, and the status is 0.
int print_committed(const std::string& who, const std::function<std::string()>& make,
                    const std::string& tail);

// When a SIGINT or SIGTERM came while `who` ("tervok import") was
// committing, says on standard error that it came after the commit and
// what stands (`committed`: "the rows above were imported"): a signal
// cannot undo a commit.
void tell_signal_after_commit(const std::string& who, const std::string& committed);

// Flushes standard output, where `status`'s command has written: returns
// `status` when all of it was written, else prints why it was not and
// returns the status of an output failed (1).
int with_stdout_written(int status);

// Prints the statements `init` runs, for SQLite then PostgreSQL, to
// standard output; returns 0, or 1 when standard output cannot take them.
int print_schema();

// Each command's description, for the command table (command_table.cc).
CommandEntry init_entry();
CommandEntry import_entry();
CommandEntry check_entry();
CommandEntry run_entry();
CommandEntry explain_entry();
CommandEntry report_entry();
CommandEntry schedule_entry();
CommandEntry periods_entry();
CommandEntry statement_entry();
CommandEntry journal_entry();
// Changing a loan between payrolls, and its history (loan_change_commands.cc,
// history_command.cc).
CommandEntry repay_entry();
CommandEntry payoff_entry();
CommandEntry change_entry();
CommandEntry write_off_entry();
CommandEntry history_entry();
// The loan book across periods (close_command.cc).
CommandEntry close_entry();
CommandEntry reopen_entry();

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_CLI_COMMAND_H_
