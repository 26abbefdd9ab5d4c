#include "jobs/scheduled_jobs.h"

#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "logging/logger.h"
#include "logging/time_track.h"

namespace solbrane {
namespace {

constexpr std::chrono::seconds kJobsDelay{120};
constexpr std::chrono::seconds kPurgePause{2};

// A job run: its line first, then the work.
std::function<void()> jobRun(LogLevel level, std::string line, std::function<void()> work) {
  return [level, line = std::move(line), work = std::move(work)] {
    logger().log(level, line);
    if (work) work();
  };
}

// Adds a job and logs "<success> (cronID <number>)" or the failure line.
void addReported(Scheduler& scheduler, std::string_view expression, std::function<void()> run,
                 LogLevel successLevel, std::string_view success, std::string_view failure) {
  const Result<std::size_t> job = scheduler.addJob(expression, std::move(run));
  if (job.ok()) {
    logger().log(successLevel, fmt::format("{} (cronID {})", success, job.value()));
  } else {
    logger().error("{}", failure);
  }
}

}  // namespace

std::chrono::seconds jobsDelay() {
  const char* text = std::getenv("SOLBRANE_JOBS_DELAY");  // NOLINT(concurrency-mt-unsafe)
  if (text == nullptr || *text == '\0') return kJobsDelay;
  char* end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  if (*end != '\0' || seconds < 0) return kJobsDelay;
  return std::chrono::seconds(seconds);
}

void gocronTask(Scheduler& scheduler, const PeriodicWork& work, std::chrono::seconds delay,
                const std::function<std::int64_t()>& backupInterval) {
  const TimeTrack timing("==> gocronTask");
  logger().info("gocronTask - initializing...");
  std::this_thread::sleep_for(delay);

  const std::int64_t interval = backupInterval();
  // An interval of 0 or less gives "*/0" or a negative step, which the scheduler refuses.
  addReported(
      scheduler, fmt::format("0 */{} * * *", interval),
      [work, backupInterval] {
        logger().debug(
            "gocronTask - [Job] [auto-backup KV] Execute job backupLocalKVStore every {} "
            "hour",
            backupInterval());
        if (work.backup) work.backup();
      },
      LogLevel::Trace,
      "gocronTask - [Job] [auto-backup KV] Success: cron job backupLocalKVStore created",
      "gocronTask - [Job] [auto-backup KV] Failed: cron job backupLocalKVStore not created !");
  addReported(scheduler, "* * * * *",
              jobRun(LogLevel::Trace, "gocronTask - [Job] [sweepClean()] Execute job every min",
                     work.sweep),
              LogLevel::Trace, "gocronTask - [Job] [sweepClean()] Success: cron job created",
              "gocronTask - [Job] [sweepClean()] Failed: cron job not created !");
  addReported(
      scheduler, "* * * * *",
      jobRun(LogLevel::Debug, "gocronTask - [Job] [collect sys metrics] Execute job every minutes",
             work.collectMetrics),
      LogLevel::Debug, "gocronTask - [Job] [collect sys metrics] Success: cron job created",
      "gocronTask - [Job] [collect sys metrics] Failed: cron job not created !");
  std::this_thread::sleep_for(kPurgePause);
  addReported(
      scheduler, kMetricPurgeExpression,
      jobRun(LogLevel::Debug, "gocronTask - [Job] [purging sys metrics] Execute job every hour",
             work.purgeMetrics),
      LogLevel::Debug, "gocronTask - [Job] [purging sys metrics] Success: cron job created",
      "gocronTask - [Job] [purging sys metrics] Failed: cron job not created !");
  logger().info("gocronTask - initialized");
}

}  // namespace solbrane
