#pragma once

#include <chrono>
#include <string>

namespace solbrane {

// The duration text of timing lines and /uptime: "26h3m7.250431s", "1h0m0s", "350ms", "12µs",
// "7ns", "0s". Units above the largest non-zero one are left out; seconds and the sub-second
// units carry up to nine decimals with trailing zeros removed. Negative durations get a "-".
std::string durationText(std::chrono::nanoseconds d);

}  // namespace solbrane
