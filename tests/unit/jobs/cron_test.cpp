#include "jobs/cron.h"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "wait_until.h"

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

TEST_F(Cron, AJobRunsWhenItsClockReachesItsMinute) {
  // The fake clock is far from the real one: only it can make the job due.
  FakeClock clock(at("2024-05-01 14:07:30"));
  Scheduler scheduler(clock, std::chrono::milliseconds(1));
  struct Runs {
    std::mutex mutex;
    std::vector<SystemTime> at;  // the clock's time at each run
  };
  auto runs = std::make_shared<Runs>();  // outlives the test for a run still finishing
  const auto count = [runs] {
    std::lock_guard lock(runs->mutex);
    return runs->at.size();
  };
  ASSERT_TRUE(scheduler
                  .addJob("*/10 * * * *",
                          [runs, &clock] {
                            std::lock_guard lock(runs->mutex);
                            runs->at.push_back(clock.now());
                          })
                  .ok());
  scheduler.start();

  // Many looks at the clock, none at a due minute.
  clock.set(at("2024-05-01 14:09:59"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count(), 0u);

  clock.set(at("2024-05-01 14:10:00"));
  ASSERT_TRUE(waitUntil([&] { return count() == 1; }));
  clock.set(at("2024-05-01 14:25:00"));  // the next due minute, 14:20, has passed
  ASSERT_TRUE(waitUntil([&] { return count() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(runs->mutex);
  // Each run came once, and at or after its minute.
  EXPECT_EQ(runs->at,
            (std::vector<SystemTime>{at("2024-05-01 14:10:00"), at("2024-05-01 14:25:00")}));
}

}  // namespace
}  // namespace solbrane
