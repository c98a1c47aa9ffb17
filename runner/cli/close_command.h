// `tervok close` and `tervok reopen`: a saved period into the loan book,
// and the last close of a payroll type undone (runner/book/period_close.h).
//
// Exit status: 0 done; 2 refused or the database cannot be used, with the
// reason on standard error and nothing changed.
//
// Thread-safety: one command per process, on the calling thread.
#ifndef TERVOK_RUNNER_CLI_CLOSE_COMMAND_H_
#define TERVOK_RUNNER_CLI_CLOSE_COMMAND_H_

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>

namespace tervok::runner {

struct BookCommandOptions {
  std::string db;      // SQLite file or postgresql:// URI
  std::string period;  // CPR.CODIGO
  int threads = 1;     // close: threads of the check that the save still stands
  bool start_book = false;  // close: the first close may leave earlier periods behind
};

// Closes the period; returns the exit status.
int close_command(const BookCommandOptions& options);
// Reopens the period; returns the exit status.
int reopen_command(const BookCommandOptions& options);

// Adds the subcommands `close` and `reopen` to `app`. The returned function,
// called after parsing, runs whichever of them was given and returns its
// exit status, or nullopt when neither was.
std::function<std::optional<int>()> add_book_commands(CLI::App& app);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_CLI_CLOSE_COMMAND_H_
