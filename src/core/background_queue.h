#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
  // How a queue that carries a steady stream of small jobs paces itself.
  struct Pace {
    // Once out of jobs, the worker waits this long for more before it sleeps until woken, and
    // posts meanwhile do not wake it: it wakes about once per `gather` instead of once per job,
    // and a job waits at most that much longer to start.
    std::chrono::microseconds gather{0};
    // Beyond this many waiting jobs, post() waits for room, so that memory stays bounded when
    // the jobs cannot keep up; 0: no bound.
    size_t maxQueued = 0;
    // Runs on the worker after each run of jobs taken from the queue together, such as writing
    // out what those jobs gathered.
    std::function<void()> afterRun = nullptr;
  };

  BackgroundQueue();
  explicit BackgroundQueue(Pace pace);
  ~BackgroundQueue();
  BackgroundQueue(const BackgroundQueue&) = delete;
  BackgroundQueue& operator=(const BackgroundQueue&) = delete;

  // Waits only while a bounded queue is full.
  void post(std::function<void()> job);

  // Whether post() would find room now without waiting. A hint for callers that must not wait
  // (another producer may take the room first).
  bool hasRoom();

  // Blocks until every job posted before the call has finished.
  void drain();

 private:
  void loop();
  void runAll(std::deque<std::function<void()>>& batch);

  const Pace pace_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::condition_variable room_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  bool busy_ = false;                       // guarded by mutex_
  bool gathering_ = false;                  // guarded by mutex_: wakes up by itself
  bool stopping_ = false;                   // guarded by mutex_
  std::thread worker_;
};

// Runs a job of a worker thread; what it throws is reported on standard error, so that the
// worker goes on with the next job.
void runReported(const std::function<void()>& job);

}  // namespace solbrane
