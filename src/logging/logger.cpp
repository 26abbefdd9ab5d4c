/*
 * Formats leveled messages as single lines and hands them to the current sink. A message passes
 * the level check, is formatted with the local time and goes out through whichever sink is loaded
 * at that moment. If the sink fails, the line goes to standard error instead.
 */
#include "logging/logger.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>

#include "core/text.h"

namespace solbrane {
namespace {

// Indexed by the numeric value of LogLevel, so the order here must match the enum.
constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warning",
                                                         "info",  "debug", "trace"};

bool isBareText(std::string_view text) {
  for (const char c : text) {
    const bool letterOrDigit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // A message such as "a=b" or "two words" fails this test and is quoted, which keeps the
    // key=value fields separable.
    if (!letterOrDigit && c != '-' && c != '.' && c != '_' && c != '/' && c != '@' && c != '^' &&
        c != '+') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view levelName(LogLevel level) { return kLevelNames[static_cast<size_t>(level)]; }

std::optional<LogLevel> parseLevel(std::string_view name) {
  for (size_t i = 0; i < kLevelNames.size(); ++i) {
    if (kLevelNames[i] == name) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

std::string formatLogLine(SystemTime time, LogLevel level, std::string_view message) {
  std::string line;
  line.reserve(48 + message.size());
  line += "time=\"";
  line += rfc3339Local(time);
  line += "\" level=";
  line += levelName(level);
  if (!message.empty()) {
    line += " msg=";
    if (isBareText(message)) {
      line += message;
    } else {
      line += quoteText(message);
    }
  }
  line += '\n';
  return line;
}

Logger::Logger() : sink_(std::make_shared<StderrSink>()) {}

void Logger::setOutput(std::shared_ptr<LineSink> sink) { sink_.store(std::move(sink)); }

void Logger::log(LogLevel level, std::string_view message) {
  if (!enabled(level)) return;
  const std::string line = formatLogLine(std::chrono::system_clock::now(), level, message);
  // This copy of the shared pointer keeps the sink alive through the write, even if setOutput
  // replaces it meanwhile.
  const auto sink = sink_.load();
  if (const Status written = sink->write(line); !written.ok()) {
    // The log itself failed: standard error is the last place left to say so.
    std::fprintf(stderr, "logger: %s\n%s", written.error().text.c_str(), line.c_str());
  }
}

Logger& logger() {
  // Never destroyed: threads may log while the process ends.
  static auto* instance = new Logger();
  return *instance;
}

void exitProcess(int status) {
  // _exit does not flush stdio buffers, so they are flushed by hand first.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace solbrane
