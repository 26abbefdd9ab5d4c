/*
 * Exercises a spool that keeps records in segment files until they are delivered. Records go in
 * with `add`, reach the disk by `flush`, are read with `oldest` without being taken out, and leave
 * with `remove`, which counts from the oldest. The tests follow that path through a reopen, a
 * damaged note, a torn or missing segment, a full spool and a clear. They check order and figures
 * against records whose content follows from their number.
 */
#include "spool/output_spool.h"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_log.h"
#include "temp_dir.h"

namespace solbrane {
namespace {

// The number is in each field, so a record can be rebuilt from its name and compared whole: `r3`
// was spooled at 1003.
SpoolRecord numbered(int n) {
  return {.spooledAtMs = 1'000 + n,
          .resultName = "r" + std::to_string(n),
          .linePrefix = "sendURLData2ES - [r" + std::to_string(n) + "]",
          .body = "{\"index\":{}}\n{\"n\":" + std::to_string(n) + "}\n"};
}

// A failed open is reported and gives null. `ASSERT_TRUE` can't be used here, because it returns
// without a value and this function has one to return.
std::unique_ptr<OutputSpool> openSpool(const std::filesystem::path& dir, SpoolLimits limits = {},
                                       OutputSpool::DropReport onDrop = {}) {
  Result<std::unique_ptr<OutputSpool>> spool = OutputSpool::open(dir, limits, std::move(onDrop));
  EXPECT_TRUE(spool.ok()) << (spool.ok() ? "" : spool.error().text);
  return spool.ok() ? std::move(spool).value() : nullptr;
}

std::vector<std::string> namesOf(const std::vector<SpoolRecord>& records) {
  std::vector<std::string> names;
  names.reserve(records.size());
  for (const SpoolRecord& r : records) names.push_back(r.resultName);
  return names;
}

std::vector<std::filesystem::path> segmentsIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".seg") found.push_back(entry.path());
  }
  // A directory is listed in no particular order, so the paths are sorted.
  std::sort(found.begin(), found.end());
  return found;
}

// Small segments, so that a few records span several of them.
constexpr SpoolLimits kSmallSegments{.maxBytes = 1U << 20U, .segmentBytes = 200};

TEST(OutputSpool, DeliveredRecordsStayGoneAndTheRestComeBackOldestFirstAfterAReopen) {
  TempDir dir;
  const auto path = dir.path() / "spool" / "elasticsearch";
  {
    // The inner scope destroys the spool, so the reopen below works from what is on disk.
    auto spool = openSpool(path, kSmallSegments);
    for (int n = 0; n < 10; ++n) spool->add(numbered(n));
    spool->flush();
    EXPECT_EQ(namesOf(spool->oldest(3, 1U << 20U)), (std::vector<std::string>{"r0", "r1", "r2"}));
    spool->remove(3);
    // Ten records less the three removed leave seven, and the oldest is now `r3`, hence 1003.
    const SpoolFigures figures = spool->figures();
    EXPECT_EQ(figures.spooled, 10U);
    EXPECT_EQ(figures.drained, 3U);
    EXPECT_EQ(figures.held, 7U);
    EXPECT_EQ(figures.oldestSpooledAtMs, 1'003);
  }
  struct stat bits {};
  ASSERT_EQ(::stat(path.c_str(), &bits), 0);
  // The mask strips the file type bits; what is left must give access to the owner alone.
  EXPECT_EQ(bits.st_mode & 0777U, 0700U);

  auto reopened = openSpool(path, kSmallSegments);
  EXPECT_EQ(reopened->figures().held, 7U);
  std::vector<std::string> rest;
  for (;;) {
    const std::vector<SpoolRecord> batch = reopened->oldest(2, 1U << 20U);
    if (batch.empty()) break;
    // The number is cut from the name, `r7` giving 7, and the record built again from it, so a
    // damaged body or prefix fails as well.
    for (const SpoolRecord& r : batch) EXPECT_EQ(r, numbered(std::stoi(r.resultName.substr(1))));
    const auto names = namesOf(batch);
    rest.insert(rest.end(), names.begin(), names.end());
    reopened->remove(batch.size());
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"r3", "r4", "r5", "r6", "r7", "r8", "r9"}));
  EXPECT_EQ(reopened->figures().held, 0U);
  // With nothing held there is no oldest record, and the time reads 0.
  EXPECT_EQ(reopened->figures().oldestSpooledAtMs, 0);
  EXPECT_TRUE(segmentsIn(path).empty()) << "a drained, closed segment is deleted";
}

// Without a readable note of what was drained, nothing is skipped: a record sent twice is
// better than one lost, and the log says why.
TEST(OutputSpool, AnUnreadableDrainedNoteSendsEverythingAgainAndSaysSo) {
  TempDir dir;
  {
    auto spool = openSpool(dir.path());
    for (int n = 0; n < 3; ++n) spool->add(numbered(n));
    spool->flush();
    spool->remove(1);
  }
  // Written after the spool is closed, so that the spool can't replace the garbage with a good
  // note.
  std::ofstream(dir.path() / "drained", std::ios::trunc) << "garbage";
  const CaptureLog log;
  auto spool = openSpool(dir.path());
  EXPECT_EQ(namesOf(spool->oldest(10, 1U << 20U)), (std::vector<std::string>{"r0", "r1", "r2"}));
  EXPECT_TRUE(log.contains("is unreadable; what it names as drained is sent again"));
}

TEST(OutputSpool, ATornTailIsCutAtTheNextOpenAndTheRecordsBeforeItKept) {
  TempDir dir;
  {
    auto spool = openSpool(dir.path());
    for (int n = 0; n < 4; ++n) spool->add(numbered(n));
    spool->flush();
  }
  const auto segments = segmentsIn(dir.path());
  ASSERT_EQ(segments.size(), 1U);
  const auto whole = std::filesystem::file_size(segments[0]);
  {
    // What a crash in the middle of a write leaves: the start of a frame.
    std::string frame;
    appendFrame(frame, numbered(4));
    std::ofstream(segments[0], std::ios::app | std::ios::binary) << frame.substr(0, 20);
  }
  auto spool = openSpool(dir.path());
  // The cut goes back exactly to the end of the fourth record.
  EXPECT_EQ(std::filesystem::file_size(segments[0]), whole);
  EXPECT_EQ(namesOf(spool->oldest(10, 1U << 20U)),
            (std::vector<std::string>{"r0", "r1", "r2", "r3"}));
  spool->add(numbered(5));
  spool->flush();
  // Four kept and one added; the torn `r4` counts for nothing.
  EXPECT_EQ(spool->figures().held, 5U);
}

TEST(OutputSpool, TheBoundDropsTheOldestSegmentsAndCountsEveryRecordItDrops) {
  TempDir dir;
  // Declared before the spool, whose callback refers to it, so that it is destroyed after it.
  std::vector<SpoolDrop> drops;
  constexpr SpoolLimits kBound{.maxBytes = 1'000, .segmentBytes = 300};
  auto spool = openSpool(dir.path(), kBound, [&](const SpoolDrop& d) { drops.push_back(d); });
  constexpr int kAdded = 200;
  for (int n = 0; n < kAdded; ++n) {
    spool->add(numbered(n));
    // Flushes at 0, 7, 14 and so on give a batch of one, then batches of seven; the last three
    // records go with the flush after the loop.
    if (n % 7 == 0) spool->flush();  // batches of several sizes
  }
  spool->flush();
  const SpoolFigures figures = spool->figures();
  // Space is freed by whole segments, so the total may pass the bound for a while. The test allows
  // one segment and 100 bytes more: 1400 in all.
  EXPECT_LE(figures.bytes, kBound.maxBytes + kBound.segmentBytes + 100);
  std::uint64_t onDisk = 0;
  for (const auto& segment : segmentsIn(dir.path())) onDisk += std::filesystem::file_size(segment);
  EXPECT_EQ(onDisk, figures.bytes);
  std::uint64_t reported = 0;
  for (const SpoolDrop& d : drops) {
    reported += d.records;
    EXPECT_EQ(d.reason, "spool full");
  }
  EXPECT_EQ(figures.dropped, reported);
  // Each of the 200 records is either held or counted as dropped, so none vanishes unreported.
  EXPECT_EQ(figures.held + figures.dropped, static_cast<std::uint64_t>(kAdded));
  ASSERT_FALSE(drops.empty());
  EXPECT_EQ(drops.front().firstName, "r0");
  // What is left is the newest, oldest first.
  std::vector<std::string> left;
  for (auto batch = spool->oldest(kAdded, 1U << 20U); !batch.empty();
       batch = spool->oldest(kAdded, 1U << 20U)) {
    for (const std::string& name : namesOf(batch)) left.push_back(name);
    spool->remove(batch.size());
  }
  ASSERT_EQ(left.size(), figures.held);
  for (std::size_t i = 0; i < left.size(); ++i) {
    // If 12 were left they would have to be `r188` to `r199`, without a gap.
    EXPECT_EQ(left[i], "r" + std::to_string(kAdded - left.size() + i));
  }
}

// The drainer reads the segment the writer appends to: what was appended since its last read
// comes after what it already had, whole and in order.
TEST(OutputSpool, RecordsAddedWhileASegmentIsDrainedFollowInOrder) {
  TempDir dir;
  auto spool = openSpool(dir.path());  // one segment for all of them
  std::vector<std::string> drained;
  int next = 0;
  for (int round = 0; round < 5; ++round) {
    // The rounds add 3, 4, 5, 6 and 7 records, 25 in all, and drain two each, so 15 are left for
    // the loop below.
    for (int i = 0; i < 3 + round; ++i) spool->add(numbered(next++));
    spool->flush();
    const auto batch = spool->oldest(2, 1U << 20U);  // leaves some for the next round
    for (const std::string& name : namesOf(batch)) drained.push_back(name);
    spool->remove(batch.size());
  }
  for (auto batch = spool->oldest(100, 1U << 20U); !batch.empty();
       batch = spool->oldest(100, 1U << 20U)) {
    for (const std::string& name : namesOf(batch)) drained.push_back(name);
    spool->remove(batch.size());
  }
  ASSERT_EQ(drained.size(), static_cast<std::size_t>(next));
  for (int n = 0; n < next; ++n) EXPECT_EQ(drained[n], "r" + std::to_string(n));
  EXPECT_EQ(segmentsIn(dir.path()).size(), 1U) << "the segment being written stays";
}

// A queue bound smaller than any one record: each waits for the one before it to be written,
// none waits for ever, and all arrive in order.
TEST(OutputSpool, RecordsPastTheQueuesByteBoundWaitTheirTurn) {
  TempDir dir;
  auto spool = openSpool(dir.path(), {.maxQueuedBytes = 1});
  std::thread producer([&] {
    for (int n = 0; n < 50; ++n) spool->add(numbered(n));
  });
  // If a record waited for ever, the test would hang here.
  producer.join();
  spool->flush();
  const auto all = spool->oldest(100, 1U << 20U);
  ASSERT_EQ(all.size(), 50U);
  EXPECT_EQ(all.back().resultName, "r49");
}

// A drainer that keeps asking while its segment cannot be read fills no log.
TEST(OutputSpool, AnUnreadableSegmentIsLoggedOnceHoweverOftenTheDrainerAsks) {
  TempDir dir;
  auto spool = openSpool(dir.path());
  spool->add(numbered(0));
  spool->flush();
  for (const auto& segment : segmentsIn(dir.path())) std::filesystem::remove(segment);
  // Capturing starts after the file is gone, so the count covers the five reads alone.
  const CaptureLog log;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(spool->oldest(10, 1U << 20U).empty());
  std::size_t errors = 0;
  // The comparison adds 1 for an error line and 0 for others.
  for (const std::string& line : log.lines()) errors += line.find("level=error") != line.npos;
  EXPECT_EQ(errors, 1U);
}

TEST(OutputSpool, ClearRemovesEverythingAndLaterRecordsStillSpool) {
  TempDir dir;
  auto spool = openSpool(dir.path(), kSmallSegments);
  for (int n = 0; n < 10; ++n) spool->add(numbered(n));
  spool->flush();
  spool->clear();
  EXPECT_EQ(spool->figures().held, 0U);
  EXPECT_EQ(spool->figures().bytes, 0U);
  EXPECT_TRUE(segmentsIn(dir.path()).empty());
  // The clear took the segment files away, so this record needs a new one, and no earlier record
  // may come back with it.
  spool->add(numbered(10));
  spool->flush();
  EXPECT_EQ(namesOf(spool->oldest(10, 1U << 20U)), std::vector<std::string>{"r10"});
}

}  // namespace
}  // namespace solbrane
