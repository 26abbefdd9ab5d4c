/*
 * Compares two local time texts with each other, so the test holds in any time zone.
 */
#include "core/time_text.h"

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

namespace solbrane {
namespace {

TEST(TimeText, LocalDateMinuteIsTheLocalDateTimeWithoutSeconds) {
  for (const auto seconds : {0LL, 1'709'284'559LL, 4'102'444'799LL}) {
    const SystemTime t{std::chrono::seconds(seconds)};
    const std::string minute = localDateMinute(t);
    EXPECT_TRUE(std::regex_match(minute, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)"))) << minute;
    // The first 16 characters reach the minute, as in "2024-03-01 09:15"; the seconds follow.
    EXPECT_EQ(minute + localDateTime(t).substr(16), localDateTime(t));
  }
}

}  // namespace
}  // namespace solbrane
