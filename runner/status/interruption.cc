/*
 * Turns SIGINT and SIGTERM into a number that ordinary code polls and, through
 * throw_if_interrupted(), into an exception.
 */
#include "runner/status/interruption.h"

namespace tervok::runner {

namespace {

std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free);

// A SIGTERM after a SIGINT replaces it, so the later signal decides the name and status.
void on_signal(int signal) { received = signal; }

}  // namespace

void catch_interruptions() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // The second signal of a kind finds the default action back in place.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

const std::atomic<int>* interruption_flag() { return &received; }

int interruption() { return received; }

std::string interruption_name(int signal) {
  return signal == SIGINT ? "SIGINT (Ctrl-C)" : signal == SIGTERM ? "SIGTERM" : "a signal";
}

ExitStatus interruption_status(int signal) {
  return signal == SIGTERM ? ExitStatus::kTerminated : ExitStatus::kInterrupted;
}

// Clears the number only: a handler already used up by SA_RESETHAND is not installed again.
void reset_interruption() { received = 0; }

void throw_if_interrupted() {
  if (const int signal = received) throw Interrupted(signal);
}

}  // namespace tervok::runner
