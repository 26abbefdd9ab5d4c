/*
 * Limits loss messages per subject: lost() writes a line at once or adds to the subject's pending
 * count, and flushDue() turns a count into one line when its second is over. Both build their
 * lines under the mutex and call the sink after releasing it, so slow logging does not block the
 * bookkeeping. The sink can therefore be called from several threads at once.
 */
#include "status/loss_lines.h"

#include <condition_variable>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "logging/logger.h"

namespace solbrane {
namespace {

constexpr std::chrono::seconds kLineEvery{1};

std::string firstLine(const LossLines::Loss& loss) {
  if (loss.count == 1) {
    return fmt::format("{} - {} lost: {}", loss.subject, quoteText(loss.name), loss.reason);
  }
  return fmt::format("{} - {} lost, the first {}: {}", loss.subject, loss.count,
                     quoteText(loss.name), loss.reason);
}

}  // namespace

LossLines::LossLines() : LossLines([](const std::string& line) { logger().error("{}", line); }) {}

LossLines::LossLines(Sink sink) : sink_(std::move(sink)) {}

// ticker_ is declared last and so destroyed first: its thread is stopped and joined while the
// mutex, the map and the sink that flushDue() uses still exist.
LossLines::~LossLines() = default;

void LossLines::lost(const Loss& loss, Clock::time_point now) {
  std::vector<std::string> lines;
  {
    const std::lock_guard lock(mutex_);
    auto it = subjects_.find(loss.subject);
    if (it == subjects_.end()) it = subjects_.emplace(std::string(loss.subject), Pending{}).first;
    Pending& pending = it->second;
    const bool quiet =
        pending.lastLine == Clock::time_point{} || now - pending.lastLine >= kLineEvery;
    // A pending count sends even a quiet subject down the counting path, and the flushDue() below
    // then reports old and new together: 3 pending and 2 now give "5 more lost".
    if (quiet && pending.count == 0) {
      pending.lastLine = now;
      lines.push_back(firstLine(loss));
    } else {
      // Only the first loss of a count is named; it is copied because the views in Loss need not
      // outlive the call.
      if (pending.count == 0) {
        pending.firstName = loss.name;
        pending.firstReason = loss.reason;
      }
      pending.count += loss.count;
    }
  }
  for (const std::string& line : lines) sink_(line);
  flushDue(now);
}

void LossLines::flushDue(Clock::time_point now) {
  std::vector<std::string> lines;
  {
    const std::lock_guard lock(mutex_);
    for (auto it = subjects_.begin(); it != subjects_.end();) {
      Pending& pending = it->second;
      if (now - pending.lastLine < kLineEvery) {
        ++it;
        continue;
      }
      // A whole second passed without a loss. Erasing the subject keeps the map from growing, and
      // its next loss gets a line at once.
      if (pending.count == 0) {
        it = subjects_.erase(it);
        continue;
      }
      lines.push_back(fmt::format("{} - {} more lost since the last line, the first {}: {}",
                                  it->first, pending.count, quoteText(pending.firstName),
                                  pending.firstReason));
      pending.count = 0;
      pending.lastLine = now;
      ++it;
    }
  }
  for (const std::string& line : lines) sink_(line);
}

void LossLines::tickEverySecond() {
  if (ticker_.joinable()) return;
  ticker_ = std::jthread([this](const std::stop_token& stop) {
    std::mutex sleepMutex;
    std::condition_variable_any sleep;
    std::unique_lock lock(sleepMutex);
    while (!stop.stop_requested()) {
      // The predicate is never true, so a spurious wake-up does not end the wait; a stop request
      // does, and the join need not wait out the second.
      sleep.wait_for(lock, stop, kLineEvery, [] { return false; });
      if (!stop.stop_requested()) flushDue();
    }
  });
}

}  // namespace solbrane
