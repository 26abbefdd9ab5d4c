// Five-field cron schedules ("minute hour day-of-month month day-of-week") in local time, and
// the scheduler that runs jobs on them.
#pragma once

#include <bitset>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace solbrane {

struct CronSchedule {
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days;     // 1..31
  std::bitset<13> months;   // 1..12
  std::bitset<7> weekdays;  // 0 = Sunday
  bool anyDay = false;      // day-of-month was "*"
  bool anyWeekday = false;  // day-of-week was "*"
};

// Each field: "*", "*/n", a number, a range "a-b" (optionally "/n"), or a comma list of these.
Result<CronSchedule> parseCron(std::string_view expression);

// The first whole minute strictly after `after` that the schedule matches, in local time. When
// both day fields are restricted, a day matches either of them.
SystemTime nextRun(const CronSchedule& schedule, SystemTime after);

// The first whole multiple of `period` since the epoch strictly after `after`: with one minute,
// the next whole minute. `period` is positive.
SystemTime nextTick(std::chrono::seconds period, SystemTime after);

// Runs each job at its due minutes by `clock`, each run on a thread of its own so that a slow run
// never delays the next. Thread-safe.
class Scheduler {
 public:
  // Between due minutes the scheduler looks at the clock again at least every `recheck`: a clock
  // can be set (the system's by an administrator, a test's fake at will) without telling it.
  explicit Scheduler(const Clock& clock = systemClock(),
                     std::chrono::milliseconds recheck = std::chrono::seconds(1));
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void start();
  // The job's number (from 1, in the order jobs were added), or why the expression is refused.
  Result<std::size_t> addJob(std::string_view expression, std::function<void()> job);
  // A job run at every whole multiple of `period` (nextTick), numbered with the others; a period
  // that is not positive is refused.
  Result<std::size_t> addEvery(std::chrono::seconds period, std::function<void()> job);
  size_t jobCount();

 private:
  struct Job {
    CronSchedule schedule{};
    std::chrono::seconds period{0};  // when positive, the job runs on its ticks, not the schedule
    std::function<void()> run;
    SystemTime next{};
    SystemTime after(SystemTime now) const;
  };
  Result<std::size_t> add(Job job);
  void loop();
  // Starts every job due at `now` and sets its next minute.
  void runDue(SystemTime now);

  const Clock& clock_;
  const std::chrono::milliseconds recheck_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Job> jobs_;  // guarded by mutex_
  bool started_ = false;   // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace solbrane
