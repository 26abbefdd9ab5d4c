/*
 * Feeds losses with made-up times to LossLines and checks the lines it hands to its callback. Each
 * subject is throttled by itself: its first loss gives a line at once, later ones are counted
 * until flushDue finds their second over. Because the time is an argument, the test needs no
 * waiting.
 */
#include "status/loss_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace solbrane {
namespace {

using namespace std::chrono_literals;

TEST(LossLines, TheFirstLossIsLoggedAtOnceAndTheRestOnceASecondWithTheirCount) {
  std::vector<std::string> lines;
  LossLines losses([&lines](const std::string& line) { lines.push_back(line); });
  const LossLines::Clock::time_point start{100s};

  losses.lost({.subject = "updateDATAnTTLKVs", .name = "web", .reason = "disk full"}, start);
  losses.lost({.subject = "updateDATAnTTLKVs", .name = "db", .reason = "disk I/O error"},
              start + 100ms);
  // Counts add up across calls: the one for "db" and these 3 give the "4 more lost" below, which
  // names the earliest of them.
  losses.lost({.subject = "updateDATAnTTLKVs", .name = "dns", .reason = "x", .count = 3},
              start + 200ms);
  // Another subject has its own second.
  losses.lost({.subject = "result files - solbrane_data.csv",
               .name = "solbrane_data.csv",
               .reason = "No space left on device",
               .count = 2},
              start + 300ms);
  losses.flushDue(start + 900ms);  // nothing due yet
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "updateDATAnTTLKVs - \"web\" lost: disk full");
  EXPECT_EQ(lines[1],
            "result files - solbrane_data.csv - 2 lost, the first \"solbrane_data.csv\": No space "
            "left on device");

  // A full second after the first line is already due, while 900 ms was not.
  losses.flushDue(start + 1s);
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(
      lines[2],
      "updateDATAnTTLKVs - 4 more lost since the last line, the first \"db\": disk I/O error");

  // Quiet for a second: forgotten, and the next loss is logged at once again.
  losses.flushDue(start + 3s);
  losses.lost({.subject = "updateDATAnTTLKVs", .name = "later", .reason = "r"}, start + 3s);
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[3], "updateDATAnTTLKVs - \"later\" lost: r");
}

}  // namespace
}  // namespace solbrane
