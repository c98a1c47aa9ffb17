#include "runner/output/buffered_stdout.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace tervok::runner {

BufferedStdout::BufferedStdout() : file_(std::tmpfile()) {
  if (!file_) {
    failure_ = Failure{ExitStatus::kCannotStart,
                       std::string("cannot make a temporary file for the output: ") +
                           std::strerror(errno)};
  }
}

BufferedStdout::~BufferedStdout() {
  if (file_) std::fclose(file_);
}

void BufferedStdout::write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), file_);
}

void BufferedStdout::publish() {
  if (!file_) return;
  std::fflush(file_);
  std::rewind(file_);
  char buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) std::fwrite(buffer, 1, n, stdout);
  std::fflush(stdout);
  std::fclose(file_);
  file_ = nullptr;
}

}  // namespace tervok::runner
