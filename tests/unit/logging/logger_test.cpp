/*
 * Pins down the exact text of log lines, the level filter of Logger and the timing line of
 * TimeTrack. Formatting is tested through formatLogLine alone, with a fixed time; filtering is
 * tested by sending calls to a CapturingSink and reading its lines back. The TimeTrack test goes
 * through the process-wide logger(), so it has to put the level and the output back when it is
 * done.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include "../capture_log.h"
#include "logging/time_track.h"

namespace solbrane {
namespace {

// The line's text after the time pair, which depends on the machine's zone.
std::string afterTime(const std::string& line) { return line.substr(line.find("\" ") + 2); }

// Letters, digits and the punctuation in the second row need no quotes. A space, a colon, a
// newline, a quote or a non-ASCII byte brings them in, and an empty message drops the msg field
// entirely.
TEST(FormatLogLine, WritesMessagesBareOnlyWhenTheyNeedNoQuotes) {
  const auto time = std::chrono::system_clock::from_time_t(1709284500);
  const struct {
    LogLevel level;
    const char* message;
    const char* rest;
  } cases[] = {
      {LogLevel::Info, "started", "level=info msg=started\n"},
      {LogLevel::Warning, "a-b.c_d/e@f^g+h9", "level=warning msg=a-b.c_d/e@f^g+h9\n"},
      {LogLevel::Error, "two words", "level=error msg=\"two words\"\n"},
      {LogLevel::Debug, "key: x", "level=debug msg=\"key: x\"\n"},
      {LogLevel::Trace, "line\nbreak", "level=trace msg=\"line\\nbreak\"\n"},
      {LogLevel::Fatal, "say \"x\"", "level=fatal msg=\"say \\\"x\\\"\"\n"},
      {LogLevel::Panic, "caf\xc3\xa9", "level=panic msg=\"caf\xc3\xa9\"\n"},
      {LogLevel::Info, "", "level=info\n"},
  };
  for (const auto& c : cases) {
    const std::string line = formatLogLine(time, c.level, c.message);
    EXPECT_TRUE(line.starts_with("time=\"2024-03-01T")) << line;
    EXPECT_EQ(afterTime(line), c.rest);
  }
}

// One instant is formatted in three zones: a zero offset is written as Z, Paris in winter as
// +01:00, and St. John's shows that a negative offset keeps its half hour (09:15 less 3:30 is
// 05:45). tzset has to follow each change of TZ, since the thread-safe time conversions need not
// read the variable again.
TEST(FormatLogLine, TimeIsLocalRfc3339ToTheSecond) {
  const auto time = std::chrono::system_clock::from_time_t(1709284500);  // 09:15:00 UTC
  ::setenv("TZ", "UTC", 1);  // NOLINT(concurrency-mt-unsafe)
  ::tzset();                 // NOLINT(concurrency-mt-unsafe)
  EXPECT_EQ(formatLogLine(time, LogLevel::Info, "x"),
            "time=\"2024-03-01T09:15:00Z\" level=info msg=x\n");
  ::setenv("TZ", "Europe/Paris", 1);  // NOLINT(concurrency-mt-unsafe)
  ::tzset();                          // NOLINT(concurrency-mt-unsafe)
  EXPECT_EQ(formatLogLine(time, LogLevel::Info, "x"),
            "time=\"2024-03-01T10:15:00+01:00\" level=info msg=x\n");
  ::setenv("TZ", "America/St_Johns", 1);  // NOLINT(concurrency-mt-unsafe)
  ::tzset();                              // NOLINT(concurrency-mt-unsafe)
  EXPECT_EQ(formatLogLine(time, LogLevel::Info, "x"),
            "time=\"2024-03-01T05:45:00-03:30\" level=info msg=x\n");
  ::unsetenv("TZ");  // NOLINT(concurrency-mt-unsafe)
  ::tzset();         // NOLINT(concurrency-mt-unsafe)
}

TEST(ParseLevel, KnowsTheSevenNamesOnly) {
  EXPECT_EQ(parseLevel("trace"), LogLevel::Trace);
  EXPECT_EQ(parseLevel("warning"), LogLevel::Warning);
  EXPECT_EQ(parseLevel("panic"), LogLevel::Panic);
  EXPECT_EQ(parseLevel("warn"), std::nullopt);
  EXPECT_EQ(parseLevel("DEBUG"), std::nullopt);  // callers lower-case first
  EXPECT_EQ(parseLevel(""), std::nullopt);
}

TEST(Logger, WritesOnlyLevelsAtOrAboveItsOwn) {
  Logger log;
  auto sink = std::make_shared<CapturingSink>();
  log.setOutput(sink);
  // A new Logger starts at Info, so this line passes and the first debug call does not. Three of
  // the six calls reach the sink.
  log.info("kept {}", 1);
  log.debug("dropped");
  log.setLevel(LogLevel::Debug);
  log.debug("now kept");
  log.trace("dropped too");
  log.setLevel(LogLevel::Error);
  log.warning("dropped");
  log.error("kept {}", "error");

  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(afterTime(lines[0]), "level=info msg=\"kept 1\"\n");
  EXPECT_EQ(afterTime(lines[1]), "level=debug msg=\"now kept\"\n");
  EXPECT_EQ(afterTime(lines[2]), "level=error msg=\"kept error\"\n");
}

TEST(TimeTrack, WritesTheTimingLineAtTraceLevelOnly) {
  auto sink = std::make_shared<CapturingSink>();
  // TimeTrack takes no logger argument, so the shared one is redirected. Each tracker sits in its
  // own block because it writes its line when it is destroyed, which must happen before the level
  // changes again.
  logger().setOutput(sink);
  { const TimeTrack quiet("==> notShown"); }
  logger().setLevel(LogLevel::Trace);
  { const TimeTrack timing("==> handleSetSetting"); }
  logger().setLevel(LogLevel::Info);
  logger().setOutput(std::make_shared<StderrSink>());

  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(afterTime(lines[0]).starts_with("level=trace msg=\"==> handleSetSetting took "))
      << lines[0];
}

// EXPECT_EXIT runs its block in a child process and matches the child's stderr, which is why the
// first case uses StderrSink. The DeathTest suffix makes GoogleTest run this suite before the
// others.
TEST(LoggerDeathTest, FatalWritesItsLineThenEndsWithStatusOne) {
  EXPECT_EXIT(
      {
        Logger log;
        log.setOutput(std::make_shared<StderrSink>());
        log.fatal("Cannot change dir");
      },
      testing::ExitedWithCode(1), "level=fatal msg=\"Cannot change dir\"");
  EXPECT_EXIT(
      {
        Logger log;
        log.setLevel(LogLevel::Panic);  // the line is filtered out, the exit is not
        log.fatal("quiet");
      },
      testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace solbrane
