#include "jobs/scheduled_jobs.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "capture_log.h"

namespace solbrane {
namespace {

TEST(GocronTask, AddsTheFourJobsAndNumbersThemInOrder) {
  struct Case {
    std::int64_t backupInterval;
    std::vector<std::pair<std::string, std::string>> lines;  // level, text
  };
  const Case cases[] = {
      {6,
       {{"trace",
         "gocronTask - [Job] [auto-backup KV] Success: cron job backupLocalKVStore created (cronID "
         "1)"},
        {"trace", "gocronTask - [Job] [sweepClean()] Success: cron job created (cronID 2)"},
        {"debug", "gocronTask - [Job] [collect sys metrics] Success: cron job created (cronID 3)"},
        {"debug",
         "gocronTask - [Job] [purging sys metrics] Success: cron job created (cronID 4)"}}},
      // A refused backup expression leaves the job out; the others still come.
      {0,
       {{"error",
         "gocronTask - [Job] [auto-backup KV] Failed: cron job backupLocalKVStore not created !"},
        {"trace", "gocronTask - [Job] [sweepClean()] Success: cron job created (cronID 1)"},
        {"debug",
         "gocronTask - [Job] [purging sys metrics] Success: cron job created (cronID 3)"}}},
      {-2,
       {{"error",
         "gocronTask - [Job] [auto-backup KV] Failed: cron job backupLocalKVStore not created !"}}},
  };
  for (const Case& c : cases) {
    const CaptureLog log;
    Scheduler scheduler;  // never started: no job runs
    gocronTask(scheduler, PeriodicWork{}, std::chrono::seconds(0),
               [&c] { return c.backupInterval; });
    EXPECT_TRUE(log.logged("info", "gocronTask - initializing...")) << c.backupInterval;
    for (const auto& [level, text] : c.lines) {
      EXPECT_TRUE(log.logged(level, text)) << c.backupInterval << ": " << text;
    }
    EXPECT_TRUE(log.logged("info", "gocronTask - initialized"));
    EXPECT_TRUE(log.logged("trace", "==> gocronTask took "));
    EXPECT_EQ(scheduler.jobCount(), c.backupInterval > 0 ? 4U : 3U);
  }
}

TEST(GocronTask, TheDelayIsTwoMinutesUnlessTheTestAidSaysOtherwise) {
  // NOLINTBEGIN(concurrency-mt-unsafe): the test runs alone in its process' environment
  ::unsetenv("SOLBRANE_JOBS_DELAY");
  EXPECT_EQ(jobsDelay(), std::chrono::seconds(120));
  ::setenv("SOLBRANE_JOBS_DELAY", "3", 1);
  EXPECT_EQ(jobsDelay(), std::chrono::seconds(3));
  ::setenv("SOLBRANE_JOBS_DELAY", "soon", 1);
  EXPECT_EQ(jobsDelay(), std::chrono::seconds(120));
  ::unsetenv("SOLBRANE_JOBS_DELAY");
  // NOLINTEND(concurrency-mt-unsafe)
}

}  // namespace
}  // namespace solbrane
