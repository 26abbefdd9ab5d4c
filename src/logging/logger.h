// The one leveled service logger. Lines look like
//   time="2024-03-01T10:15:00+01:00" level=info msg="initstart - OS linux"
// and go to standard error until start-up points the logger at the service log file.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/time_text.h"
#include "logging/line_sink.h"

namespace solbrane {

// Flushes standard output and ends the process at once, without running destructors that
// threads still serving might depend on.
[[noreturn]] void exitProcess(int status);

// Ordered from most to least severe: a logger at level L writes messages at L and above.
enum class LogLevel { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

std::string_view levelName(LogLevel level);

// "panic" ... "trace" (already lower-cased by the caller); nothing for any other name.
std::optional<LogLevel> parseLevel(std::string_view name);

// One log line, line break included. The message is written bare when it holds only ASCII
// letters, digits and - . _ / @ ^ +, quoted with escapes otherwise, and left out when empty.
std::string formatLogLine(SystemTime time, LogLevel level, std::string_view message);

// Thread-safe: level and output may be changed while other threads log.
class Logger {
 public:
  Logger();

  void setLevel(LogLevel level) { level_.store(level, std::memory_order_relaxed); }
  LogLevel level() const { return level_.load(std::memory_order_relaxed); }
  bool enabled(LogLevel level) const { return level <= this->level(); }

  // Lines written from now on go to `sink`; a line being written meanwhile goes to either.
  void setOutput(std::shared_ptr<LineSink> sink);

  void log(LogLevel level, std::string_view message);

  template <typename... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) {
    logFormatted(LogLevel::Error, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warning(fmt::format_string<Args...> format, Args&&... args) {
    logFormatted(LogLevel::Warning, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) {
    logFormatted(LogLevel::Info, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) {
    logFormatted(LogLevel::Debug, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void trace(fmt::format_string<Args...> format, Args&&... args) {
    logFormatted(LogLevel::Trace, format, std::forward<Args>(args)...);
  }

  // Writes the line (when the level allows it), then ends the process with exit status 1.
  template <typename... Args>
  [[noreturn]] void fatal(fmt::format_string<Args...> format, Args&&... args) {
    logFormatted(LogLevel::Fatal, format, std::forward<Args>(args)...);
    exitProcess(1);
  }

 private:
  template <typename... Args>
  void logFormatted(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    // Formatting costs more than the check: skip it for filtered-out levels.
    if (!enabled(level)) return;
    log(level, fmt::format(format, std::forward<Args>(args)...));
  }

  std::atomic<LogLevel> level_{LogLevel::Info};
  std::atomic<std::shared_ptr<LineSink>> sink_;
};

// The process-wide service logger.
Logger& logger();

}  // namespace solbrane
