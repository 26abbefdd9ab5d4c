/*
 * Reads the system's wall clock through the Clock interface, as one shared instance built on first
 * use.
 */
#include "core/clock.h"

#include <chrono>

namespace solbrane {
namespace {

class SystemClock final : public Clock {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace solbrane
