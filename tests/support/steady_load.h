// A long run of deliveries that never reaches the engine's bounds, and the allocator's own count
// of what stays allocated: how the memory test and the delivery benchmark look for leaks.
#pragma once

#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "outbound/delivery_engine.h"
#include "support/delivery_outcomes.h"

namespace solbrane::testing {

// Bytes the allocator has handed out and not got back, all arenas together. Unlike the resident
// size, it does not depend on what the allocator keeps cached or gives back to the system.
inline std::int64_t allocatedBytes() { return static_cast<std::int64_t>(mallinfo2().uordblks); }

// Sends `count` copies of `prototype`, never more than `window` unfinished at once so that none
// is dropped, then waits until each has ended and left the engine. False if that took longer
// than `limit`.
inline bool sendAndDrain(DeliveryEngine& engine, const Delivery& prototype, std::size_t count,
                         std::size_t window, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  };
  DeliveryOutcomes outcomes;
  for (std::size_t sent = 0; sent < count; ++sent) {
    if (sent >= window && !outcomes.waitFor(sent - window + 1, left())) return false;
    Delivery delivery = prototype;
    delivery.done = outcomes.recorder();
    if (!engine.deliver(std::move(delivery))) return false;
  }
  if (!outcomes.waitFor(count, left())) return false;
  // A completion runs just before its transfer is freed on the loop thread.
  while (engine.stats().inFlight != 0) {
    if (left().count() <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return true;
}

}  // namespace solbrane::testing
