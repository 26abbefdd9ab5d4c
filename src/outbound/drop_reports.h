// The service-log lines of dropped deliveries. A peer that cannot keep up drops deliveries by the
// thousand; one line a second per output and peer says how many went, so that the log grows by
// kilobytes, not megabytes, and the other lines are not rotated away.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace solbrane {

class DropReports {
 public:
  using Clock = std::chrono::steady_clock;

  struct Drop {
    std::string_view output;     // the counters' name of the output
    std::string_view connector;  // who sent it
    std::string_view resultName;
    std::string_view peer;
    std::size_t waiting = 0;  // deliveries already waiting for the peer
  };

  // Notes a drop; returns the line to log now, or an empty text when it is only counted.
  std::string note(const Drop& drop, Clock::time_point now);

  // The lines of drops counted and not reported yet whose second has passed. Entries with
  // nothing to report for a second are forgotten.
  std::vector<std::string> due(Clock::time_point now);

 private:
  struct Pending {
    Clock::time_point lastLine{};
    std::size_t count = 0;  // dropped since the last line, without one
    std::string firstConnector;
    std::string firstName;
    std::size_t firstWaiting = 0;
  };
  static std::string summary(const std::string& peer, const Pending& pending);

  std::map<std::pair<std::string, std::string>, Pending> entries_;  // by output and peer
};

}  // namespace solbrane
