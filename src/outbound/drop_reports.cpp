/*
 * Thins out log lines about dropped deliveries, per output and peer. The first drop yields its
 * line at once; those within the next second are only counted. The count goes out with the first
 * later drop or with due(), whichever comes first. Nothing here locks, so callers must keep note()
 * and due() from overlapping.
 */
#include "outbound/drop_reports.h"

#include <fmt/format.h>

#include "core/text.h"

namespace solbrane {
namespace {

constexpr std::chrono::seconds kLineEvery{1};

}  // namespace

std::string DropReports::note(const Drop& drop, Clock::time_point now) {
  Pending& pending = entries_[{std::string(drop.output), std::string(drop.peer)}];
  // A default lastLine marks a new entry. Drops at 0, 0.2, 0.5 and 1.1 s give one line at 0 and a
  // summary of 3 at 1.1.
  const bool quiet =
      pending.lastLine == Clock::time_point{} || now - pending.lastLine >= kLineEvery;
  if (quiet && pending.count == 0) {
    pending.lastLine = now;
    return fmt::format(
        "{} - delivery of {} to {} dropped: {} deliveries already wait for this peer",
        drop.connector, quoteText(drop.resultName), drop.peer, drop.waiting);
  }
  if (pending.count++ == 0) {
    pending.firstConnector = drop.connector;
    pending.firstName = drop.resultName;
    pending.firstWaiting = drop.waiting;
  }
  if (!quiet) return {};
  std::string line = summary(std::string(drop.peer), pending);
  pending.count = 0;
  pending.lastLine = now;
  return line;
}

std::vector<std::string> DropReports::due(Clock::time_point now) {
  std::vector<std::string> lines;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Pending& pending = it->second;
    if (now - pending.lastLine < kLineEvery) {
      ++it;
      continue;
    }
    if (pending.count == 0) {
      // Keeps the map from growing with peers long quiet; their next drop is again logged at once.
      it = entries_.erase(it);
      continue;
    }
    lines.push_back(summary(it->first.second, pending));
    pending.count = 0;
    pending.lastLine = now;
    ++it;
  }
  return lines;
}

std::string DropReports::summary(const std::string& peer, const Pending& pending) {
  return fmt::format(
      "{} - {} deliveries to {} dropped since the last line, the first of them {}: {} deliveries "
      "already waited for this peer",
      pending.firstConnector, pending.count, peer, quoteText(pending.firstName),
      pending.firstWaiting);
}

}  // namespace solbrane
