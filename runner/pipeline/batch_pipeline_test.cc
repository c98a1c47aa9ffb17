// Tests of the ranges handed out while their bounds are still being found:
// workers get each range once it is bounded, and in order; the end, found
// late, ends the workers and the writer; a failed or stopped finding ends
// them with its failure.
#include "runner/pipeline/batch_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tervok::runner {
namespace {

// A batch of range `range`, the last of it.
std::unique_ptr<Batch> last_batch_of(std::size_t range) {
  auto batch = std::make_unique<Batch>();
  batch->key = {range, 0};
  batch->last_of_range = true;
  return batch;
}

// Workers that take ranges until there are none, handing one batch over
// for each; the ranges each took, in the order taken.
struct Workers {
  explicit Workers(Pipeline& pipeline, int count) : taken(count) {
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        while (const auto range = pipeline.take_range()) {
          taken[i].push_back(*range);
          pipeline.finished(last_batch_of(*range), /*pushed=*/false);
        }
      });
    }
  }
  // Waits for the workers; every range taken, each once.
  std::vector<std::size_t> join() {
    for (auto& t : threads) t.join();
    std::vector<std::size_t> all;
    for (const auto& ranges : taken) {
      for (std::size_t i = 1; i < ranges.size(); ++i) EXPECT_LT(ranges[i - 1], ranges[i]);
      all.insert(all.end(), ranges.begin(), ranges.end());
    }
    std::sort(all.begin(), all.end());
    return all;
  }
  std::vector<std::vector<std::size_t>> taken;
  std::vector<std::thread> threads;
};

// What the writer gets, range after range, until past the last range or a
// stop.
std::vector<std::size_t> write_all(Pipeline& pipeline) {
  std::vector<std::size_t> written;
  for (BatchKey key; !pipeline.past_last_range(key.range);) {
    auto batch = pipeline.next_done(key);
    if (!batch) {
      if (pipeline.stopped()) break;
      continue;
    }
    written.push_back(batch->key.range);
    key = {key.range + 1, 0};
  }
  return written;
}

std::vector<std::size_t> up_to(std::size_t n) {
  std::vector<std::size_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// The bounds come one by one while workers and the writer wait; the end is
// found only after the last range was already bounded and run. Also with
// every range known at once, and with one range.
TEST(BatchPipelineTest, RangesAreRunAsTheyAreBoundedAndTheEndFoundLateEndsTheRun) {
  for (const std::size_t ranges : {1, 2, 40}) {
    for (const bool streamed : {true, false}) {
      SCOPED_TRACE(std::to_string(ranges) + (streamed ? " streamed" : " known"));
      Pipeline pipeline(16, 4);
      if (!streamed) pipeline.ranges_end(ranges);
      Workers workers(pipeline, 3);
      std::vector<std::size_t> written;
      std::thread writer([&] { written = write_all(pipeline); });
      if (streamed) {
        for (std::size_t n = 1; n <= ranges; ++n) {
          EXPECT_TRUE(pipeline.ranges_bounded(n));
          std::this_thread::yield();
        }
        // The range after the last bound one may be the last: nobody takes
        // it before the end says whether it exists.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(pipeline.past_last_range(ranges));
        pipeline.ranges_end(ranges);
      }
      EXPECT_EQ(workers.join(), up_to(ranges));
      writer.join();
      EXPECT_EQ(written, up_to(ranges));
      EXPECT_TRUE(pipeline.past_last_range(ranges));
      EXPECT_FALSE(pipeline.stopped());
    }
  }
}

// An empty table: one range, made known before or after the workers wait.
TEST(BatchPipelineTest, NoBoundAtAllIsOneRange) {
  Pipeline pipeline(16, 4);
  Workers workers(pipeline, 2);
  pipeline.ranges_end(1);
  EXPECT_EQ(workers.join(), up_to(1));
  EXPECT_EQ(write_all(pipeline), up_to(1));
}

// The scan fails after bounding some ranges: the workers and the writer
// waiting for the next range end, with the scan's failure; and a stop of
// the run (a failed loan) ends the scan at its next bound.
TEST(BatchPipelineTest, AFailingOrStoppedScanEndsTheWaiting) {
  {
    Pipeline pipeline(16, 4);
    Workers workers(pipeline, 3);
    std::vector<std::size_t> written;
    std::thread writer([&] { written = write_all(pipeline); });
    EXPECT_TRUE(pipeline.ranges_bounded(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pipeline.stop(Failure{ExitStatus::kBadData, "cannot read the index"});
    const auto taken = workers.join();
    writer.join();
    EXPECT_LE(taken.size(), 2u);
    EXPECT_LE(written.size(), 2u);
    ASSERT_TRUE(pipeline.failure().has_value());
    EXPECT_EQ(pipeline.failure()->message, "cannot read the index");
  }
  {
    Pipeline pipeline(16, 4);
    EXPECT_TRUE(pipeline.ranges_bounded(1));
    pipeline.stop(Failure{ExitStatus::kBadData, "a loan failed"});
    EXPECT_FALSE(pipeline.ranges_bounded(2));
    EXPECT_EQ(pipeline.take_range(), std::nullopt);
  }
}

}  // namespace
}  // namespace tervok::runner
