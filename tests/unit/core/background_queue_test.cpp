/*
 * Checks that jobs posted from one thread run in order on another, that a throwing job does not
 * stop the rest, and that a bounded queue holds its producer back. The jobs note their numbers in
 * a shared record, which the tests read after a drain or poll until it has grown.
 */
#include "core/background_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "wait_until.h"

namespace solbrane {
namespace {

using namespace std::chrono_literals;

// Records the order in which jobs ran.
struct Ran {
  // Guards the order, which the worker extends while the test may be polling it. For the same
  // reason get() returns a copy.
  std::mutex mutex;
  std::vector<int> order;
  void add(int n) {
    std::lock_guard lock(mutex);
    order.push_back(n);
  }
  std::vector<int> get() {
    std::lock_guard lock(mutex);
    return order;
  }
};

TEST(BackgroundQueue, RunsJobsInOrderPastOneThatThrows) {
  for (const BackgroundQueue::Pace& pace :
       {BackgroundQueue::Pace{}, BackgroundQueue::Pace{.gather = 20ms, .maxQueued = 3}}) {
    Ran ran;
    // Declared after the record its jobs write to, so it is destroyed first.
    BackgroundQueue queue(pace);
    for (int i = 0; i < 10; ++i) {
      queue.post([&ran, i] {
        if (i == 4) throw std::runtime_error("boom");
        ran.add(i);
      });
    }
    queue.drain();
    EXPECT_EQ(ran.get(), (std::vector<int>{0, 1, 2, 3, 5, 6, 7, 8, 9}));
  }
}

TEST(BackgroundQueue, JobsPostedWhileGatheringRunAndEveryRunEndsWithItsHook) {
  Ran ran;
  // 0 marks the end of a run of jobs.
  BackgroundQueue queue(BackgroundQueue::Pace{.gather = 30ms, .afterRun = [&] { ran.add(0); }});
  queue.post([&] { ran.add(1); });
  ASSERT_TRUE(waitUntil([&] { return ran.get().size() == 2; }));
  // Most likely the worker is gathering now: these wait for the end of its wait.
  for (int i = 2; i <= 5; ++i) queue.post([&ran, i] { ran.add(i); });
  queue.drain();
  // Idle long past the gathering time: a new job still runs.
  std::this_thread::sleep_for(60ms);
  queue.post([&] { ran.add(6); });
  queue.drain();

  // How the jobs fall into runs depends on timing, so the zeros are taken out before comparing. 1
  // 0 2 3 4 5 0 6 0 passes, but two zeros in a row or a leading one would be a run without jobs.
  const std::vector<int> order = ran.get();
  std::vector<int> jobs;
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] != 0) jobs.push_back(order[i]);
    if (order[i] == 0) {
      EXPECT_TRUE(i > 0 && order[i - 1] != 0) << "a run without jobs";
    }
  }
  EXPECT_EQ(jobs, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(order.back(), 0);
}

// The first job occupies the worker and no longer counts as queued, so two more fit.
TEST(BackgroundQueue, ABoundedQueueMakesPostWaitForRoom) {
  Ran ran;
  BackgroundQueue queue(BackgroundQueue::Pace{.maxQueued = 2});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> running{false};
  queue.post([&, released] {
    running = true;
    released.wait();
    ran.add(0);
  });
  ASSERT_TRUE(waitUntil([&] { return running.load(); }));
  queue.post([&] { ran.add(1); });
  EXPECT_TRUE(queue.hasRoom());
  queue.post([&] { ran.add(2); });  // the queue is now full
  EXPECT_FALSE(queue.hasRoom());
  std::atomic<bool> thirdPosted{false};
  std::thread producer([&] {
    queue.post([&] { ran.add(3); });
    thirdPosted = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(thirdPosted.load());
  // Must come before the join: the producer waits for room, which appears only once the blocked
  // job ends.
  release.set_value();
  producer.join();
  queue.drain();
  EXPECT_TRUE(thirdPosted.load());
  EXPECT_EQ(ran.get(), (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace solbrane
