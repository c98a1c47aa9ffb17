// The runner's exit statuses, and the one place where a failure becomes a
// status and a message.
//
// The runner's one error style (the README's layout section says why):
// - A failure that ends a command is thrown (DataError, DatabaseError,
//   BookRefusal, Interrupted, EnginesDisagree, and EngineCannotStart with
//   its Failure); each command catches once and turns what it caught into
//   a Failure by failure_of(), printed by print_failure().
// - A failure that must cross threads (workers, the saver, held standard
//   output) travels as a Failure value; the joining thread prints or
//   throws it.
// - What a command lists rather than stops at (check's and import's
//   problems, a CSV file's first unreadable line, a stored explanation that
//   cannot be read) is a value in its result, never an exception or an
//   out-parameter; "none" is std::nullopt or an empty list, not "".
//
// Every command returns an ExitStatus; main() returns it as the process's
// status. Plain values and pure functions; thread-safe.
#ifndef TERVOK_RUNNER_STATUS_EXIT_STATUS_H_
#define TERVOK_RUNNER_STATUS_EXIT_STATUS_H_

#include <exception>
#include <stdexcept>
#include <string>

namespace tervok::runner {

enum class ExitStatus : int {
  kOk = 0,  // the command completed cleanly
  // The command could not start: the plug-in cannot be loaded, or a file it
  // writes (the trace, the temporary output) cannot be made.
  kCannotStart = 1,
  // An output the command writes (standard output, the trace or clipboard
  // file, the temporary file that holds the rows) could not be written to
  // its end; nothing printed as if complete, nothing saved.
  kOutputFailed = 1,
  // The command line is wrong (an unknown option, a missing or bad value),
  // as GNU tools report it; the message begins "tervok:".
  kUsage = 2,
  // The database cannot be used or holds bad data; nothing printed or saved.
  kBadData = 2,
  // The run was ended at a stop prompt; nothing printed or saved.
  kAborted = 3,
  // The run completed, but ledger statements failed (counted in the summary).
  kStatementsFailed = 4,
  // The plug-in and the runner's own core worked out different rows for a
  // loan (named in the message); nothing printed or saved.
  kEnginesDisagree = 5,
  // Ended by SIGINT or SIGTERM (128 + the signal, as a shell reports it);
  // nothing printed, nothing saved.
  kInterrupted = 130,
  kTerminated = 143,
};

// The process exit status of `status`.
inline int exit_code(ExitStatus status) { return static_cast<int>(status); }

// A failure that ends a command: its exit status and message.
struct Failure {
  ExitStatus status;
  std::string message;
};

// The status and message of exception `e`: a DatabaseError's message with
// the database's own text after it (unless it holds that text already),
// a DataError's, BookRefusal's or EnginesDisagree's message, any other
// exception as an unexpected failure. All but EnginesDisagree are kBadData.
Failure failure_of(const std::exception& e);

// Prints "WHO: MESSAGE" and then `tail` (say "; nothing was imported") and a
// line end to standard error; returns f.status. The one way a command
// shows the failure that ends it.
ExitStatus print_failure(const Failure& f, const std::string& who = "tervok",
                         const std::string& tail = "");

// Thrown when the loan book refuses what a command asks of it (a close, a
// reopen, a change of a loan that would leave the book wrong): the message
// says why; the command changes nothing.
class BookRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown when the plug-in's rows of a loan differ from the runner's core's.
class EnginesDisagree : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_STATUS_EXIT_STATUS_H_
