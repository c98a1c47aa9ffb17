// A progress line on standard error while a long run goes on in a terminal:
// loans done of the total, the rate and the time left (the total may be
// counted while the run goes on: until then, the loans done and the rate). Redrawn at most a few
// times a second; clear() removes it before the run's own messages.
//
// Not thread-safe: used by the run's writing thread only.
#ifndef TERVOK_RUNNER_PIPELINE_PROGRESS_H_
#define TERVOK_RUNNER_PIPELINE_PROGRESS_H_

#include <chrono>
#include <optional>

namespace tervok::runner {

class Progress {
 public:
  // `enabled` false makes every call a no-op.
  explicit Progress(bool enabled);
  // `done` loans of `total`, none while the total is not known.
  void update(long done, std::optional<long> total);
  void clear();

 private:
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_PIPELINE_PROGRESS_H_
