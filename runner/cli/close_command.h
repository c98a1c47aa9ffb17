// `tervok close` and `tervok reopen`: a saved period into the loan book,
// and the last close of a payroll type undone (runner/book/period_close.h).
//
// Their exit statuses are in their entries (close_entry(), reopen_entry()).
//
// Thread-safety: one command per process, on the calling thread.
#ifndef TERVOK_RUNNER_CLI_CLOSE_COMMAND_H_
#define TERVOK_RUNNER_CLI_CLOSE_COMMAND_H_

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

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_CLI_CLOSE_COMMAND_H_
