#include "jobs/cron.h"

#include <gtest/gtest.h>

namespace solbrane {
namespace {

class Cron : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);  // NOLINT(concurrency-mt-unsafe)
    ::tzset();                 // NOLINT(concurrency-mt-unsafe)
  }
  void TearDown() override {
    ::unsetenv("TZ");  // NOLINT(concurrency-mt-unsafe)
    ::tzset();         // NOLINT(concurrency-mt-unsafe)
  }
  static SystemTime at(const char* text) {
    std::tm t{};
    strptime(text, "%Y-%m-%d %H:%M:%S", &t);
    return std::chrono::system_clock::from_time_t(timegm(&t));
  }
};

TEST_F(Cron, NextRunsOfExpressions) {
  const struct {
    const char* expression;
    const char* after;
    const char* next;
  } cases[] = {
      {"* * * * *", "2024-05-01 14:07:30", "2024-05-01 14:08:00"},
      {"* * * * *", "2024-05-01 14:07:00", "2024-05-01 14:08:00"},  // strictly after
      {"0 */24 * * *", "2024-05-01 14:07:00", "2024-05-02 00:00:00"},
      {"0 */6 * * *", "2024-05-01 14:07:00", "2024-05-01 18:00:00"},
      {"*/15 * * * *", "2024-05-01 14:07:00", "2024-05-01 14:15:00"},
      {"5,10-12 3 * * *", "2024-05-01 03:10:00", "2024-05-01 03:11:00"},
      {"0 0 1 * *", "2024-12-15 10:00:00", "2025-01-01 00:00:00"},
      {"0 0 29 2 *", "2024-03-01 00:00:00", "2028-02-29 00:00:00"},
      {"0 12 * * 0", "2024-05-01 14:07:00", "2024-05-05 12:00:00"},   // a Sunday
      {"0 12 13 * 5", "2024-05-01 14:07:00", "2024-05-03 12:00:00"},  // 13th or a Friday
  };
  for (const auto& c : cases) {
    const Result<CronSchedule> schedule = parseCron(c.expression);
    ASSERT_TRUE(schedule.ok()) << c.expression << ": " << schedule.error().text;
    EXPECT_EQ(nextRun(schedule.value(), at(c.after)), at(c.next)) << c.expression;
  }
}

TEST_F(Cron, RefusesMalformedExpressions) {
  for (const char* bad :
       {"", "* * * *", "* * * * * *", "60 * * * *", "* 24 * * *", "* * 0 * *", "* * * 13 *",
        "* * * * 7", "*/0 * * * *", "5-1 * * * *", "a * * * *", "1,,2 * * * *", "0 */-1 * * *"}) {
    EXPECT_FALSE(parseCron(bad).ok()) << bad;
  }
  EXPECT_EQ(nextRun(parseCron("0 0 31 2 *").value(), at("2024-01-01 00:00:00")), SystemTime::max());
}

TEST_F(Cron, AddingAJobChecksItsExpression) {
  Scheduler scheduler;
  EXPECT_FALSE(scheduler.addJob("0 */0 * * *", [] {}).ok());
  EXPECT_TRUE(scheduler.addJob("* * * * *", [] {}).ok());
  scheduler.start();
  EXPECT_EQ(scheduler.jobCount(), 1u);
}

}  // namespace
}  // namespace solbrane
