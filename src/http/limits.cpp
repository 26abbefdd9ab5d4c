#include "http/limits.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace solbrane {
namespace {

std::chrono::milliseconds scaled(std::chrono::milliseconds value, double scale) {
  // At least a millisecond: zero would mean an operation that is already late.
  const double ms = std::max(1.0, std::round(static_cast<double>(value.count()) * scale));
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

}  // namespace

Timeouts scaledTimeouts(std::string_view scale) {
  Timeouts timeouts;
  if (scale.empty()) return timeouts;
  const std::string text(scale);
  char* end = nullptr;
  const double factor = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(factor) || factor <= 0 || factor > 1000) {
    return timeouts;
  }
  timeouts.header = scaled(timeouts.header, factor);
  timeouts.bodyProgress = scaled(timeouts.bodyProgress, factor);
  timeouts.idle = scaled(timeouts.idle, factor);
  timeouts.write = scaled(timeouts.write, factor);
  return timeouts;
}

const Timeouts& listenerTimeouts() {
  static const Timeouts timeouts = [] {
    // Read once, when the listener starts, before any thread could change the environment.
    const char* scale =
        std::getenv("SOLBRANE_HTTP_TIMEOUT_SCALE");  // NOLINT(concurrency-mt-unsafe)
    return scaledTimeouts(scale != nullptr ? scale : "");
  }();
  return timeouts;
}

}  // namespace solbrane
