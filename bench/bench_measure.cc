// bench_measure: runs a command and prints its wall time and peak memory.
//
//   bench_measure [--stdout FILE] [--stderr FILE] -- COMMAND [ARG...]
//
// The command's standard output and error go to the files given (as they
// are otherwise). When it ends, one line goes to standard output:
//
//   WALL_SECONDS PEAK_RSS_KB PEAK_ANON_KB
//
// the wall time from start to end, the command's peak resident memory (the
// kernel's maxrss of the child) and the peak of its anonymous resident
// memory (RssAnon of /proc/PID/status, read every 5 ms while it runs; 0
// where there is no /proc). The two differ by the file pages the command
// maps: a database file read through a memory map counts in maxrss once per
// connection that maps it, although those pages are the system's file cache,
// shared and given back under pressure. The exit status is the command's; 125
// when it could not be started or was ended by a signal.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

void redirect(const char* path, int fd) {
  const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (file < 0 || dup2(file, fd) < 0) {
    std::perror(path);
    _exit(125);
  }
  close(file);
}

// Returns RssAnon of process `pid` in KiB, or 0 when it cannot be read.
long anonymous_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* out = nullptr;
  const char* err = nullptr;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (i + 1 < argc && arg == "--stdout") out = argv[++i];
    else if (i + 1 < argc && arg == "--stderr") err = argv[++i];
    else break;
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: bench_measure [--stdout FILE] [--stderr FILE] -- COMMAND...\n");
    return 125;
  }

  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("bench_measure: fork");
    return 125;
  }
  if (child == 0) {
    if (out) redirect(out, STDOUT_FILENO);
    if (err) redirect(err, STDERR_FILENO);
    execvp(argv[i], argv + i);
    std::fprintf(stderr, "bench_measure: cannot run %s: %s\n", argv[i], std::strerror(errno));
    _exit(125);
  }
  int status = 0;
  rusage usage{};
  long peak_anonymous_kb = 0;
  for (;;) {
    const pid_t done = wait4(child, &status, WNOHANG, &usage);
    if (done < 0) {
      std::perror("bench_measure: wait4");
      return 125;
    }
    if (done == child) break;
    peak_anonymous_kb = std::max(peak_anonymous_kb, anonymous_kb(child));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f %ld %ld\n", seconds, usage.ru_maxrss, peak_anonymous_kb);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 125;
}
