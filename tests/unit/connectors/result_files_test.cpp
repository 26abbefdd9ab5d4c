/*
 * Checks how result lines reach their files and what is reported when they do not. Each case binds
 * the writers to a temporary folder, sends lines through the one-line or the many-line call, then
 * compares the file with the counters and the loss lines. A table of faults drives the second
 * test: a fake file system fails or fills up, a line is too long, or the bind is left out. Bound
 * cases end with a healthy write, which shows that the earlier fault leaves nothing behind.
 */
#include "connectors/result_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "../fake_clock.h"
#include "../fake_file_system.h"
#include "../temp_dir.h"
#include "core/file_io.h"
#include "status/counters.h"
#include "status/loss_lines.h"

namespace solbrane {
namespace {

TEST(ResultLineWriters, WriteWholeLinesOnceBoundEachToItsFile) {
  const TempDir root;
  LossLines losses([](const std::string&) {});
  ResultFileCounters counters;
  BackgroundQueue housekeeping;
  ResultLineWriters writers(losses, counters, systemClock(), housekeeping);
  EXPECT_FALSE(writers.writeLine(ResultWriter::logCSVUrl, "early").ok());  // not bound yet

  writers.bind(root.path(), {});
  ASSERT_TRUE(writers.writeLine(ResultWriter::logCSVUrl, "a;b").ok());
  // This line brings its own newline and the one before it does not, yet the file ends up with
  // exactly one after each.
  ASSERT_TRUE(writers.writeLine(ResultWriter::logCSVUrl, "c;d\n").ok());
  ASSERT_TRUE(writers.writeLine(ResultWriter::logJSONApp, R"({"x":1})").ok());
  EXPECT_EQ(readWholeFile(root.path() / "solbrane_dataUrl.csv").value(), "a;b\nc;d\n");
  EXPECT_EQ(readWholeFile(root.path() / "solbrane_dataApp.json").value(), "{\"x\":1}\n");
  EXPECT_FALSE(std::filesystem::exists(root.path() / "solbrane_data.csv"));  // opened on use

  EXPECT_EQ(resultFileName(ResultWriter::logCSV), "solbrane_data.csv");
  EXPECT_EQ(resultFileName(ResultWriter::logJSONNslookupDetails),
            "solbrane_dataNslookupDetails.json");
  EXPECT_EQ(resultFileName(ResultWriter::logJSONApp), "solbrane_dataApp.json");
}

// No line is lost silently: each lost line is counted, each failed write counted once, and each
// loss told with its reason and the name of the first result lost.
TEST(ResultLineWriters, EveryLostLineIsCountedAndTold) {
  constexpr int64_t kMegabyte = int64_t{1024} * 1024;
  const SystemTime when = std::chrono::system_clock::from_time_t(1709284500);
  // With its newline this line takes 1048576 + 1 = 1048577 bytes, one more than the 1 MB limit set
  // in the bind, so it is the smallest line that must be refused.
  const std::string tooLong(kMegabyte, 'x');
  const struct {
    const char* what;
    bool bind = true;
    int error = 0;                               // every write fails with it
    // With room for 12 bytes, "first,1\n" takes 8 and the disk fills 4 bytes into "second,2". The
    // kept text still ends after the first line, so the partial line must not stay in the file.
    std::optional<int64_t> room = std::nullopt;  // the disk takes this many more bytes
    bool oneLine = false;                        // the first line alone, through writeLine
    bool longSecond = false;                     // the second line is longer than the size limit
    // In each row, written plus dropped equals the lines handed in: three, or one with oneLine. A
    // refused line or a missing bind drops lines without a failed write, because no write reaches
    // the disk for them.
    uint64_t written, writesFailed, dropped;
    std::string_view kept;
    std::string_view lost;    // the loss line: "result files - <file> - <lost>: <reason>"
    std::string_view reason;  // "<path>" stands for the file's path
  } cases[] = {
      {.what = "failing disk",
       .error = EIO,
       .written = 0,
       .writesFailed = 1,
       .dropped = 3,
       .kept = "",
       .lost = R"(3 lost, the first "first")",
       .reason = "write <path>: Input/output error"},
      {.what = "disk full within the second line",
       .room = 12,
       .written = 1,
       .writesFailed = 1,
       .dropped = 2,
       .kept = "first,1\n",
       .lost = R"(2 lost, the first "second")",
       .reason = "write <path>: No space left on device"},
      {.what = "one line on a failing disk",
       .error = EIO,
       .oneLine = true,
       .written = 0,
       .writesFailed = 1,
       .dropped = 1,
       .kept = "",
       .lost = R"("first" lost)",
       .reason = "write <path>: Input/output error"},
      {.what = "a line longer than the size limit",
       .longSecond = true,
       .written = 2,
       .writesFailed = 0,
       .dropped = 1,
       .kept = "first,1\nthird,3\n",
       .lost = R"("second" lost)",
       .reason = "write length 1048577 exceeds maximum file size 1048576"},
      {.what = "not bound",
       .bind = false,
       .written = 0,
       .writesFailed = 0,
       .dropped = 3,
       .kept = "",
       .lost = R"(3 lost, the first "first")",
       .reason = "the result files are not bound"},
  };
  for (const auto& c : cases) {
    const TempDir root;
    const std::filesystem::path path = root.path() / "solbrane_dataTcp.csv";
    FaultyFileSystem files;
    std::vector<std::string> told;
    LossLines losses([&told](const std::string& line) { told.push_back(line); });
    ResultFileCounters counters;
    // The clock stands still at this time, so the time stored with the last failure can be
    // compared exactly.
    const FakeClock clock(when);
    BackgroundQueue housekeeping;
    ResultLineWriters writers(losses, counters, clock, housekeeping);
    if (c.bind) writers.bind(root.path(), {.maxSizeMegabytes = 1}, files);
    if (c.error != 0) files.failWrites(c.error);
    if (c.room) files.fillUpAfter(*c.room);

    Status outcome = success();
    if (c.oneLine) {
      outcome = writers.writeLine(ResultWriter::logCSVTcp, "first,1", "first");
    } else {
      // Names are added in the order of the lines below. The overlong line consists of x's only,
      // so its loss line can get "second" from nowhere but this list.
      LineNames names;
      for (const char* name : {"first", "second", "third"}) names.add(name);
      outcome = writers.writeLines(
          ResultWriter::logCSVTcp,
          "first,1\n" + (c.longSecond ? tooLong : "second,2") + "\nthird,3\n", names);
    }
    std::string reason(c.reason);
    if (const size_t at = reason.find("<path>"); at != std::string::npos) {
      reason.replace(at, std::string_view("<path>").size(), path.string());
    }
    const std::string line =
        "result files - solbrane_dataTcp.csv - " + std::string(c.lost) + ": " + reason;
    // The call fails as soon as one line is lost, even when others were written. The check stops
    // the test here because the next one reads the error, which a success does not have.
    ASSERT_FALSE(outcome.ok()) << c.what;
    EXPECT_EQ(outcome.error().text, "solbrane_dataTcp.csv: " + reason) << c.what;
    EXPECT_EQ(told, std::vector<std::string>{line}) << c.what;
    EXPECT_EQ(read(counters.linesWritten), c.written) << c.what;
    EXPECT_EQ(read(counters.writesFailed), c.writesFailed) << c.what;
    EXPECT_EQ(read(counters.linesDropped), c.dropped) << c.what;
    const auto last = counters.lastError.get();
    // The empty fallback turns a missing last failure into a failed comparison.
    EXPECT_EQ(last.value_or(LastFailure::Seen{}).text, "solbrane_dataTcp.csv: " + reason) << c.what;
    EXPECT_EQ(last.value_or(LastFailure::Seen{}).when, when) << c.what;
    if (!c.bind) continue;
    EXPECT_EQ(readWholeFile(path).valueOr(""), c.kept) << c.what;

    files.recover();
    // The same writers go on after the fault without a new bind. The file must then be the kept
    // text followed directly by "again", so leftover bytes of a cut line would show up here.
    EXPECT_TRUE(writers.writeLine(ResultWriter::logCSVTcp, "again", "again").ok()) << c.what;
    EXPECT_EQ(read(counters.linesWritten), c.written + 1) << c.what;
    EXPECT_EQ(readWholeFile(path).value(), std::string(c.kept) + "again\n") << c.what;
  }
}

}  // namespace
}  // namespace solbrane
