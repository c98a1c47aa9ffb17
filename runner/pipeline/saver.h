// The thread that saves a run's rows: the run's writer hands it each batch
// of loans' rows once they are printed, made ahead by the workers in the
// form the store binds (runner/store/tab_n_rows.h), and it inserts them
// into the TAB_N store in the order handed over, so that printing and
// inserting go on side by side and neither waits for the other's
// statements, and the one saving thread does no more than bind and insert:
// the parameters it has bound go back to the writer, which frees them at
// its next hand_over().
//
// At most `max_batches` batches wait at a time: hand_over() blocks while
// the queue is full, so that memory stays flat however many loans the run
// has. The first error of an insert ends the saving; it is kept, and every
// later hand_over() returns false at once.
//
// Thread-safety: hand_over(), finish() and failure() are called by one
// thread (the run's writer); the store is used by the saving thread only,
// from construction until finish() returns.
// REQUIRES: the store outlives the Saver and is begun.
#ifndef TERVOK_RUNNER_PIPELINE_SAVER_H_
#define TERVOK_RUNNER_PIPELINE_SAVER_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runner/status/exit_status.h"
#include "runner/store/tab_n_rows.h"
#include "runner/store/tab_n_store.h"

namespace tervok::runner {

class Saver {
 public:
  // Starts the saving thread on `store`. `on_failure` is called once, from
  // the saving thread, with the first insert's error (to stop the run).
  Saver(TabNStore& store, std::size_t max_batches,
        std::function<void(const Failure&)> on_failure);
  // Stops the thread (as finish()) if it still runs.
  ~Saver();
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;

  // Queues `rows` to be inserted after those handed over before. Waits
  // while the queue is full. Returns false, dropping `rows`, once an
  // insert has failed.
  bool hand_over(TabNRows rows);

  // Inserts what is queued and what the store keeps (or, with `drop` true,
  // drops what is queued), then ends the thread. Returns the first insert's error, if any. Further calls return
  // the same.
  std::optional<Failure> finish(bool drop = false);

 private:
  // The saving thread's loop.
  void save_all();
  // Keeps `e` as the saving's failure, drops what is queued and reports it.
  void fail(const std::exception& e);

  TabNStore& store_;
  std::size_t max_batches_;
  std::function<void(const Failure&)> on_failure_;
  std::mutex m_;
  std::condition_variable queued_, room_;
  std::deque<TabNRows> queue_;
  std::vector<std::vector<Param>> spent_;  // bound, for hand_over() to free
  bool closing_ = false;
  bool dropping_ = false;
  std::optional<Failure> failure_;
  std::thread thread_;
};

}  // namespace tervok::runner

#endif  // TERVOK_RUNNER_PIPELINE_SAVER_H_
