/*
 * Keeps a credit of log-in attempts per client, which failures spend and time gives back. Nothing
 * runs in the background: the regained part is worked out from the stored time whenever a credit
 * is read. waitBefore only reads, and noteFailure does not refuse by itself, so a caller asks the
 * first before checking a password and reports to the second after a failure.
 */
#include "auth/login_throttle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace solbrane {
namespace {

constexpr int64_t kRegainMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(LoginThrottle::kRegainInterval).count();

}  // namespace

// Zeroing the last eight bytes turns 2001:db8:1:2:3:4:5:6 into "2001:db8:1:2::/64". Text with a
// colon that does not parse as IPv6 is its own key.
std::string LoginThrottle::clientKey(std::string_view address) {
  if (address.find(':') == std::string_view::npos) return std::string(address);
  std::array<unsigned char, 16> bytes{};
  std::string text(address);
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return text;
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  std::array<char, INET6_ADDRSTRLEN> network{};
  if (inet_ntop(AF_INET6, bytes.data(), network.data(), network.size()) == nullptr) return text;
  return std::string(network.data()) + "/64";
}

int64_t LoginThrottle::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch())
      .count();
}

double LoginThrottle::attemptsAt(const Credit& credit, int64_t now) {
  // The time is read before the lock is taken, so it can be older than `updatedMs`; that counts as
  // no time passed rather than taking attempts away.
  const double regained =
      static_cast<double>(std::max<int64_t>(0, now - credit.updatedMs)) / kRegainMs;
  return std::min<double>(kFreeFailures, credit.attempts + regained);
}

std::optional<int64_t> LoginThrottle::waitBefore(std::string_view address) {
  const std::string key = clientKey(address);
  const int64_t now = nowMs();
  std::lock_guard lock(mutex_);
  const auto found = credits_.find(key);
  if (found == credits_.end()) return std::nullopt;
  const double attempts = attemptsAt(found->second, now);
  if (attempts >= 1) return std::nullopt;
  // With 0.25 attempts left, 7500 ms are missing, which rounds up to 8 seconds so that the client
  // does not return too early.
  const double waitMs = (1 - attempts) * static_cast<double>(kRegainMs);
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(waitMs / 1000)));
}

bool LoginThrottle::noteFailure(std::string_view address) {
  std::string key = clientKey(address);
  const int64_t now = nowMs();
  std::lock_guard lock(mutex_);
  auto found = credits_.find(key);
  if (found == credits_.end()) {
    if (credits_.size() >= capacity_) makeRoomLocked(now);
    found = credits_.emplace(std::move(key), Credit{double{kFreeFailures}, now}).first;
  }
  Credit& credit = found->second;
  // Regained time is added before the failure is charged, and fractions are kept. From a full
  // credit, the twentieth failure at one instant leaves 0 and returns true.
  credit.attempts = std::max(0.0, attemptsAt(credit, now) - 1);
  credit.updatedMs = now;
  return credit.attempts < 1;
}

// Called with mutex_ held. A full credit equals having no entry, so dropping those loses nothing;
// an address evicted by the fallback starts again with full credit.
void LoginThrottle::makeRoomLocked(int64_t now) {
  std::erase_if(credits_, [now](const auto& entry) {
    return attemptsAt(entry.second, now) >= kFreeFailures;
  });
  if (credits_.size() >= capacity_) credits_.erase(credits_.begin());
}

}  // namespace solbrane
