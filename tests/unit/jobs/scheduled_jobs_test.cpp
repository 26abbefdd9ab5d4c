/*
 * Checks which jobs gocronTask registers on a Scheduler and how jobsCadence turns two environment
 * variables into the timing those jobs use. The first test works against a FakeClock: jobs are
 * added at a fixed instant, the log lines and the job count are compared, and only then is the
 * scheduler started and the clock moved to see which jobs run. The second test sets the variables,
 * calls jobsCadence and compares the result, with no scheduler involved.
 */
#include "jobs/scheduled_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "capture_log.h"
#include "fake_clock.h"
#include "wait_until.h"

namespace solbrane {
namespace {

// 2024-05-01 14:07:31 UTC, and 14:07:35: a whole multiple of 5 s, not a whole minute.
constexpr std::chrono::seconds kAdded{1'714'572'451};
constexpr std::chrono::seconds kFiveSecondTick{1'714'572'455};

TEST(GocronTask, AddsTheFourJobsAndNumbersThemInOrder) {
  struct Case {
    std::int64_t backupInterval;
    std::optional<std::chrono::seconds> minute;              // the every-minute jobs' "minute"
    std::vector<std::pair<std::string, std::string>> lines;  // level, text
  };
  // A refused job uses up no ID. With interval 6 the IDs run from 1 to 4; with 0 the backup is not
  // registered, so the sweep gets ID 1 and the purge ID 3.
  const Case cases[] = {
      {6,
       std::nullopt,
       {{"trace",
         "gocronTask - [Job] [auto-backup KV] Success: cron job backupLocalKVStore created (cronID "
         "1)"},
        {"trace", "gocronTask - [Job] [sweepClean()] Success: cron job created (cronID 2)"},
        {"debug", "gocronTask - [Job] [collect sys metrics] Success: cron job created (cronID 3)"},
        {"debug",
         "gocronTask - [Job] [purging sys metrics] Success: cron job created (cronID 4)"}}},
      // A refused backup expression leaves the job out; the others still come.
      {0,
       std::chrono::seconds(5),
       {{"error",
         "gocronTask - [Job] [auto-backup KV] Failed: cron job backupLocalKVStore not created !"},
        {"trace", "gocronTask - [Job] [sweepClean()] Success: cron job created (cronID 1)"},
        {"debug",
         "gocronTask - [Job] [purging sys metrics] Success: cron job created (cronID 3)"}}},
      {-2,
       std::nullopt,
       {{"error",
         "gocronTask - [Job] [auto-backup KV] Failed: cron job backupLocalKVStore not created !"}}},
  };
  for (const Case& c : cases) {
    const CaptureLog log;
    FakeClock clock{SystemTime(kAdded)};
    Scheduler scheduler(clock, std::chrono::milliseconds(1));   // started below
    const auto sweeps = std::make_shared<std::atomic<int>>(0);  // outlives a run still finishing
    const auto collections = std::make_shared<std::atomic<int>>(0);
    PeriodicWork work;
    work.sweep = [sweeps] { ++*sweeps; };
    work.collectMetrics = [collections] { ++*collections; };
    gocronTask(scheduler, work, JobsCadence{.delay = std::chrono::seconds(0), .minute = c.minute},
               [&c] { return c.backupInterval; });
    EXPECT_TRUE(log.logged("info", "gocronTask - initializing...")) << c.backupInterval;
    for (const auto& [level, text] : c.lines) {
      EXPECT_TRUE(log.logged(level, text)) << c.backupInterval << ": " << text;
    }
    EXPECT_TRUE(log.logged("info", "gocronTask - initialized"));
    EXPECT_TRUE(log.logged("trace", "==> gocronTask took "));
    EXPECT_EQ(scheduler.jobCount(), c.backupInterval > 0 ? 4U : 3U);

    // The every-minute jobs run at the next whole "minute" of 5 s when one is set; otherwise
    // they wait for the clock's next whole minute.
    scheduler.start();
    // The clock moves four seconds on from registration. 14:07:35 is a whole multiple of a 5 s
    // "minute", but the clock's next whole minute, 14:08:00, is still 25 s away.
    clock.set(SystemTime(kFiveSecondTick));
    if (c.minute) {
      EXPECT_TRUE(waitUntil([&] { return *sweeps == 1 && *collections == 1; }));
    } else {
      // The fake clock stands still here, so this real pause only gives a run that should not
      // happen time to show in the counters. An absence cannot be polled for as in the branch
      // above.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(*sweeps + *collections, 0) << c.backupInterval;
    }
  }
}

TEST(GocronTask, TheCadenceIsTheServicesUnlessTheTestAidsSayOtherwise) {
  using namespace std::chrono_literals;
  // The rows mark the accepted ranges: a delay may be 0 but not -1, and a minute must lie between
  // 1 and 60, so 0 and 61 are ignored. Trailing letters, an empty value and a number too large to
  // hold also give the defaults, 120 s and no minute.
  const struct {
    const char* delay;   // SOLBRANE_JOBS_DELAY, unset when null
    const char* minute;  // SOLBRANE_JOBS_MINUTE, unset when null
    std::chrono::seconds expectedDelay;
    std::optional<std::chrono::seconds> expectedMinute;
  } cases[] = {
      {nullptr, nullptr, 120s, std::nullopt},
      {"3", "1", 3s, 1s},
      {"0", "60", 0s, 60s},
      {"soon", "5s", 120s, std::nullopt},
      {"-1", "0", 120s, std::nullopt},
      {"", "61", 120s, std::nullopt},
      {"99999999999999999999", "-5", 120s, std::nullopt},
  };
  // NOLINTBEGIN(concurrency-mt-unsafe): the test runs alone in its process' environment
  const auto put = [](const char* name, const char* value) {
    // Unset and empty are different inputs, so null removes the variable, along with whatever the
    // previous row left in it.
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  };
  for (const auto& c : cases) {
    put("SOLBRANE_JOBS_DELAY", c.delay);
    put("SOLBRANE_JOBS_MINUTE", c.minute);
    const JobsCadence cadence = jobsCadence();
    EXPECT_EQ(cadence.delay, c.expectedDelay) << (c.delay == nullptr ? "(unset)" : c.delay);
    EXPECT_EQ(cadence.minute, c.expectedMinute) << (c.minute == nullptr ? "(unset)" : c.minute);
  }
  ::unsetenv("SOLBRANE_JOBS_DELAY");
  ::unsetenv("SOLBRANE_JOBS_MINUTE");
  // NOLINTEND(concurrency-mt-unsafe)
}

}  // namespace
}  // namespace solbrane
