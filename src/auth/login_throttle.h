// Slows password guessing per client address. Each address may fail kFreeFailures log-ins in a
// row; after that it regains one attempt every kRegainInterval. While it has none left, its
// log-ins are refused at once, before any record is read or password compared. A client that
// logs in with the right password never spends an attempt, so a probe's log-ins never wait.
// Thread-safe; bounded to `capacity` addresses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"

namespace solbrane {

class LoginThrottle {
 public:
  static constexpr int kFreeFailures = 20;
  static constexpr std::chrono::seconds kRegainInterval{10};
  static constexpr size_t kDefaultCapacity = 4096;

  explicit LoginThrottle(const Clock& clock, size_t capacity = kDefaultCapacity)
      : clock_(clock), capacity_(capacity) {}

  // Nothing when `address` may try a log-in now; else the whole seconds until it may (at least
  // 1).
  std::optional<int64_t> waitBefore(std::string_view address);

  // A failed log-in from `address`; true when it spent the address's last attempt (the moment
  // to log that its log-ins now wait).
  bool noteFailure(std::string_view address);

  // Addresses of one IPv6 /64 network count as one client: such a network is one site's, and
  // each of its hosts picks addresses freely. IPv4 addresses stand for themselves.
  static std::string clientKey(std::string_view address);

 private:
  struct Credit {
    double attempts;
    int64_t updatedMs;  // when `attempts` was last brought up to date
  };
  int64_t nowMs() const;
  // The attempts of `credit` at `now`, regained ones included.
  static double attemptsAt(const Credit& credit, int64_t now);
  // Makes room for one more address: forgets those back at their full credit, and if none is,
  // any one.
  void makeRoomLocked(int64_t now);

  const Clock& clock_;
  const size_t capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, Credit> credits_;  // guarded by mutex_
};

}  // namespace solbrane
