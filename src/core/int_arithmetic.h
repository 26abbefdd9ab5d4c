// Products of 64-bit integers that come from outside (posted results, pushed settings): an
// overflow there must give a defined value, never undefined behaviour.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace solbrane {

// a × b wrapped in two's complement, as the 64-bit arithmetic of the peers that receive the
// value (nanosecond times for InfluxDB and Splunk) does.
constexpr std::int64_t wrappingMultiply(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// a × b held at the nearest end of the 64-bit range: for local limits (sizes, ages), where a
// huge setting must mean "no limit" rather than a wrapped, arbitrary one.
constexpr std::int64_t saturatingMultiply(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) == (b < 0) ? std::numeric_limits<std::int64_t>::max()
                            : std::numeric_limits<std::int64_t>::min();
}

// count × unit in the system clock's own unit, saturated like saturatingMultiply.
template <typename Rep, typename Period>
std::chrono::system_clock::duration saturatedDuration(std::int64_t count,
                                                      std::chrono::duration<Rep, Period> unit) {
  using Target = std::chrono::system_clock::duration;
  return Target(saturatingMultiply(count, std::chrono::duration_cast<Target>(unit).count()));
}

}  // namespace solbrane
