/*
 * Holds the time as an atomic tick count, so a test can move it while other threads read it.
 */
#pragma once

#include <atomic>
#include <chrono>

#include "core/clock.h"

namespace solbrane {

// A clock that moves only when told to.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SystemTime start) : now_(start.time_since_epoch().count()) {}
  SystemTime now() const override { return SystemTime(SystemTime::duration(now_.load())); }
  void advance(std::chrono::milliseconds by) {
    // Converts to the clock's own ticks first, since now_ counts those.
    now_ += std::chrono::duration_cast<SystemTime::duration>(by).count();
  }
  void set(SystemTime t) { now_ = t.time_since_epoch().count(); }

 private:
  std::atomic<SystemTime::rep> now_;
};

}  // namespace solbrane
