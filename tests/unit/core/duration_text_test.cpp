/*
 * Compares durations with their text: hours, minutes and seconds from one second up, a single
 * smaller unit below that.
 */
#include "core/duration_text.h"

#include <gtest/gtest.h>

namespace solbrane {
namespace {

using namespace std::chrono_literals;

// Digits are not rounded, so 999999999ns stays below "1s", and hours do not turn into days.
// INT64_MIN has no positive counterpart in 64 bits, so plain negation would overflow.
TEST(DurationText, MatchesTheTimingLineForm) {
  const struct {
    std::chrono::nanoseconds duration;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {12us, "12µs"},
      {1500ns, "1.5µs"},
      {350ms, "350ms"},
      {1ms + 1ns, "1.000001ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {60s, "1m0s"},
      {3600s, "1h0m0s"},
      {26h + 3min + 7s + 250431us, "26h3m7.250431s"},
      {2min + 1ns, "2m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-5ns, "-5ns"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(durationText(c.duration), c.text) << c.duration.count() << "ns";
  }
}

}  // namespace
}  // namespace solbrane
