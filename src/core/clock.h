#pragma once

#include <chrono>
#include <cstdint>

#include "core/time_text.h"

namespace solbrane {

// The source of wall-clock time, behind an interface so that code whose behaviour depends on
// time (rotation names, retention, schedules, expiry) can be tested on a fake clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now() const = 0;
};

// The real clock; lives for the whole process.
Clock& systemClock();

// The current Unix time of `clock` in whole seconds (rounded down).
inline int64_t unixSeconds(const Clock& clock) {
  return std::chrono::floor<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

}  // namespace solbrane
