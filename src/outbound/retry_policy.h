// How often a request that got no answer at all is tried again, and how long to wait between tries.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace solbrane {

struct RetryPolicy {
  std::uint32_t retries = 0;  // further attempts after the first
  std::chrono::milliseconds wait{0};

  bool operator==(const RetryPolicy&) const = default;
};

// One atomic value, so that a request reads the count and the wait of the same policy.
class AtomicRetryPolicy {
 public:
  RetryPolicy load() const {
    const std::uint64_t packed = packed_.load(std::memory_order_acquire);
    return {static_cast<std::uint32_t>(packed >> 32U),
            std::chrono::milliseconds(static_cast<std::uint32_t>(packed))};
  }
  void store(RetryPolicy policy) {
    const auto waitMs =
        static_cast<std::uint64_t>(std::clamp<std::int64_t>(policy.wait.count(), 0, UINT32_MAX));
    packed_.store((std::uint64_t{policy.retries} << 32U) | waitMs, std::memory_order_release);
  }

 private:
  std::atomic<std::uint64_t> packed_{0};
};

}  // namespace solbrane
