// The figures the status view and the metrics page show: counted where they happen, with relaxed
// atomics (no lock, no allocation on the paths they count), and read whenever someone asks.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/time_text.h"

namespace solbrane {

using Counter = std::atomic<std::uint64_t>;

inline void count(Counter& counter, std::uint64_t by = 1) {
  counter.fetch_add(by, std::memory_order_relaxed);
}
inline std::uint64_t read(const Counter& counter) {
  return counter.load(std::memory_order_relaxed);
}

// The latest of a value written now and then and read by the status view; the lock is taken
// only by those rare writes and by readers, never on a counted path.
template <typename Value>
class Latest {
 public:
  void set(Value value) {
    const std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  std::optional<Value> get() const {
    const std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Value> value_;
};

struct FailureSeen {
  std::string text;
  SystemTime when{};
};

// The last failure of a kind, with its time; written only when something fails.
class LastFailure : public Latest<FailureSeen> {
 public:
  using Seen = FailureSeen;
  void set(std::string_view text, SystemTime when) {
    Latest::set(Seen{.text = std::string(text), .when = when});
  }
};

// The results the store writer took. A result counts once: committed, or failed (its write or
// its transaction refused, or its name unusable as a key).
struct StoreCounters {
  Counter committed{0};
  Counter failed{0};
  LastFailure lastError;
};

// The lines of the local result files. A line counts as written once it reached its file; a
// failed write counts once however many lines it carried, and each of its lines counts as
// dropped, as does a line that could not be written at all (no file bound, longer than the
// file's size limit).
struct ResultFileCounters {
  Counter linesWritten{0};
  Counter writesFailed{0};
  Counter linesDropped{0};
  LastFailure lastError;
};

// Answers by class of status: 1xx to 5xx.
inline constexpr std::size_t kStatusClassCount = 5;

struct ListenerCounters {
  std::atomic<std::int64_t> connectionsOpen{0};
  std::array<Counter, kStatusClassCount> requestsByClass{};
  Counter bodiesRefused{0};   // bodies refused because the body budget was spent
  Counter headersRefused{0};  // headers refused: budget spent, or too large
};

// Why a token was refused.
enum class TokenRefusal : std::uint8_t {
  kMissing,     // no token, or not a bearer token
  kInvalid,     // bad signature, unreadable, wrong issuer
  kExpired,     // past its expiry
  kRevoked,     // its account is gone or disabled
  kSuperseded,  // issued before its account's password was last set
};
inline constexpr std::size_t kTokenRefusalCount = 5;
std::string_view tokenRefusalName(TokenRefusal reason);  // "missing", "invalid", ...

struct TokenCounters {
  std::array<Counter, kTokenRefusalCount> refused{};
  void refusedFor(TokenRefusal reason) { count(refused[static_cast<std::size_t>(reason)]); }
};

// What replaced the applied settings. Not "SettingsSource": settings/applied.h has that name.
enum class SettingsChange : std::uint8_t { kStart, kPush, kUpdate };
std::string_view settingsChangeName(SettingsChange source);  // "start", "push", "update"

struct SettingsChangeSeen {
  SystemTime when{};
  SettingsChange source = SettingsChange::kStart;
};

// When the applied settings were last replaced, and by what.
class SettingsApplied : public Latest<SettingsChangeSeen> {
 public:
  using Seen = SettingsChangeSeen;
  void set(SystemTime when, SettingsChange source) {
    Latest::set(Seen{.when = when, .source = source});
  }
};

struct StatusCounters {
  StoreCounters store;
  ResultFileCounters resultFiles;
  ListenerCounters listener;
  TokenCounters tokens;
  SettingsApplied settings;
};

}  // namespace solbrane
