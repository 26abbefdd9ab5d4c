/*
 * Checks that a runner executes one job at a time, replaces a job still waiting when a newer one
 * comes, and goes on working after a job throws. drain() comes before the results are read.
 */
#include "core/latest_only_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace solbrane {
namespace {

TEST(LatestOnlyRunner, RunsOneAtATimeAndOnlyTheLatestOfThoseThatWaited) {
  LatestOnlyRunner runner;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<int> ran;
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  const auto job = [&](int id) {
    return [&, id] {
      const int now = ++running;
      if (now > mostAtOnce) mostAtOnce = now;
      if (id == 1) {
        started.set_value();
        released.wait();
      }
      {
        std::lock_guard lock(mutex);
        ran.push_back(id);
      }
      --running;
    };
  };

  EXPECT_FALSE(runner.submit(job(1)));
  // Without this wait job 1 might still be queued when 2 arrives and be replaced by it. Once
  // started it blocks on released, so 2, 3 and 4 meet a busy runner.
  started.get_future().wait();
  EXPECT_FALSE(runner.submit(job(2)));
  EXPECT_TRUE(runner.submit(job(3)));  // 2 had not started: 3 takes its place
  EXPECT_TRUE(runner.submit(job(4)));
  release.set_value();
  runner.drain();

  EXPECT_EQ(ran, (std::vector<int>{1, 4}));
  EXPECT_EQ(mostAtOnce, 1);
}

TEST(LatestOnlyRunner, GoesOnAfterAJobThatThrows) {
  LatestOnlyRunner runner;
  runner.submit([] { throw std::runtime_error("no"); });
  runner.drain();
  bool ran = false;
  runner.submit([&ran] { ran = true; });
  runner.drain();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace solbrane
