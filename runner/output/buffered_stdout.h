// Standard output made whole before any of it is shown: a command writes
// its rows here, and they are copied to standard output only when the
// command succeeds, so that a failure halfway prints nothing.
//
// The rows are held in memory up to kMemoryBound bytes, then in a
// temporary file in the folder TMPDIR names (/tmp when it is unset), made
// with mkstemp and unlinked at once, so that nothing is left behind. Every
// write is checked: a failure to hold the rows (the temporary file's file
// system is full, or a file-size limit is reached) and a failure to copy
// them to standard output (a full disk, /dev/full, a closed pipe) are
// reported, never taken for success.
//
// One BufferedStdout per command, used by one thread; it owns its buffer
// and its file. file() is a stdio stream over the buffer, valid until
// publish() or destruction.
#ifndef TERVOK_RUNNER_OUTPUT_BUFFERED_STDOUT_H_
#define TERVOK_RUNNER_OUTPUT_BUFFERED_STDOUT_H_

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "runner/status/exit_status.h"

namespace tervok::runner {

class BufferedStdout {
 public:
  // Held in memory up to this many bytes; the rest goes to the temporary
  // file. Small enough that a run's memory does not grow with its rows (a
  // payroll of 100k loans prints about 8 MB of CSV), large enough that a
  // run of a few thousand rows never makes the file.
  static constexpr std::size_t kMemoryBound = std::size_t{4} << 20;

  // Makes the stream. On failure file() is null and the failure
  // (kCannotStart, with the system's reason) is in failure().
  // `memory_bound` is for tests that make the rows spill early.
  explicit BufferedStdout(std::size_t memory_bound = kMemoryBound);
  ~BufferedStdout();
  BufferedStdout(const BufferedStdout&) = delete;
  BufferedStdout& operator=(const BufferedStdout&) = delete;

  // The stream the output is written to; null when it could not be made.
  std::FILE* file() const { return file_; }
  // The first failure: the stream could not be made, or the rows could not
  // be held (kOutputFailed). Empty while every write has succeeded.
  const std::optional<Failure>& failure() const { return failure_; }

  // Appends `text`. REQUIRES: file() is not null.
  void write(std::string_view text);

  // Checks that every row written so far is held; the failure otherwise
  // (also kept in failure()).
  std::optional<Failure> check();

  // Copies everything written to standard output and flushes it, then
  // drops the buffer. Returns the failure when the rows could not be held
  // or standard output could not take them all (the message says how many
  // bytes of how many were written); nothing when all of it was written.
  // `interrupted`, when given, is polled between chunks: a true value
  // stops the copy (a failure saying so).
  std::optional<Failure> publish(const std::atomic<int>* interrupted = nullptr);

  // Bytes written so far.
  std::size_t size() const { return memory_.size() + spilled_; }

 private:
  static ssize_t on_write(void* self, const char* data, std::size_t size);
  ssize_t append(const char* data, std::size_t size);
  void fail(const std::string& message);

  std::size_t memory_bound_;
  std::FILE* file_ = nullptr;  // the stream over memory_ and spill_fd_
  std::string memory_;
  int spill_fd_ = -1;          // the temporary file, once memory is full
  std::size_t spilled_ = 0;    // bytes in the temporary file
  std::optional<Failure> failure_;
};

// Publishes `out`, unless SIGINT or SIGTERM came (interruption.h), which
// also stops a copy under way. Returns nothing when all of it was written;
// otherwise the failure or the interruption, with its status.
std::optional<Failure> publish_all(BufferedStdout& out);

// Publishes `out` as publish_all() does; on a failure prints it, followed by
// `tail` (what was not done, say "; nothing was saved"), and returns its
// status.
std::optional<ExitStatus> publish_or_report(BufferedStdout& out, const std::string& tail = "");

// The message of a command ended by `signal` before its end.
std::string interrupted_message(int signal);

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_OUTPUT_BUFFERED_STDOUT_H_
