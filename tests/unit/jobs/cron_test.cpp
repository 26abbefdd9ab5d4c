/*
 * Checks the cron parser, the calculation of the next run or tick, and the scheduler that starts
 * jobs by them. The calculations are tables of a moment and the due time that must follow it, with
 * all times in UTC. The scheduler test moves a fake clock by hand while the scheduler looks at it
 * every real millisecond, so minutes pass without waiting. Jobs are added before start, and their
 * runs are recorded under a mutex because they come from another thread.
 */
#include "jobs/cron.h"

#include <functional>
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
  // With TZ set to UTC, local time agrees with the times made by at(), whatever zone the machine
  // is in. The C library picks up the change through tzset.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);  // NOLINT(concurrency-mt-unsafe)
    ::tzset();                 // NOLINT(concurrency-mt-unsafe)
  }
  void TearDown() override {
    ::unsetenv("TZ");  // NOLINT(concurrency-mt-unsafe)
    ::tzset();         // NOLINT(concurrency-mt-unsafe)
  }
  static SystemTime at(const char* text) {
    // strptime fills only the fields its format names, so the rest must start at zero. timegm then
    // reads the result as UTC, where mktime would apply the local zone.
    std::tm t{};
    strptime(text, "%Y-%m-%d %H:%M:%S", &t);
    return std::chrono::system_clock::from_time_t(timegm(&t));
  }
};

TEST_F(Cron, NextRunsOfExpressions) {
  // A step of 24 in the hour field leaves only hour 0, hence midnight of the next day. The 29
  // February row makes the search cross almost four years, from March 2024 to 2028. When both day
  // fields are restricted either one is enough: from Wednesday 1 May, Friday the 3rd comes before
  // the 13th.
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
  // Weekdays run from 0 to 6, so 7 is refused and Sunday can only be written as 0. A zero or
  // negative step, a range running backwards and an empty list item are errors as well.
  for (const char* bad :
       {"", "* * * *", "* * * * * *", "60 * * * *", "* 24 * * *", "* * 0 * *", "* * * 13 *",
        "* * * * 7", "*/0 * * * *", "5-1 * * * *", "a * * * *", "1,,2 * * * *", "0 */-1 * * *"}) {
    EXPECT_FALSE(parseCron(bad).ok()) << bad;
  }
  // Each field is in range by itself, so the expression parses, but 31 February never comes. The
  // maximum time stands for no next run.
  EXPECT_EQ(nextRun(parseCron("0 0 31 2 *").value(), at("2024-01-01 00:00:00")), SystemTime::max());
}

TEST_F(Cron, TicksAreWholeMultiplesOfTheirPeriod) {
  // Ticks are counted from the epoch, not from the start of the scheduler. The last row is 5
  // seconds before the epoch with a period of 7: rounding down gives the multiple -7, so the next
  // is 0. Rounding toward zero would already give 0, and the next would wrongly be 7.
  const struct {
    long seconds;
    const char* after;
    const char* next;
  } cases[] = {
      {60, "2024-05-01 14:07:30", "2024-05-01 14:08:00"},  // as "* * * * *"
      {60, "2024-05-01 14:07:00", "2024-05-01 14:08:00"},  // strictly after
      {5, "2024-05-01 14:07:03", "2024-05-01 14:07:05"},
      {5, "2024-05-01 14:07:05", "2024-05-01 14:07:10"},
      {1, "2024-05-01 23:59:59", "2024-05-02 00:00:00"},
      {7, "1969-12-31 23:59:55", "1970-01-01 00:00:00"},  // from before the epoch
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextTick(std::chrono::seconds(c.seconds), at(c.after)), at(c.next))
        << c.seconds << " s after " << c.after;
  }
  // A fraction of a second is not lost: from 05.5 the next whole second is 06.
  EXPECT_EQ(
      nextTick(std::chrono::seconds(1), at("2024-05-01 14:07:05") + std::chrono::milliseconds(500)),
      at("2024-05-01 14:07:06"));
}

TEST_F(Cron, AddingAJobChecksItsExpressionOrPeriod) {
  Scheduler scheduler;
  EXPECT_FALSE(scheduler.addJob("0 */0 * * *", [] {}).ok());
  EXPECT_FALSE(scheduler.addEvery(std::chrono::seconds(0), [] {}).ok());
  EXPECT_FALSE(scheduler.addEvery(std::chrono::seconds(-5), [] {}).ok());
  // Refused jobs use up no number, so the first accepted one is 1. A failure would turn into 0
  // through valueOr and could not match either expected number.
  EXPECT_EQ(scheduler.addJob("* * * * *", [] {}).valueOr(0), 1u);
  EXPECT_EQ(scheduler.addEvery(std::chrono::seconds(5), [] {}).valueOr(0), 2u);
  scheduler.start();
  EXPECT_EQ(scheduler.jobCount(), 2u);
}

TEST_F(Cron, AJobRunsWhenItsClockReachesItsMinuteOrTick) {
  using Add = std::function<Result<std::size_t>(Scheduler&, std::function<void()>)>;
  const struct {
    const char* name;
    Add add;
    const char* notDue;  // the last moment before the first run
    const char* first;   // the first run
    const char* late;    // a later moment past the next due time: one run for both
  } cases[] = {
      {"*/10 * * * *",
       [](Scheduler& s, std::function<void()> job) {
         return s.addJob("*/10 * * * *", std::move(job));
       },
       "2024-05-01 14:09:59", "2024-05-01 14:10:00", "2024-05-01 14:25:00"},
      {"every 5 s",
       [](Scheduler& s, std::function<void()> job) {
         return s.addEvery(std::chrono::seconds(5), std::move(job));
       },
       "2024-05-01 14:07:34", "2024-05-01 14:07:35", "2024-05-01 14:07:47"},
  };
  for (const auto& c : cases) {
    // The fake clock is far from the real one: only it can make the job due.
    FakeClock clock(at("2024-05-01 14:07:30"));
    // The millisecond is the real time between two looks at the fake clock, so a due job is
    // noticed almost at once.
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
    ASSERT_TRUE(c.add(scheduler,
                      [runs, &clock] {
                        std::lock_guard lock(runs->mutex);
                        runs->at.push_back(clock.now());
                      })
                    .ok())
        << c.name;
    scheduler.start();

    // Many looks at the clock, none at a due time.
    clock.set(at(c.notDue));
    // Real time passes here while the fake clock stands still just before the due time, so the
    // scheduler looks many times and must start nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(count(), 0u) << c.name;

    // The first run has to be seen before the clock moves on; otherwise both due times could be
    // merged into a single run.
    clock.set(at(c.first));
    ASSERT_TRUE(waitUntil([&] { return count() == 1; })) << c.name;
    // From 14:10 the ten-minute job was next due at 14:20, and 14:25 is past that, so it runs
    // once, late. The 5-second job has missed both 14:07:40 and 14:07:45 by 14:07:47, and still
    // runs only once.
    clock.set(at(c.late));
    ASSERT_TRUE(waitUntil([&] { return count() == 2; })) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Held while the recorded times are compared, since a stray run could still be adding to them.
    std::lock_guard lock(runs->mutex);
    // Each run came once, and at or after its due time.
    EXPECT_EQ(runs->at, (std::vector<SystemTime>{at(c.first), at(c.late)})) << c.name;
  }
}

}  // namespace
}  // namespace solbrane
