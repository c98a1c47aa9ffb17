// SIGINT and SIGTERM as a request to stop: the first one is recorded, and
// the command that polls it ends cleanly (its transaction rolled back,
// nothing printed) with a message saying so; a second one of the same
// signal ends the process at once, as the default action would.
//
// The handler only stores the signal's number in a lock-free atomic: safe
// in a signal handler, and readable from any thread.
#ifndef TERVOK_RUNNER_STATUS_INTERRUPTION_H_
#define TERVOK_RUNNER_STATUS_INTERRUPTION_H_

#include <atomic>
#include <csignal>
#include <stdexcept>
#include <string>

#include "runner/status/exit_status.h"

namespace tervok::runner {

// Installs the handlers of SIGINT and SIGTERM (with SA_RESTART, so that
// the databases' system calls are not cut short). Call once, from main.
void catch_interruptions();

// The flag the handler sets: 0, or the number of the signal received.
const std::atomic<int>* interruption_flag();

// The signal received so far (SIGINT or SIGTERM), or 0.
int interruption();

// "SIGINT (Ctrl-C)" or "SIGTERM" for `signal`.
std::string interruption_name(int signal);

// The exit status of a command ended by `signal`: kInterrupted for SIGINT,
// kTerminated for SIGTERM.
ExitStatus interruption_status(int signal);

// For tests: forgets a signal received.
void reset_interruption();

// Thrown where a command polls the flag and finds a signal: whatever it
// was writing is rolled back as the exception leaves it.
class Interrupted : public std::runtime_error {
 public:
  explicit Interrupted(int signal) : std::runtime_error(interruption_name(signal)), signal_(signal) {}
  int signal() const { return signal_; }

 private:
  int signal_;
};

// Throws Interrupted when SIGINT or SIGTERM has come.
void throw_if_interrupted();

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_STATUS_INTERRUPTION_H_
