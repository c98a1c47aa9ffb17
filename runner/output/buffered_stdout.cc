#include "runner/output/buffered_stdout.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runner/status/interruption.h"

namespace tervok::runner {

namespace {

// The folder of the temporary file: TMPDIR, or /tmp.
std::string temporary_folder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// Writes all of `data` to `fd`; false (errno set) when it cannot.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so without this the caller's strerror() would describe
      // some earlier error.
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Waits until `fd` takes a write or `interrupted` is set; returns false in
// the second case. A reader that reads nothing (a pager left waiting)
// would otherwise hold a write, and the signal with it, for as long as it
// likes.
bool wait_writable(int fd, const std::atomic<int>* interrupted) {
  if (!interrupted) return true;
  for (;;) {
    if (*interrupted) return false;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready != 0 && !(ready < 0 && errno == EINTR)) return true;  // writable, or the write says why not
  }
}

}  // namespace

BufferedStdout::BufferedStdout(std::size_t memory_bound) : memory_bound_(memory_bound) {
  // With no close callback, fclose() leaves spill_fd_ open, which publish() relies on to read the
  // rows back.
  const cookie_io_functions_t io{nullptr, &BufferedStdout::on_write, nullptr, nullptr};
  file_ = fopencookie(this, "w", io);
  if (!file_) {
    failure_ = Failure{ExitStatus::kCannotStart,
                       std::string("cannot make the buffer for the output: ") +
                           std::strerror(errno)};
  }
}

BufferedStdout::~BufferedStdout() {
  // Closing flushes pending bytes through append(), which may use or even create the temporary
  // file, so its descriptor is closed afterwards.
  if (file_) std::fclose(file_);
  if (spill_fd_ >= 0) ::close(spill_fd_);
}

ssize_t BufferedStdout::on_write(void* self, const char* data, std::size_t size) {
  return static_cast<BufferedStdout*>(self)->append(data, size);
}

// Called by stdio with each chunk: returns `size`, or -1 once the rows
// cannot be held (the stream's error flag is then set).
ssize_t BufferedStdout::append(const char* data, std::size_t size) {
  if (failure_) return -1;
  // Once the file exists every later chunk goes there, even one that would fit in memory;
  // otherwise the rows would change order. With a bound of 64 and 60 bytes held, a chunk of 10
  // goes whole to the file, and so does a following chunk of 2.
  if (spill_fd_ < 0 && memory_.size() + size <= memory_bound_) {
    memory_.append(data, size);
    return static_cast<ssize_t>(size);
  }
  if (spill_fd_ < 0) {
    std::string path = temporary_folder() + "/tervok-output.XXXXXX";
    // mkostemp() fills in the X's in `path` itself, so the unlink below gets the real name.
    spill_fd_ = mkostemp(path.data(), O_CLOEXEC);
    if (spill_fd_ < 0) {
      fail("cannot make a temporary file for the output in " + temporary_folder() +
           " (TMPDIR): " + std::strerror(errno));
      return -1;
    }
    ::unlink(path.c_str());
  }
  if (!write_all(spill_fd_, data, size)) {
    fail("cannot hold the output in a temporary file in " + temporary_folder() +
         " (TMPDIR) after " + std::to_string(this->size()) + " bytes: " + std::strerror(errno));
    return -1;
  }
  spilled_ += size;
  return static_cast<ssize_t>(size);
}

void BufferedStdout::fail(const std::string& message) {
  // Keeping the first failure lets append()'s detailed message survive the general one check()
  // adds when its flush fails.
  if (!failure_) failure_ = Failure{ExitStatus::kOutputFailed, message};
}

void BufferedStdout::write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), file_);
}

std::optional<Failure> BufferedStdout::check() {
  if (file_ && std::fflush(file_) != 0) fail("cannot hold the output: " + std::string(std::strerror(errno)));
  return failure_;
}

std::optional<Failure> BufferedStdout::publish(const std::atomic<int>* interrupted) {
  if (check()) return failure_;
  if (!file_) return failure_;
  std::fclose(file_);
  file_ = nullptr;
  const std::size_t total = size();
  std::size_t written = 0;
  // Whatever stdio holds of standard output goes first.
  if (std::fflush(stdout) != 0) {
    fail(std::string("cannot write to standard output: ") + std::strerror(errno));
    return failure_;
  }
  // A pipe or terminal that polls writable takes at least PIPE_BUF bytes
  // without blocking: a signal is then seen within a poll's wait.
  struct stat out_stat {};
  const bool regular = ::fstat(STDOUT_FILENO, &out_stat) == 0 && S_ISREG(out_stat.st_mode);
  const std::size_t kChunk = regular || !interrupted ? std::size_t{1} << 16 : PIPE_BUF;
  const auto copy = [&](const char* data, std::size_t n) {
    while (n > 0) {
      if ((interrupted && *interrupted) || !wait_writable(STDOUT_FILENO, interrupted)) {
        fail((interrupted && *interrupted ? interrupted_message(*interrupted) + " while printing"
                                          : std::string("stopped while printing")) +
             ", after " + std::to_string(written) + " of " + std::to_string(total) + " bytes");
        return false;
      }
      const std::size_t part = n < kChunk ? n : kChunk;
      if (!write_all(STDOUT_FILENO, data, part)) {
        fail(std::string("cannot write to standard output after ") + std::to_string(written) +
             " of " + std::to_string(total) + " bytes: " + std::strerror(errno));
        return false;
      }
      written += part;
      data += part;
      n -= part;
    }
    return true;
  };
  if (!copy(memory_.data(), memory_.size())) return failure_;
  std::string().swap(memory_);
  if (spill_fd_ >= 0) {
    if (::lseek(spill_fd_, 0, SEEK_SET) != 0) {
      fail(std::string("cannot read back the temporary file of the output: ") +
           std::strerror(errno));
      return failure_;
    }
    std::string buffer(1 << 16, '\0');
    for (;;) {
      const ssize_t n = ::read(spill_fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        fail(std::string("cannot read back the temporary file of the output: ") +
             std::strerror(errno));
        return failure_;
      }
      if (n == 0) break;
      if (!copy(buffer.data(), static_cast<std::size_t>(n))) return failure_;
    }
    ::close(spill_fd_);
    spill_fd_ = -1;
  }
  return std::nullopt;
}

std::string interrupted_message(int signal) {
  return "stopped by " + interruption_name(signal);
}

std::optional<Failure> publish_all(BufferedStdout& out) {
  if (const int signal = interruption()) {
    return Failure{interruption_status(signal), interrupted_message(signal) + "; nothing was printed"};
  }
  std::optional<Failure> failed = out.publish(interruption_flag());
  if (failed) {
    if (const int signal = interruption()) failed->status = interruption_status(signal);
    failed->message += "; the output is not complete";
  }
  return failed;
}

std::optional<ExitStatus> publish_or_report(BufferedStdout& out, const std::string& tail) {
  const std::optional<Failure> failed = publish_all(out);
  if (!failed) return std::nullopt;
  return print_failure(*failed, "tervok", tail);
}

}  // namespace tervok::runner
