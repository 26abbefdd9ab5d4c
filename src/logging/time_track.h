#pragma once

#include <chrono>
#include <string>

namespace solbrane {

// Logs at trace level "<name> took <duration text>" for the time since `start`.
void timeTrack(std::chrono::steady_clock::time_point start, std::string_view name);

// Notes the start on construction and writes the timing line on every way out of a scope:
//   TimeTrack timing("==> handleSetSetting");
class TimeTrack {
 public:
  explicit TimeTrack(std::string_view name)
      : start_(std::chrono::steady_clock::now()), name_(name) {}
  ~TimeTrack() { timeTrack(start_, name_); }
  TimeTrack(const TimeTrack&) = delete;
  TimeTrack& operator=(const TimeTrack&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
  std::string_view name_;  // a literal: outlives the guard
};

}  // namespace solbrane
