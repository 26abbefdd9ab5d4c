/*
 * Hands jobs from posting threads to one worker thread. Posters append to jobs_ under mutex_;
 * loop() swaps the whole deque out and runs it unlocked, so posting goes on while jobs run. Three
 * conditions share that mutex: wake_ for the worker, room_ for posters facing a full queue, and
 * idle_ for drain().
 */
#include "core/background_queue.h"

#include <cstdio>
#include <exception>
#include <utility>

namespace solbrane {

BackgroundQueue::BackgroundQueue() : BackgroundQueue(Pace{}) {}

// worker_ is declared last, so the other members exist before the new thread enters loop() and
// reads them.
BackgroundQueue::BackgroundQueue(Pace pace) : pace_(std::move(pace)), worker_([this] { loop(); }) {}

BackgroundQueue::~BackgroundQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  room_.notify_all();
  worker_.join();
}

void BackgroundQueue::post(std::function<void()> job) {
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    if (pace_.maxQueued > 0) {
      room_.wait(lock, [this] { return jobs_.size() < pace_.maxQueued || stopping_; });
    }
    jobs_.push_back(std::move(job));
    wake = !gathering_;
  }
  if (wake) wake_.notify_one();
}

bool BackgroundQueue::hasRoom() {
  const std::lock_guard lock(mutex_);
  return pace_.maxQueued == 0 || jobs_.size() < pace_.maxQueued;
}

void BackgroundQueue::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

void runReported(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "background job failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "background job failed\n");
  }
}

void BackgroundQueue::runAll(std::deque<std::function<void()>>& batch) {
  for (auto& job : batch) runReported(job);
  batch.clear();
  if (pace_.afterRun) runReported(pace_.afterRun);
}

void BackgroundQueue::loop() {
  std::deque<std::function<void()>> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty() && !stopping_ && pace_.gather.count() > 0) {
      gathering_ = true;
      // The predicate ignores new jobs, so only stopping ends this wait early; post() sees
      // gathering_ and skips its notification.
      wake_.wait_for(lock, pace_.gather, [this] { return stopping_; });
      gathering_ = false;
    }
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left to do
    batch.swap(jobs_);
    // Set before unlocking: jobs_ is empty while the batch runs, and drain() would otherwise
    // return too soon.
    busy_ = true;
    lock.unlock();
    if (pace_.maxQueued > 0) room_.notify_all();
    runAll(batch);
    lock.lock();
    busy_ = false;
    if (jobs_.empty()) idle_.notify_all();
  }
}

}  // namespace solbrane
