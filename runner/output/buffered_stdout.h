// Standard output made whole before any of it is shown: a command writes
// its rows to a temporary file, and copies them to standard output only
// when it succeeds, so that a failure halfway prints nothing.
//
// One BufferedStdout per command, used by one thread; it owns its file.
#ifndef TERVOK_RUNNER_OUTPUT_BUFFERED_STDOUT_H_
#define TERVOK_RUNNER_OUTPUT_BUFFERED_STDOUT_H_

#include <cstdio>
#include <optional>
#include <string_view>

#include "runner/output/exit_status.h"

namespace tervok::runner {

class BufferedStdout {
 public:
  // Makes the temporary file. On failure file() is null and the failure
  // (kCannotStart, with the system's reason) is in failure().
  BufferedStdout();
  ~BufferedStdout();
  BufferedStdout(const BufferedStdout&) = delete;
  BufferedStdout& operator=(const BufferedStdout&) = delete;

  // The file the output is written to; null when it could not be made.
  std::FILE* file() const { return file_; }
  const std::optional<Failure>& failure() const { return failure_; }

  // Appends `text`. REQUIRES: file() is not null.
  void write(std::string_view text);

  // Copies everything written to standard output, and drops the file.
  void publish();

 private:
  std::FILE* file_ = nullptr;
  std::optional<Failure> failure_;
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_OUTPUT_BUFFERED_STDOUT_H_
