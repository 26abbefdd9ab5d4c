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
  for (const BackgroundQueue::Pace pace :
       {BackgroundQueue::Pace{}, BackgroundQueue::Pace{.gather = 20ms, .maxQueued = 3}}) {
    Ran ran;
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

TEST(BackgroundQueue, JobsPostedWhileGatheringRunWithoutAWakeUp) {
  Ran ran;
  BackgroundQueue queue(BackgroundQueue::Pace{.gather = 30ms});
  queue.post([&] { ran.add(1); });
  ASSERT_TRUE(waitUntil([&] { return ran.get().size() == 1; }));
  // The worker is now gathering: these are picked up when its wait ends, in order.
  for (int i = 2; i <= 5; ++i) queue.post([&ran, i] { ran.add(i); });
  ASSERT_TRUE(waitUntil([&] { return ran.get().size() == 5; }));
  EXPECT_EQ(ran.get(), (std::vector<int>{1, 2, 3, 4, 5}));
  // Idle long past the gathering time: a new job still runs at once.
  std::this_thread::sleep_for(60ms);
  queue.post([&] { ran.add(6); });
  queue.drain();
  EXPECT_EQ(ran.get().back(), 6);
}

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
  queue.post([&] { ran.add(2); });  // the queue is now full
  std::atomic<bool> thirdPosted{false};
  std::thread producer([&] {
    queue.post([&] { ran.add(3); });
    thirdPosted = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(thirdPosted.load());
  release.set_value();
  producer.join();
  queue.drain();
  EXPECT_TRUE(thirdPosted.load());
  EXPECT_EQ(ran.get(), (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace solbrane
