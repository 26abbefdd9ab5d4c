#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace solbrane {

// Runs small housekeeping jobs (file retention, compression) one after another on one thread,
// so that the caller never waits for them. A job that throws is reported on standard error and
// the queue goes on with the next one.
//
// Thread-safe. The process-wide queue lives until the process ends; a local one finishes its
// queued jobs when destroyed.
class BackgroundQueue {
 public:
  BackgroundQueue();
  ~BackgroundQueue();
  BackgroundQueue(const BackgroundQueue&) = delete;
  BackgroundQueue& operator=(const BackgroundQueue&) = delete;

  void post(std::function<void()> job);

  // Blocks until every job posted before the call has finished.
  void drain();

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool busy_ = false;                       // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::thread worker_;
};

BackgroundQueue& housekeepingQueue();

}  // namespace solbrane
