#include "jobs/scheduled_jobs.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "logging/logger.h"
#include "logging/time_track.h"

namespace solbrane {
namespace {

constexpr std::chrono::seconds kPurgePause{2};
// The longest "minute" SOLBRANE_JOBS_MINUTE may set: the aid only hastens the jobs.
constexpr long kLongestMinuteSeconds = 60;

// A job run: its line first, then the work.
std::function<void()> jobRun(LogLevel level, std::string line, std::function<void()> work) {
  return [level, line = std::move(line), work = std::move(work)] {
    logger().log(level, line);
    if (work) work();
  };
}

// Logs "<success> (cronID <number>)" for an added job, or the failure line.
void report(const Result<std::size_t>& job, LogLevel successLevel, std::string_view success,
            std::string_view failure) {
  if (job.ok()) {
    logger().log(successLevel, fmt::format("{} (cronID {})", success, job.value()));
  } else {
    logger().error("{}", failure);
  }
}

// A job on every whole minute, or on every whole "minute" of the cadence.
Result<std::size_t> addEveryMinute(Scheduler& scheduler, const JobsCadence& cadence,
                                   std::function<void()> run) {
  if (cadence.minute) return scheduler.addEvery(*cadence.minute, std::move(run));
  return scheduler.addJob("* * * * *", std::move(run));
}

// The whole seconds of an environment variable, from `least` to `most`; none when it is unset,
// empty or anything else.
std::optional<std::chrono::seconds> secondsVariable(const char* name, long least, long most) {
  const char* text = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long seconds = std::strtol(text, &end, 10);
  if (*end != '\0' || errno != 0 || seconds < least || seconds > most) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace

JobsCadence jobsCadence() {
  JobsCadence cadence;
  if (const auto delay =
          secondsVariable("SOLBRANE_JOBS_DELAY", 0, std::numeric_limits<long>::max())) {
    cadence.delay = *delay;
  }
  cadence.minute = secondsVariable("SOLBRANE_JOBS_MINUTE", 1, kLongestMinuteSeconds);
  return cadence;
}

void gocronTask(Scheduler& scheduler, const PeriodicWork& work, const JobsCadence& cadence,
                const std::function<std::int64_t()>& backupInterval) {
  const TimeTrack timing("==> gocronTask");
  logger().info("gocronTask - initializing...");
  std::this_thread::sleep_for(cadence.delay);

  const std::int64_t interval = backupInterval();
  // An interval of 0 or less gives "*/0" or a negative step, which the scheduler refuses.
  report(scheduler.addJob(
             fmt::format("0 */{} * * *", interval),
             [work, backupInterval] {
               logger().debug(
                   "gocronTask - [Job] [auto-backup KV] Execute job backupLocalKVStore every {} "
                   "hour",
                   backupInterval());
               if (work.backup) work.backup();
             }),
         LogLevel::Trace,
         "gocronTask - [Job] [auto-backup KV] Success: cron job backupLocalKVStore created",
         "gocronTask - [Job] [auto-backup KV] Failed: cron job backupLocalKVStore not created !");
  report(
      addEveryMinute(scheduler, cadence,
                     jobRun(LogLevel::Trace,
                            "gocronTask - [Job] [sweepClean()] Execute job every min", work.sweep)),
      LogLevel::Trace, "gocronTask - [Job] [sweepClean()] Success: cron job created",
      "gocronTask - [Job] [sweepClean()] Failed: cron job not created !");
  report(addEveryMinute(scheduler, cadence,
                        jobRun(LogLevel::Debug,
                               "gocronTask - [Job] [collect sys metrics] Execute job every minutes",
                               work.collectMetrics)),
         LogLevel::Debug, "gocronTask - [Job] [collect sys metrics] Success: cron job created",
         "gocronTask - [Job] [collect sys metrics] Failed: cron job not created !");
  std::this_thread::sleep_for(kPurgePause);
  report(scheduler.addJob(kMetricPurgeExpression,
                          jobRun(LogLevel::Debug,
                                 "gocronTask - [Job] [purging sys metrics] Execute job every hour",
                                 work.purgeMetrics)),
         LogLevel::Debug, "gocronTask - [Job] [purging sys metrics] Success: cron job created",
         "gocronTask - [Job] [purging sys metrics] Failed: cron job not created !");
  logger().info("gocronTask - initialized");
}

}  // namespace solbrane
