#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace solbrane {

// Runs jobs one at a time on a thread of its own, for work where only the latest request
// matters: a job submitted while another runs waits, and a newer submission replaces the one
// waiting. So a burst of requests costs at most one run under way and one waiting, never a
// thread or a run each. A job that throws is reported on standard error.
class LatestOnlyRunner {
 public:
  LatestOnlyRunner();
  // Lets a job under way and the one waiting finish.
  ~LatestOnlyRunner();
  LatestOnlyRunner(const LatestOnlyRunner&) = delete;
  LatestOnlyRunner& operator=(const LatestOnlyRunner&) = delete;

  // Returns at once; true when the job replaced one that had not started.
  bool submit(std::function<void()> job);

  // Blocks until no job runs or waits.
  void drain();

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::function<void()> waiting_;  // guarded by mutex_
  bool running_ = false;           // guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  std::thread worker_;
};

}  // namespace solbrane
