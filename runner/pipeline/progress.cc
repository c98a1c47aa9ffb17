/*
 * Redraws one status line in place on standard error, at a pace held down by a steady clock, and
 * remembers whether a line is showing so that it is erased only when there is one.
 */
#include "runner/pipeline/progress.h"

#include <cstdio>

namespace tervok::runner {

Progress::Progress(bool enabled)
    : enabled_(enabled), start_(std::chrono::steady_clock::now()), last_(start_) {}

void Progress::update(long done, std::optional<long> total) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // last_ starts equal to start_, so a run shorter than 250 ms draws nothing.
  if (now - last_ < std::chrono::milliseconds(250)) return;
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? done / seconds : 0;
  if (total) {
    // 1000 of 4000 loans in 2 s is a rate of 500, so 6 s are left, shown as 0:06.
    const long left = rate > 0 ? static_cast<long>((*total - done) / rate) : 0;
    std::fprintf(stderr, "\r\033[Ktervok: %ld of %ld loans, %.0f loans/s, %ld:%02ld left", done,
                 *total, rate, left / 60, left % 60);
  } else {
    std::fprintf(stderr, "\r\033[Ktervok: %ld loans, %.0f loans/s", done, rate);
  }
  std::fflush(stderr);
  shown_ = true;
}

void Progress::clear() {
  if (!enabled_ || !shown_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  shown_ = false;
}

}  // namespace tervok::runner
