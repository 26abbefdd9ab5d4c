/*
 * Covers the three steps that show the end of a log: tailByteCount parses the requested size,
 * readLogTail reads that many bytes from the end of the file, and tailJson turns them into a JSON
 * string. Bytes stay raw until the last step, so broken UTF-8 is replaced only there.
 */
#include "logfiles/log_tail.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>

#include "temp_dir.h"

namespace solbrane {
namespace {

TEST(TailByteCount, ParsesBaseTenAndCountsAnythingElseAsZero) {
  const struct {
    std::string_view text;
    std::int64_t count;
  } cases[] = {
      {"100", 100},
      {"0", 0},
      {"+7", 7},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"abc", 0},
      {"", 0},
      {"12abc", 0},
      {" 12", 0},
      {"0x10", 0},
      {"1e3", 0},
      {"+-5", 0},
      {"9223372036854775808", 0},  // out of range
      {"-5", 0},                   // negative: as 0
      {"-9223372036854775808", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(tailByteCount(c.text), c.count) << c.text;
}

class LogTailTest : public testing::Test {
 protected:
  void write(std::string_view content) {
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << content;
  }
  TempDir dir_;
  // Initialised from dir_, so it has to be declared after it.
  std::filesystem::path file_ = dir_.path() / "solbrane.log";
};

TEST_F(LogTailTest, GivesTheLastBytesOrTheWholeFile) {
  const std::string log = "first line\nsecond line\n";  // 23 bytes
  write(log);
  const struct {
    std::int64_t count;
    std::string bytes;
  } cases[] = {
      {0, ""}, {5, "line\n"}, {23, log}, {24, log}, {std::numeric_limits<std::int64_t>::max(), log},
  };
  // A count beyond the file size gives the whole file: 24 is one past the end, and the largest
  // 64-bit value must not upset the offset calculation.
  for (const auto& c : cases) {
    const LogTail tail = readLogTail(file_, c.count);
    EXPECT_EQ(tail.failure, LogTail::Failure::kNone) << c.count;
    EXPECT_EQ(tail.bytes, c.bytes) << c.count;
  }
}

TEST_F(LogTailTest, AMissingLogCannotBeOpened) {
  const LogTail tail = readLogTail(dir_.path() / "missing.log", 10);
  EXPECT_EQ(tail.failure, LogTail::Failure::kOpen);
  EXPECT_EQ(tail.error, "No such file or directory");
}

TEST_F(LogTailTest, ACharacterCutAtTheStartOfTheWindowBecomesReplacementCharacters) {
  // The text takes six bytes, x C3 A9 t C3 A9, so a window of four begins at the first A9, which
  // has lost its lead byte.
  write("x\xC3\xA9t\xC3\xA9");                 // "xété"
  const LogTail tail = readLogTail(file_, 4);  // starts on the second byte of the first é
  ASSERT_EQ(tail.failure, LogTail::Failure::kNone);
  EXPECT_EQ(tail.bytes, "\xA9t\xC3\xA9");
  // The JSON writer escapes the replacement character: the decoded text holds U+FFFD.
  EXPECT_EQ(tailJson(tail.bytes), "\"\\ufffdt\xC3\xA9\\n\"");
}

TEST(TailJson, EscapesAsTheJsonAnswersDo) {
  EXPECT_EQ(tailJson(""), "\"\\n\"");
  // tailJson adds a newline of its own, so text that already ends in one comes out with two.
  EXPECT_EQ(tailJson("level=info msg=\"a <b> & c\"\n"),
            R"("level=info msg=\"a \u003cb\u003e \u0026 c\"\n\n")");
  // Each byte of the cut sequence is replaced separately, hence two replacement characters.
  EXPECT_EQ(tailJson("ends cut \xE2\x82"), R"("ends cut \ufffd\ufffd\n")");
}

}  // namespace
}  // namespace solbrane
