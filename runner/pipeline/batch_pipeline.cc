#include "runner/pipeline/batch_pipeline.h"

#include <chrono>

namespace tervok::runner {

bool Pipeline::ranges_bounded(std::size_t n) {
  std::lock_guard<std::mutex> lock(m_);
  if (n > bounded_) {
    // Only a worker waiting for the next range to be bounded need wake.
    const bool waited = next_range_ >= bounded_ && next_range_ < n;
    bounded_ = n;
    if (waited) room_.notify_all();
  }
  return !stopped_;
}

void Pipeline::ranges_end(std::size_t count) {
  std::lock_guard<std::mutex> lock(m_);
  bounded_ = count;
  count_known_ = true;
  room_.notify_all();
  done_cv_.notify_all();
}

bool Pipeline::past_last_range(std::size_t range) {
  std::lock_guard<std::mutex> lock(m_);
  return past_last_locked(range);
}

bool Pipeline::push(std::unique_ptr<Batch> batch) {
  std::unique_lock<std::mutex> lock(m_);
  room_.wait(lock, [&] { return stopped_ || in_flight_ < max_in_flight_; });
  if (stopped_) return false;
  ++in_flight_;
  todo_.push_back(std::move(batch));
  work_.notify_one();
  return true;
}

void Pipeline::reading_done() {
  std::lock_guard<std::mutex> lock(m_);
  reading_done_ = true;
  work_.notify_all();
}

std::unique_ptr<Batch> Pipeline::take() {
  std::unique_lock<std::mutex> lock(m_);
  work_.wait(lock, [&] { return stopped_ || !todo_.empty() || reading_done_; });
  // After reading_done() the queue is still drained before null is returned; after a stop, batches
  // left in it are not handed out.
  if (stopped_ || todo_.empty()) return nullptr;
  auto batch = std::move(todo_.front());
  todo_.pop_front();
  return batch;
}

std::optional<std::size_t> Pipeline::take_range() {
  std::unique_lock<std::mutex> lock(m_);
  room_.wait(lock, [&] {
    return stopped_ || past_last_locked(next_range_) ||
           (next_range_ < bounded_ && next_range_ < writing_range_ + ranges_ahead_);
  });
  if (stopped_ || past_last_locked(next_range_)) return std::nullopt;
  return next_range_++;
}

void Pipeline::finished(std::unique_ptr<Batch> batch, bool pushed) {
  std::lock_guard<std::mutex> lock(m_);
  // push() did not count this batch, so it is counted here to balance the decrement in
  // next_done().
  if (!pushed) ++in_flight_;
  const BatchKey key = batch->key;
  done_[key] = std::move(batch);
  // next_done() sets waited_for_ under the same lock before it waits, so the writer misses no
  // batch.
  if (key == waited_for_) done_cv_.notify_all();
}

std::unique_ptr<Batch> Pipeline::next_done(BatchKey key) {
  std::unique_lock<std::mutex> lock(m_);
  // Moving the writer on shifts the window: with ranges_ahead_ 4 and the writer at range 2, ranges
  // up to 5 can be taken.
  if (key.range != writing_range_) {
    writing_range_ = key.range;
    room_.notify_all();
  }
  waited_for_ = key;
  // The wait ends after 200 ms, so null alone does not mean the end: the caller checks stopped()
  // or past_last_range() and may ask again for the same key.
  done_cv_.wait_for(lock, std::chrono::milliseconds(200), [&] {
    return stopped_ || done_.count(key) || past_last_locked(key.range);
  });
  auto found = done_.find(key);
  if (found == done_.end()) return nullptr;
  auto batch = std::move(found->second);
  done_.erase(found);
  --in_flight_;
  room_.notify_one();
  return batch;
}

void Pipeline::stop(std::optional<Failure> failure) {
  std::lock_guard<std::mutex> lock(m_);
  if (failure && !failure_) failure_ = std::move(failure);
  stopped_ = true;
  room_.notify_all();
  work_.notify_all();
  done_cv_.notify_all();
}

bool Pipeline::stopped() {
  std::lock_guard<std::mutex> lock(m_);
  return stopped_;
}

std::optional<Failure> Pipeline::failure() {
  std::lock_guard<std::mutex> lock(m_);
  return failure_;
}

}  // namespace tervok::runner
