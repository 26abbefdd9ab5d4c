// Counts the outcomes of deliveries and lets a test or benchmark wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "outbound/request.h"

namespace solbrane::testing {

class DeliveryOutcomes {
 public:
  // A completion that counts; it must not outlive this object.
  DeliveryDone recorder() {
    return [this](const OutboundOutcome& outcome) {
      const std::lock_guard lock(mutex_);
      ++(outcome.ok() ? answered_ : failed_);
      changed_.notify_all();
    };
  }

  // Whether `total` outcomes arrived within `limit`.
  bool waitFor(std::size_t total,
               std::chrono::milliseconds limit = std::chrono::milliseconds(60'000)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return answered_ + failed_ >= total; });
  }

  std::size_t answered() const {
    const std::lock_guard lock(mutex_);
    return answered_;
  }
  std::size_t failed() const {
    const std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t answered_ = 0;
  std::size_t failed_ = 0;
};

}  // namespace solbrane::testing
