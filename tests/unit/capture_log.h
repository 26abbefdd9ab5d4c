// Captures what the process-wide logger writes while it lives, at the level it is given.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/text.h"
#include "logging/logger.h"

namespace solbrane {

class CapturingSink final : public LineSink {
 public:
  Status write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(bytes);
    return success();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class CaptureLog {
 public:
  explicit CaptureLog(LogLevel level = LogLevel::Trace) : previous_(logger().level()) {
    logger().setOutput(sink_);
    logger().setLevel(level);
  }
  ~CaptureLog() {
    logger().setLevel(previous_);
    logger().setOutput(std::make_shared<StderrSink>());
  }
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  // Whether a captured line holds `text` (the line as written, quoting included).
  bool contains(std::string_view text) const {
    for (const auto& line : sink_->lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines() const { return sink_->lines(); }

  // Whether a line of `level` ("debug", "error", ...), from the `from`th line on, holds the
  // message text `text` as the log writes it: a quoted message has its quotes and backslashes
  // escaped.
  bool logged(std::string_view level, std::string_view text, std::size_t from = 0) const {
    std::string written = quoteText(text);
    written = written.substr(1, written.size() - 2);
    const std::string levelField = "level=" + std::string(level) + " ";
    const std::vector<std::string> all = sink_->lines();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].find(levelField) != std::string::npos &&
          all[i].find(written) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  LogLevel previous_;
};

}  // namespace solbrane
