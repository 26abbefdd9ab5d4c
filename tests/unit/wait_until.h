// Waits, in short steps and within a bound, for something that happens on another thread.
#pragma once

#include <chrono>
#include <thread>

namespace solbrane {

// True as soon as `condition()` holds; false once `limit` has passed without it.
template <typename Condition>
bool waitUntil(Condition condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace solbrane
