/*
 * Runs a bounded queue between two threads under one mutex: hand_over() fills it, save_all()
 * empties it into the store, and spent parameters travel back the other way. finish() sets the
 * closing flag and joins the thread. An exception from the store becomes failure_, which wakes a
 * waiting writer and turns away its batches.
 */
#include "runner/pipeline/saver.h"

namespace tervok::runner {

Saver::Saver(TabNStore& store, std::size_t max_batches,
             std::function<void(const Failure&)> on_failure)
    : store_(store), max_batches_(max_batches), on_failure_(std::move(on_failure)) {
  thread_ = std::thread([this] { save_all(); });
}

Saver::~Saver() { finish(/*drop=*/true); }

bool Saver::hand_over(TabNRows rows) {
  std::vector<std::vector<Param>> spent;  // freed here, after the lock
  std::unique_lock<std::mutex> lock(m_);
  room_.wait(lock, [&] { return failure_ || queue_.size() < max_batches_; });
  if (failure_) return false;
  queue_.push_back(std::move(rows));
  spent.swap(spent_);
  queued_.notify_one();
  lock.unlock();
  return true;
}

std::optional<Failure> Saver::finish(bool drop) {
  {
    std::lock_guard<std::mutex> lock(m_);
    closing_ = true;
    if (drop) dropping_ = true;
    queued_.notify_one();
  }
  // Not joinable on a second call, so the destructor can follow an explicit finish().
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(m_);
  return failure_;
}

// The saving thread: inserts each queued batch in turn until finish().
void Saver::save_all() {
  for (;;) {
    TabNRows rows;
    {
      std::unique_lock<std::mutex> lock(m_);
      queued_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      // Tested before the queue, so that a drop skips both the waiting batches and the final
      // flush.
      if (dropping_) return;
      if (queue_.empty()) break;
      rows = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_one();
    }
    try {
      // Runs without the lock, so the writer can queue further batches during the insert.
      store_.add(std::move(rows));
    } catch (const std::exception& e) {
      fail(e);
      return;
    }
    std::vector<std::vector<Param>> spent = store_.take_spent();
    if (!spent.empty()) {
      std::lock_guard<std::mutex> lock(m_);
      for (auto& params : spent) spent_.push_back(std::move(params));
    }
  }
  // Everything handed over: the rows the store still keeps go in too.
  try {
    store_.flush();
  } catch (const std::exception& e) {
    fail(e);
  }
}

void Saver::fail(const std::exception& e) {
  const Failure failure = failure_of(e);
  {
    std::lock_guard<std::mutex> lock(m_);
    failure_ = failure;
    queue_.clear();
    room_.notify_all();
  }
  // Called after the lock is released, so the callback does not hold up the writer.
  on_failure_(failure);
}

}  // namespace tervok::runner
