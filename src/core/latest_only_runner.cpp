/*
 * One worker thread serves a one-slot mailbox: submit() fills it, loop() empties it and runs the
 * job unlocked, and drain() waits until both slot and worker are idle.
 */
#include "core/latest_only_runner.h"

#include <utility>

#include "core/background_queue.h"

namespace solbrane {

LatestOnlyRunner::LatestOnlyRunner() : worker_([this] { loop(); }) {}

LatestOnlyRunner::~LatestOnlyRunner() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

bool LatestOnlyRunner::submit(std::function<void()> job) {
  bool replaced = false;
  {
    std::lock_guard lock(mutex_);
    replaced = static_cast<bool>(waiting_);
    waiting_ = std::move(job);
  }
  wake_.notify_one();
  return replaced;
}

void LatestOnlyRunner::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !running_ && !waiting_; });
}

void LatestOnlyRunner::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return static_cast<bool>(waiting_) || stopping_; });
    // Tests the slot, not stopping_, so a job still waiting at destruction runs first.
    if (!waiting_) return;  // stopping, nothing left
    std::function<void()> job = std::exchange(waiting_, nullptr);
    // Set before unlocking, or drain() could find the slot empty mid-job and return early.
    running_ = true;
    lock.unlock();
    runReported(job);
    lock.lock();
    running_ = false;
    idle_.notify_all();
  }
}

}  // namespace solbrane
