/*
 * Turns cron expressions into bit sets of allowed values, finds due times from them or from a
 * fixed period, and runs jobs at those times. addJob and addEvery both end in add, which sets the
 * first due time under the mutex. After start, one thread sleeps until the earliest due time,
 * launches what is due and sets the next times. Adding a job or destroying the scheduler wakes it
 * through changed_.
 */
#include "jobs/cron.h"

#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "core/number_text.h"
#include "logging/logger.h"

namespace solbrane {
namespace {

// Both bounds are inclusive; they also keep a field's values within its bit set.
Result<int> number(std::string_view text, int low, int high) {
  const std::optional<int> value = wholeNumber<int>(text);
  if (!value.has_value() || *value < low || *value > high) {
    return Error{fmt::format("\"{}\" is not a number from {} to {}", text, low, high)};
  }
  return *value;
}

// Sets the bits a field allows; `star` tells whether it was a plain "*".
template <size_t N>
Status parseField(std::string_view field, int low, int high, std::bitset<N>& bits, bool& star) {
  star = field == "*";
  while (!field.empty()) {
    const size_t comma = field.find(',');
    std::string_view part = field.substr(0, comma);
    field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
    if (part.empty()) return Error{"empty list element"};
    int step = 1;
    if (const size_t slash = part.find('/'); slash != std::string_view::npos) {
      // A step beyond the field's range is allowed: it keeps only the first value.
      Result<int> parsed = number(part.substr(slash + 1), 1, 1 << 30);
      if (!parsed.ok()) return parsed.error();
      step = parsed.value();
      part = part.substr(0, slash);
    }
    int first = low;
    int last = high;
    if (part != "*") {
      const size_t dash = part.find('-');
      Result<int> from = number(part.substr(0, dash), low, high);
      if (!from.ok()) return from.error();
      first = last = from.value();
      if (dash != std::string_view::npos) {
        Result<int> to = number(part.substr(dash + 1), low, high);
        if (!to.ok()) return to.error();
        last = to.value();
      } else if (step != 1) {
        // For minutes, "5/15" gives 5, 20, 35 and 50.
        last = high;  // "a/n": from a to the end
      }
      if (first > last) return Error{fmt::format("range {} is backwards", part)};
    }
    // The step limit of 2^30 keeps v + step within int on the last pass. "10-20/5" sets 10, 15 and
    // 20.
    for (int v = first; v <= last; v += step) bits.set(static_cast<size_t>(v));
  }
  return success();
}

bool dayMatches(const CronSchedule& s, const std::tm& t) {
  const bool day = s.days.test(static_cast<size_t>(t.tm_mday));
  const bool weekday = s.weekdays.test(static_cast<size_t>(t.tm_wday));
  // A "*" field has every bit set, so the "and" leaves the decision to the other field. With both
  // restricted, "0 0 13 * 5" matches each 13th and each Friday.
  if (s.anyDay || s.anyWeekday) return day && weekday;
  return day || weekday;
}

}  // namespace

Result<CronSchedule> parseCron(std::string_view expression) {
  std::vector<std::string_view> fields;
  size_t position = 0;
  while (position < expression.size()) {
    // Runs of spaces act as one separator, and leading or trailing ones add no field.
    const size_t start = expression.find_first_not_of(' ', position);
    if (start == std::string_view::npos) break;
    const size_t end = expression.find(' ', start);
    fields.push_back(expression.substr(start, end - start));
    position = end == std::string_view::npos ? expression.size() : end;
  }
  if (fields.size() != 5) {
    return Error{fmt::format("expected 5 fields, found {} in \"{}\"", fields.size(), expression)};
  }
  CronSchedule s;
  bool ignored = false;
  Status parsed = parseField(fields[0], 0, 59, s.minutes, ignored);
  // Each field is parsed only if those before it succeeded, so the error reported is the first one
  // from the left.
  if (parsed.ok()) parsed = parseField(fields[1], 0, 23, s.hours, ignored);
  if (parsed.ok()) parsed = parseField(fields[2], 1, 31, s.days, s.anyDay);
  if (parsed.ok()) parsed = parseField(fields[3], 1, 12, s.months, ignored);
  if (parsed.ok()) parsed = parseField(fields[4], 0, 6, s.weekdays, s.anyWeekday);
  if (!parsed.ok()) return Error{fmt::format("{}: {}", expression, parsed.error().text)};
  return s;
}

SystemTime nextRun(const CronSchedule& s, SystemTime after) {
  std::time_t t = std::chrono::system_clock::to_time_t(after);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_sec = 0;
  // Starting one minute on makes the result later than `after` even when that minute matches;
  // mktime carries minute 60 into the next hour.
  local.tm_min += 1;
  // A negative flag makes mktime work out daylight saving for the new time instead of reusing the
  // old offset.
  local.tm_isdst = -1;
  // Bounded: a schedule that never matches (31 February) gives up after about five years.
  for (int guard = 0; guard < 5 * 366 * 24 * 60; ++guard) {
    t = std::mktime(&local);
    localtime_r(&t, &local);
    // The largest unit is tested first, and moving it on resets the smaller ones, so whole months
    // or days are skipped without missing their first matching minute.
    if (const int month = local.tm_mon + 1; !s.months.test(static_cast<size_t>(month))) {
      local.tm_mon += 1;
      local.tm_mday = 1;
      local.tm_hour = local.tm_min = 0;
    } else if (!dayMatches(s, local)) {
      local.tm_mday += 1;
      local.tm_hour = local.tm_min = 0;
    } else if (!s.hours.test(static_cast<size_t>(local.tm_hour))) {
      local.tm_hour += 1;
      local.tm_min = 0;
    } else if (!s.minutes.test(static_cast<size_t>(local.tm_min))) {
      local.tm_min += 1;
    } else {
      return std::chrono::system_clock::from_time_t(t);
    }
    local.tm_isdst = -1;
  }
  return SystemTime::max();
}

SystemTime nextTick(std::chrono::seconds period, SystemTime after) {
  const auto sinceEpoch = std::chrono::floor<std::chrono::seconds>(after.time_since_epoch());
  // With a period of 60 s, 125 is 5 into its tick and gives 180; exactly 120 also gives 180.
  auto intoTick = sinceEpoch % period;
  // For -5 the remainder -5 becomes 55, and the next tick is 0.
  if (intoTick < std::chrono::seconds(0)) intoTick += period;  // before the epoch
  return SystemTime(sinceEpoch - intoTick + period);
}

Scheduler::Scheduler(const Clock& clock, std::chrono::milliseconds recheck)
    : clock_(clock), recheck_(recheck) {}

Scheduler::~Scheduler() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the loop cannot test the flag, miss the notification and then sleep
    // on.
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Scheduler::start() {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  // The new thread blocks on the mutex until start returns, so thread_ is assigned before the loop
  // proceeds.
  thread_ = std::thread([this] { loop(); });
}

Result<std::size_t> Scheduler::addJob(std::string_view expression, std::function<void()> job) {
  Result<CronSchedule> schedule = parseCron(expression);
  if (!schedule.ok()) return schedule.error();
  return add({.schedule = schedule.value(), .run = std::move(job)});
}

Result<std::size_t> Scheduler::addEvery(std::chrono::seconds period, std::function<void()> job) {
  // nextTick divides by the period, and Job::after takes zero to mean a cron schedule.
  if (period <= std::chrono::seconds(0)) {
    return Error{fmt::format("a period of {} s is not positive", period.count())};
  }
  return add({.period = period, .run = std::move(job)});
}

SystemTime Scheduler::Job::after(SystemTime now) const {
  return period > std::chrono::seconds(0) ? nextTick(period, now) : nextRun(schedule, now);
}

Result<std::size_t> Scheduler::add(Job job) {
  std::size_t number = 0;
  {
    std::lock_guard lock(mutex_);
    job.next = job.after(clock_.now());
    jobs_.push_back(std::move(job));
    number = jobs_.size();
  }
  // The loop may be sleeping towards a later time, or without limit, and must recompute the
  // earliest one.
  changed_.notify_all();
  return number;
}

size_t Scheduler::jobCount() {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void Scheduler::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const SystemTime now = clock_.now();
    runDue(now);
    SystemTime earliest = SystemTime::max();
    for (const auto& job : jobs_) earliest = std::min(earliest, job.next);
    if (earliest == SystemTime::max()) {
      // There are no jobs, or none with a future match, so no timeout is needed. A spurious
      // wake-up just repeats the pass.
      changed_.wait(lock);
    } else {
      // Every due time is after `now`: the wait is never negative.
      changed_.wait_for(lock, std::min<SystemTime::duration>(earliest - now, recheck_));
    }
  }
}

// Called with mutex_ held.
void Scheduler::runDue(SystemTime now) {
  for (auto& job : jobs_) {
    if (job.next > now) continue;
    // Counting from `now` rather than the old due time merges missed ticks: an every-minute job
    // found five minutes late runs once.
    job.next = job.after(now);
    // The function is copied, because jobs_ may reallocate or be destroyed while the detached run
    // goes on. An exception leaving the thread would end the process, hence the catches.
    std::thread([run = job.run] {
      try {
        run();
      } catch (const std::exception& e) {
        logger().error("scheduler - a job failed: {}", e.what());
      } catch (...) {
        logger().error("scheduler - a job failed");
      }
    }).detach();
  }
}

}  // namespace solbrane
