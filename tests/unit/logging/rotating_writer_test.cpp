/*
 * Tests a log file that is renamed to a time-stamped copy when it would grow past its limit, and
 * the clean-up of those copies. RotatingWriter appends to the current file and rotates;
 * rotatedName and rotationTimeOf convert between a time and a copy's name;
 * removeAndCompressRotated applies the limits on number and age and compresses, which the writer
 * leaves to a BackgroundQueue. A FakeClock makes copy names predictable, and FaultyFileSystem
 * simulates failing disks. Each test declares clock, queue and file system before the writer,
 * which uses them by reference and so must be destroyed first.
 */
#include "logging/rotating_writer.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../fake_clock.h"
#include "../fake_file_system.h"
#include "../temp_dir.h"
#include "core/file_io.h"

namespace solbrane {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

// 2024-03-01T09:15:00.000Z
const SystemTime kStart = std::chrono::system_clock::from_time_t(1709284500);
constexpr int64_t kMegabyte = int64_t{1024} * 1024;

std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// The mask drops the file type and keeps the permission bits together with setuid, setgid and
// sticky.
mode_t bitsOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// gzread returns 0 at the end and -1 on an error, and both end the loop. The callers compare the
// text, so a damaged file shows up as missing content.
std::string gunzip(const fs::path& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  std::string out;
  char buffer[4096];
  int n = 0;
  while ((n = gzread(gz, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// The time is written with hyphens where a clock time has colons, and the milliseconds always take
// three digits. Without an extension the stamp simply ends the name.
TEST(RotatedName, PutsTheUtcTimeWithMillisecondsBeforeTheExtension) {
  EXPECT_EQ(rotatedName("log/solbrane.log", kStart + 7ms),
            "log/solbrane-2024-03-01T09-15-00.007.log");
  EXPECT_EQ(rotatedName("data/noext", kStart), "data/noext-2024-03-01T09-15-00.000");
}

// The reverse of rotatedName, which decides what retention may delete. The current file, another
// stem or extension, a stamp without milliseconds and month 13 must all give no time, or unrelated
// files would be treated as copies.
TEST(RotationTimeOf, ReadsOnlyRotatedCopiesOfTheSameFile) {
  const fs::path file = "log/solbrane.log";
  EXPECT_EQ(rotationTimeOf(file, "solbrane-2024-03-01T09-15-00.007.log"), kStart + 7ms);
  EXPECT_EQ(rotationTimeOf(file, "solbrane-2024-03-01T09-15-00.007.log.gz"), kStart + 7ms);
  for (const char* other :
       {"solbrane.log", "other-2024-03-01T09-15-00.007.log", "solbrane-2024-03-01T09-15-00.log",
        "solbrane-2024-13-01T09-15-00.000.log", "solbrane-2024-03-01T09-15-00.000.txt",
        "solbrane-x.log"}) {
    EXPECT_EQ(rotationTimeOf(file, other), std::nullopt) << other;
  }
}

TEST(RotatingWriter, FirstWriteMakesTheFolderAndAPrivateFile) {
  const TempDir root;
  const fs::path file = root.path() / "log" / "solbrane.log";
  BackgroundQueue queue;
  // An empty policy leaves everything at its default, so nothing rotates here.
  RotatingWriter writer(file, {}, systemClock(), queue);
  ASSERT_TRUE(writer.write("one\n").ok());
  ASSERT_TRUE(writer.write("two\n").ok());
  EXPECT_EQ(bitsOf(root.path() / "log"), 0755u);
  EXPECT_EQ(bitsOf(file), 0600u);
  EXPECT_EQ(readWholeFile(file).value(), "one\ntwo\n");
}

TEST(RotatingWriter, AppendsToAnExistingFile) {
  const TempDir root;
  const fs::path file = root.path() / "solbrane.log";
  { std::ofstream(file) << "before\n"; }
  BackgroundQueue queue;
  RotatingWriter writer(file, {}, systemClock(), queue);
  ASSERT_TRUE(writer.write("after\n").ok());
  EXPECT_EQ(readWholeFile(file).value(), "before\nafter\n");
}

// Two halves add up to exactly 1048576 bytes, which the limit still allows. The next byte would
// make 1048577, so the file is renamed first and "b" starts the new one. The copy's name carries
// the time of the rotation, 1.5 s after kStart, not the time the file was begun.
TEST(RotatingWriter, RotatesBeforeAWriteThatWouldPassTheLimit) {
  const TempDir root;
  const fs::path file = root.path() / "r.log";
  FakeClock clock(kStart);
  BackgroundQueue queue;
  RotatingWriter writer(file, {.maxSizeMegabytes = 1}, clock, queue);
  const std::string half(kMegabyte / 2, 'a');
  ASSERT_TRUE(writer.write(half).ok());
  ASSERT_TRUE(writer.write(half).ok());  // exactly at the limit: no rotation yet
  EXPECT_EQ(filesIn(root.path()), std::set<std::string>{"r.log"});
  ::chmod(file.c_str(), 0640);

  clock.advance(1500ms);
  ASSERT_TRUE(writer.write("b").ok());
  EXPECT_EQ(filesIn(root.path()),
            (std::set<std::string>{"r.log", "r-2024-03-01T09-15-01.500.log"}));
  EXPECT_EQ(readWholeFile(file).value(), "b");
  EXPECT_EQ(bitsOf(file), 0640u);  // the successor keeps the bits of the file it replaced
  EXPECT_EQ(fs::file_size(root.path() / "r-2024-03-01T09-15-01.500.log"),
            static_cast<uintmax_t>(kMegabyte));
}

// The clock never moves, so each rotation asks for the same name and must step on by a millisecond
// until one is free. The first copy gets .000; the second finds .000 taken and .001 present as
// .gz, so it gets .002; the third gets .003. Ignoring the .gz would let a later compression
// overwrite the earlier copy.
TEST(RotatingWriter, RotationsWithinOneMillisecondKeepEveryCopy) {
  const TempDir root;
  const fs::path file = root.path() / "r.log";
  { std::ofstream(rotatedName(file, kStart + 1ms).string() + ".gz") << "compressed earlier"; }
  FakeClock clock(kStart);
  BackgroundQueue queue;
  RotatingWriter writer(file, {}, clock, queue);
  for (const char* text : {"first", "second", "third"}) {
    ASSERT_TRUE(writer.write(text).ok());
    ASSERT_TRUE(writer.rotate().ok());
  }
  EXPECT_EQ(filesIn(root.path()),
            (std::set<std::string>{
                "r.log", "r-2024-03-01T09-15-00.000.log", "r-2024-03-01T09-15-00.001.log.gz",
                "r-2024-03-01T09-15-00.002.log", "r-2024-03-01T09-15-00.003.log"}));
  EXPECT_EQ(readWholeFile(root.path() / "r-2024-03-01T09-15-00.003.log").value(), "third");
}

// The size of an existing file counts from the moment it is opened: it holds the full megabyte
// already, so a single byte forces a rotation.
TEST(RotatingWriter, RotatesAnExistingFileThatIsAlreadyFull) {
  const TempDir root;
  const fs::path file = root.path() / "r.log";
  { std::ofstream(file) << std::string(kMegabyte, 'a'); }
  FakeClock clock(kStart);
  BackgroundQueue queue;
  RotatingWriter writer(file, {.maxSizeMegabytes = 1}, clock, queue);
  ASSERT_TRUE(writer.write("x").ok());
  EXPECT_EQ(filesIn(root.path()),
            (std::set<std::string>{"r.log", "r-2024-03-01T09-15-00.000.log"}));
}

// A text longer than the limit would not fit even in an empty file, so it is refused before
// anything is opened, and the log file is not created.
TEST(RotatingWriter, RefusesAWriteLongerThanTheLimitAndWritesNothing) {
  const TempDir root;
  const fs::path file = root.path() / "r.log";
  BackgroundQueue queue;
  RotatingWriter writer(file, {.maxSizeMegabytes = 1}, systemClock(), queue);
  const Status refused = writer.write(std::string(kMegabyte + 1, 'a'));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_FALSE(fs::exists(file));
}

// writeLines must leave the same files as one write per line. The file starts 300 bytes short of
// the limit: the a and b lines take 101 and 151, leaving 48, so c rotates. The x line fits no file
// and is skipped. d joins c, e rotates because 409702 and 716801 bytes exceed the limit, f fills a
// file exactly, and g rotates once more.
TEST(RotatingWriter, ManyLinesGoWhereEachOnItsOwnWouldGo) {
  // A nearly full file, then lines that rotate it, one too long for any file, and more.
  const std::vector<std::string> lines = {std::string(100, 'a') + "\n",
                                          std::string(150, 'b') + "\n",
                                          std::string(100, 'c') + "\n",
                                          std::string(kMegabyte + 1, 'x') + "\n",
                                          std::string(size_t{400} * 1024, 'd') + "\n",
                                          std::string(size_t{700} * 1024, 'e') + "\n",
                                          std::string(kMegabyte - 1, 'f') + "\n",
                                          "g\n"};
  std::string joined;
  for (const auto& line : lines) joined += line;
  const auto run = [&](const fs::path& dir, bool together) {
    const fs::path file = dir / "r.log";
    { std::ofstream(file) << std::string(kMegabyte - 300, '0'); }
    // Both runs start at the same frozen time, so their copies get identical names and the folders
    // can be compared file by file.
    FakeClock clock(kStart);
    BackgroundQueue queue;
    RotatingWriter writer(file, {.maxSizeMegabytes = 1}, clock, queue);
    if (together) {
      const RotatingWriter::LinesOutcome outcome = writer.writeLines(joined);
      EXPECT_EQ(outcome.written, lines.size() - 1);
      // An ASSERT macro cannot be used in a lambda that returns a value, so the number of losses
      // is checked by hand before front() is called.
      if (outcome.losses.size() != 1) return Status(Error{"not one loss"});
      const RotatingWriter::LineLoss& loss = outcome.losses.front();
      // Lines are counted from zero, so 3 is the fourth line, the x one.
      EXPECT_EQ(loss.firstLine, 3u);  // the line too long for any file, refused unwritten
      EXPECT_EQ(loss.lines, 1u);
      EXPECT_FALSE(loss.failedWrite);
      return Status(loss.reason);
    }
    // Keeps only the first failure and goes on writing, as the batched call does after a refused
    // line.
    Status first = success();
    for (const auto& line : lines) {
      if (Status s = writer.write(line); !s.ok() && first.ok()) first = s;
    }
    return first;
  };
  const TempDir alone;
  const TempDir together;
  const Status lineByLine = run(alone.path(), false);
  const Status batched = run(together.path(), true);
  ASSERT_FALSE(batched.ok());
  // The texts can be compared although the folders differ, because the length error names no path.
  EXPECT_EQ(batched.error().text, lineByLine.error().text);
  const std::set<std::string> names = filesIn(alone.path());
  EXPECT_EQ(names.size(), 5u);  // four rotations
  ASSERT_EQ(filesIn(together.path()), names);
  for (const auto& name : names) {
    EXPECT_EQ(readWholeFile(together.path() / name).value(),
              readWholeFile(alone.path() / name).value())
        << name;
  }
}

// A disk that fails during a run of lines keeps the whole lines that reached it and none of the
// torn one, so the next record starts on a line of its own; once the disk is back, lines are
// written again.
TEST(RotatingWriter, AFailedWriteKeepsOnlyWholeLinesAndWritesAgainOnceTheDiskIsBack) {
  // With room for 12 bytes, the first line and four bytes of the second reach the disk. Those four
  // are cut off again, so one line counts as written, 8 bytes remain, and the loss covers two
  // lines starting at index 1. With 16 bytes the disk fills exactly at a line end and there is
  // nothing to cut.
  constexpr std::string_view kLines = "line-01\nline-02\nline-03\n";  // 8 bytes a line
  const struct {
    const char* fault;
    int error;     // every write fails with it, or
    int64_t room;  // the disk takes this many more bytes
    uint64_t written;
    std::string_view reason;
  } cases[] = {
      {"failing disk", EIO, 0, 0, "Input/output error"},
      {"full disk", 0, 0, 0, "No space left on device"},
      {"full within the second line", 0, 12, 1, "No space left on device"},
      {"full after the second line", 0, 16, 2, "No space left on device"},
  };
  for (const auto& c : cases) {
    const TempDir root;
    const fs::path file = root.path() / "r.log";
    BackgroundQueue queue;
    FaultyFileSystem files;
    RotatingWriter writer(file, {}, systemClock(), queue, files);
    if (c.error != 0) {
      files.failWrites(c.error);
    } else {
      files.fillUpAfter(c.room);
    }
    const RotatingWriter::LinesOutcome failed = writer.writeLines(kLines);
    EXPECT_EQ(failed.written, c.written) << c.fault;
    ASSERT_EQ(failed.losses.size(), 1u) << c.fault;
    // The loss begins right after the last written line and runs to the end of the batch, so
    // written and lost lines always add up to three.
    EXPECT_EQ(failed.losses[0].firstLine, c.written) << c.fault;
    EXPECT_EQ(failed.losses[0].lines, 3 - c.written) << c.fault;
    EXPECT_TRUE(failed.losses[0].failedWrite) << c.fault;
    EXPECT_EQ(failed.losses[0].reason.text, "write " + file.string() + ": " + std::string(c.reason))
        << c.fault;
    const std::string kept(kLines.substr(0, c.written * 8));
    EXPECT_EQ(readWholeFile(file).value(), kept) << c.fault;

    // The same writer goes on after the fault. Both writeLines and write are tried, and the new
    // text must follow directly after the kept lines.
    files.recover();
    EXPECT_EQ(writer.writeLines(kLines).written, 3u) << c.fault;
    EXPECT_TRUE(writer.write("single\n").ok()) << c.fault;
    EXPECT_EQ(readWholeFile(file).value(), kept + std::string(kLines) + "single\n") << c.fault;
  }
}

// A torn line the file system will not cut off stays the last bytes of a rotated copy: the
// lines after it go to a new file.
TEST(RotatingWriter, ATornLineThatCannotBeCutGoesWithTheFileToItsRotatedName) {
  const TempDir root;
  const fs::path file = root.path() / "r.log";
  FakeClock clock(kStart);
  BackgroundQueue queue;
  FaultyFileSystem files;
  RotatingWriter writer(file, {}, clock, queue, files);
  // Twelve bytes again tear the second line after "line", but now the truncation fails too, so the
  // fragment stays in the file.
  files.fillUpAfter(12);
  files.failTruncation();
  EXPECT_EQ(writer.writeLines("line-01\nline-02\n").written, 1u);
  files.recover();
  // Appending here would glue line-03 to the fragment. The writer moves the file aside instead,
  // long before the size limit is reached, and the copy gets the name for kStart because the clock
  // has not moved.
  EXPECT_EQ(writer.writeLines("line-03\n").written, 1u);
  EXPECT_EQ(readWholeFile(file).value(), "line-03\n");
  EXPECT_EQ(readWholeFile(rotatedName(file, kStart)).value(), "line-01\nline");
}

// Zero and negative sizes both select the default, and a megabyte is 1024 * 1024 bytes.
TEST(RotatingWriter, ZeroSizeMeansOneHundredMegabytes) {
  EXPECT_EQ(RotationPolicy{}.maxSizeBytes(), 100 * kMegabyte);
  EXPECT_EQ(RotationPolicy{.maxSizeMegabytes = -3}.maxSizeBytes(), 100 * kMegabyte);
  EXPECT_EQ(RotationPolicy{.maxSizeMegabytes = 10}.maxSizeBytes(), 10 * kMegabyte);
}

// A folder with rotated copies made one day apart, the newest first.
class Retention : public testing::Test {
 protected:
  // Copy 0 is made at kStart and copy 4 four days earlier, so a lower index in copies_ is a newer
  // copy. With the unrelated file and the current log the folder holds seven files, and those two
  // must survive every clean-up.
  void SetUp() override {
    for (int day = 0; day < 5; ++day) {
      const fs::path copy = rotatedName(file_, kStart - std::chrono::hours(24) * day);
      std::ofstream(copy) << "copy " << day;
      ::chmod(copy.c_str(), 0640);
      copies_.push_back(copy.filename());
    }
    std::ofstream(root_.path() / "unrelated.txt") << "x";
    std::ofstream(file_) << "current";
  }

  std::set<std::string> remaining() { return filesIn(root_.path()); }

  TempDir root_;
  fs::path file_ = root_.path() / "solbrane.log";
  std::vector<std::string> copies_;
};

TEST_F(Retention, KeepsTheNewestCopiesUpToTheNumber) {
  ASSERT_TRUE(removeAndCompressRotated(file_, {.maxBackups = 2}, kStart).ok());
  EXPECT_EQ(remaining(),
            (std::set<std::string>{"solbrane.log", "unrelated.txt", copies_[0], copies_[1]}));
}

TEST_F(Retention, DeletesCopiesOlderThanTheAge) {
  // The extra hour makes the case clear: copy 2 is two days and one hour old and goes, while copy
  // 1 is only 25 hours old and stays.
  ASSERT_TRUE(removeAndCompressRotated(file_, {.maxAgeDays = 2}, kStart + 1h).ok());
  EXPECT_EQ(remaining(),
            (std::set<std::string>{"solbrane.log", "unrelated.txt", copies_[0], copies_[1]}));
}

// Zero turns a limit off, so copies more than 41 days old remain and all seven files are still
// there.
TEST_F(Retention, ZeroKeepsEverything) {
  ASSERT_TRUE(removeAndCompressRotated(file_, {}, kStart + 1000h).ok());
  EXPECT_EQ(remaining().size(), 7u);
}

// Copies beyond the number are deleted and the rest are replaced by .gz files with the same
// content and mode.
TEST_F(Retention, CompressesTheKeptCopiesWithTheirBits) {
  ASSERT_TRUE(removeAndCompressRotated(file_, {.maxBackups = 3, .compress = true}, kStart).ok());
  EXPECT_EQ(remaining(), (std::set<std::string>{"solbrane.log", "unrelated.txt", copies_[0] + ".gz",
                                                copies_[1] + ".gz", copies_[2] + ".gz"}));
  EXPECT_EQ(gunzip(root_.path() / (copies_[1] + ".gz")), "copy 1");
  EXPECT_EQ(bitsOf(root_.path() / (copies_[1] + ".gz")), 0640u);
  // Compressed copies still count and age like the others.
  ASSERT_TRUE(removeAndCompressRotated(file_, {.maxBackups = 1, .compress = true}, kStart).ok());
  EXPECT_EQ(remaining(),
            (std::set<std::string>{"solbrane.log", "unrelated.txt", copies_[0] + ".gz"}));
}

// Three copies from 09:14, 09:13 and 09:12 exist before the writer starts. Opening the file for
// the first write already triggers the clean-up, which keeps and compresses only 09:14. A minute
// later the rotation adds a 09:16 copy, which pushes the 09:14 one out.
TEST(RotatingWriter, RunsRetentionAfterItsFirstOpenAndEachRotation) {
  const TempDir root;
  const fs::path file = root.path() / "r.log";
  for (int i = 1; i <= 3; ++i) {
    std::ofstream(rotatedName(file, kStart - std::chrono::minutes(i))) << i;
  }
  FakeClock clock(kStart);
  BackgroundQueue queue;
  RotatingWriter writer(file, {.maxSizeMegabytes = 1, .maxBackups = 1, .compress = true}, clock,
                        queue);
  ASSERT_TRUE(writer.write("x").ok());
  // The clean-up runs on the queue, so the folder may only be examined after it has been drained.
  queue.drain();
  EXPECT_EQ(filesIn(root.path()),
            (std::set<std::string>{"r.log", "r-2024-03-01T09-14-00.000.log.gz"}));

  clock.advance(1min);
  ASSERT_TRUE(writer.rotate().ok());
  queue.drain();
  EXPECT_EQ(filesIn(root.path()),
            (std::set<std::string>{"r.log", "r-2024-03-01T09-16-00.000.log.gz"}));
}

// Four threads write 4000 lines of 1000 bytes. A file holds at most 1048 of them, so rotations
// happen in the middle of the contention. No retention limit is set, which means every byte must
// still be found in one of the files.
TEST(RotatingWriter, ConcurrentWritesStayWhole) {
  const TempDir root;
  const fs::path file = root.path() / "r.log";
  BackgroundQueue queue;
  RotatingWriter writer(file, {.maxSizeMegabytes = 1}, systemClock(), queue);
  const std::string line = std::string(999, 'z') + "\n";
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(writer.write(line).ok());
    });
  }
  // All threads must have finished before the files are read, or the total would miss lines.
  for (auto& thread : threads) thread.join();
  uintmax_t total = 0;
  for (const auto& name : filesIn(root.path())) {
    const std::string contents = readWholeFile(root.path() / name).value();
    total += contents.size();
    // A file that is not a multiple of 1000 bytes holds a split line. Counting the newlines as
    // well catches lines that were mixed without changing the size.
    EXPECT_EQ(contents.size() % line.size(), 0u) << name;
    EXPECT_EQ(std::count(contents.begin(), contents.end(), '\n'),
              static_cast<long>(contents.size() / line.size()));
  }
  EXPECT_EQ(total, 4000u * line.size());
}

}  // namespace
}  // namespace solbrane
