// The relay's periodic jobs and the one-off task that adds them to the scheduler two minutes
// after the service body starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "jobs/cron.h"

namespace solbrane {

// What each job calls; an empty function makes a job that only logs its line.
struct PeriodicWork {
  std::function<void()> backup;          // job 1: the store backup and old-backup removal
  std::function<void()> sweep;           // job 2: the expiry sweep of stored results
  std::function<void()> collectMetrics;  // job 3
  std::function<void()> purgeMetrics;    // job 4
};

// The expression of job 4; once an hour, away from the backup's minute 0.
inline constexpr const char* kMetricPurgeExpression = "30 * * * *";

// When the jobs come and how often the every-minute ones run.
struct JobsCadence {
  std::chrono::seconds delay{120};  // before the jobs are added
  // The every-minute jobs (2 and 3) then run at every whole multiple of this many seconds
  // instead of every whole minute; none: whole minutes.
  std::optional<std::chrono::seconds> minute;
};

// The cadence of the service: 120 s of delay, or the whole seconds of the variable
// SOLBRANE_JOBS_DELAY; whole minutes, or a "minute" of the whole seconds (1 to 60) of
// SOLBRANE_JOBS_MINUTE. Both variables are test aids; a value out of range is ignored.
JobsCadence jobsCadence();

// Waits the cadence's delay, then adds jobs 1 to 4 to `scheduler` with their lines;
// `backupInterval` is read when job 1 is added. Blocks for the delay: run it on a thread of its
// own.
void gocronTask(Scheduler& scheduler, const PeriodicWork& work, const JobsCadence& cadence,
                const std::function<std::int64_t()>& backupInterval);

}  // namespace solbrane
