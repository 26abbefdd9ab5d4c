// The relay's periodic jobs and the one-off task that adds them to the scheduler two minutes
// after the service body starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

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

// How long gocronTask waits before adding the jobs: 120 s, or the whole seconds of the variable
// SOLBRANE_JOBS_DELAY (a test aid).
std::chrono::seconds jobsDelay();

// Waits `delay`, then adds jobs 1 to 4 to `scheduler` with their lines; `backupInterval` is read
// when job 1 is added. Blocks for the delay: run it on a thread of its own.
void gocronTask(Scheduler& scheduler, const PeriodicWork& work, std::chrono::seconds delay,
                const std::function<std::int64_t()>& backupInterval);

}  // namespace solbrane
