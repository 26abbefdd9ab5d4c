// Results the store could not keep: each is counted, and reported in a bounded error line.
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../capture_log.h"
#include "../temp_dir.h"
#include "status/counters.h"
#include "status/loss_lines.h"
#include "store/fault_vfs.h"
#include "store/group_writer.h"
#include "store/key_ops.h"
#include "store/result_writes.h"

namespace solbrane {
namespace {

using namespace std::chrono_literals;

// A store "s" with bucket "b" reached through the fault VFS, and what its writers count and
// report.
class StoreLoss : public ::testing::Test {
 protected:
  // The faults live in one shared instance, so a fault left behind by an earlier test would hit
  // this bucket creation; healing has to come first.
  void SetUp() override {
    FaultVfs::instance().heal();
    ASSERT_TRUE(createBucket(dbs_, "s", "b").ok());
  }
  // Runs even when a fatal assertion ends the test body early, so no fault stays set in the shared
  // instance.
  void TearDown() override { FaultVfs::instance().heal(); }

  // Commits a first put, then runs `fault` and queues `names` while the writer gathers: they
  // all go into one transaction, written as the writer ends.
  void oneBatch(const std::function<void()>& fault, const std::vector<std::string>& names) {
    // An hour of gathering keeps the clock from ending the batch during a test. The writer's
    // destructor, at the end of this function, is what writes it, so counters and lines are
    // settled once oneBatch returns.
    GroupCommitWriter writer(dbs_, "s", "updateDATAnTTLKVs",
                             GroupCommitWriter::Limits{.gather = 1h}, counters_, losses_);
    // Waiting for this callback places the first commit before the fault. That put is the 1
    // committed result in a batch whose other puts are all lost.
    std::promise<void> first;
    writer.put("b", "first", "v", [&](const Status&) { first.set_value(); });
    first.get_future().wait();  // the writer now gathers for an hour
    fault();
    for (const std::string& name : names) updateDATAnTTLKVs(writer, "b", name, "{}");
  }

  // The lines reported, those still counted included.
  std::vector<std::string> lines() {
    // A time one hour ahead makes held-back counts due at once, without waiting for the real
    // interval.
    losses_.flushDue(LossLines::Clock::now() + 1h);
    return lines_;
  }

  // Declaration order matters: dbs_ is built from the path of root_, and losses_ appends to
  // lines_, so each is declared after what it uses and destroyed before it.
  const TempDir root_;
  StoreRegistry dbs_{root_.path(), systemClock(), std::string(kFaultVfsName)};
  StoreCounters counters_;
  std::vector<std::string> lines_;  // written by the writer's thread, read once it has ended
  LossLines losses_{[this](const std::string& line) { lines_.push_back(line); }};
};

// Each fault runs on the same store: five puts are lost in one transaction, then the fault is
// healed and a new put must succeed. Five lost results must give one line with the count and the
// first name, not five lines.
TEST_F(StoreLoss, ABatchLostToTheFileSystemIsCountedWholeAndTheStoreComesBack) {
  const struct {
    const char* what;
    std::function<void(StoreRegistry&)> fault;
    std::string reason;
  } cases[] = {
      {"writes fail", [](StoreRegistry&) { FaultVfs::instance().failWrites(); }, "disk I/O error"},
      {"disk full", [](StoreRegistry&) { FaultVfs::instance().fullAfter(0); },
       "database or disk is full"},
      // As an immutable file: the store, reopened, can only be read.
      {"read-only file",
       [](StoreRegistry& dbs) {
         // The registry has to drop its open store first, because the read-only fault is met when
         // the file is opened again.
         dbs.deleteDB("s");
         FaultVfs::instance().openReadOnly();
       },
       "open store s: store file not writable: it can only be opened read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lines_.clear();
    // The cases share one fixture, so counters are compared as differences from here rather than
    // as totals.
    const uint64_t committedBefore = read(counters_.committed);
    const uint64_t failedBefore = read(counters_.failed);
    oneBatch([&] { c.fault(dbs_); }, {"r0", "r1", "r2", "r3", "r4"});
    EXPECT_EQ(read(counters_.committed) - committedBefore, 1u);
    EXPECT_EQ(read(counters_.failed) - failedBefore, 5u);
    EXPECT_EQ(lines(), std::vector<std::string>{fmt::format(
                           "updateDATAnTTLKVs - 5 lost, the first \"r0\": {}", c.reason)});
    const auto lastError = counters_.lastError.get();
    ASSERT_TRUE(lastError.has_value());
    EXPECT_EQ(lastError->text, c.reason);

    FaultVfs::instance().heal();
    oneBatch([] {}, {"after"});
    // Counted from committedBefore: "first" of the lost batch, then "first" and "after" of the
    // healed one make 3.
    EXPECT_EQ(read(counters_.committed) - committedBefore, 3u);
    EXPECT_EQ(read(counters_.failed) - failedBefore, 5u);
    EXPECT_EQ(getThisKey(dbs_, "s", "b", "after").valueOr(""), "{}");
    // The lost batch must not turn up after the healing. A missing key and a failed read both come
    // out as empty here.
    EXPECT_TRUE(getThisKey(dbs_, "s", "b", "r0").valueOr("").empty());
  }
}

// Watches two error lines, the writer's and the registry's. Three failed batches in a row may log
// each of them once; a batch that succeeds in between makes the next failure count as new.
TEST_F(StoreLoss, AStoreThatCannotBeOpenedIsLoggedOnceUntilItOpensAgain) {
  const CaptureLog log;
  const auto linesHolding = [&](std::string_view text) {
    const auto all = log.lines();
    return std::count_if(all.begin(), all.end(), [&](const std::string& line) {
      return line.find("level=error") != std::string::npos && line.find(text) != std::string::npos;
    });
  };
  constexpr std::string_view kWriterLine =
      "updateDATAnTTLKVs error: open store s: store file not writable: it can only be opened "
      "read-only";
  constexpr std::string_view kRegistryLine = "Could not open KV store ";
  GroupCommitWriter writer(dbs_, "s", "updateDATAnTTLKVs", GroupCommitWriter::Limits{}, counters_,
                           losses_);
  // Flushing after each put keeps puts out of each other's batch, so each one tries to open the
  // store again, and its outcome is counted before the next step.
  const auto putAlone = [&](const std::string& name) {
    updateDATAnTTLKVs(writer, "b", name, "{}");
    writer.flush();
  };
  const auto unopenable = [&] {
    // This drops the open store but not its data: "ok" is later committed to bucket "b", which
    // only SetUp created.
    dbs_.deleteDB("s");
    FaultVfs::instance().openReadOnly();
  };

  unopenable();
  for (const char* name : {"r0", "r1", "r2"}) putAlone(name);  // a batch each
  EXPECT_EQ(linesHolding(kWriterLine), 1);
  EXPECT_EQ(linesHolding(kRegistryLine), 1);
  EXPECT_EQ(read(counters_.failed), 3u);

  // The successful put ends the first outage. The next failure is therefore logged again, taking
  // both lines from 1 to 2 and the failed count from 3 to 4.
  FaultVfs::instance().heal();
  putAlone("ok");
  unopenable();
  putAlone("r3");
  EXPECT_EQ(linesHolding(kWriterLine), 2);
  EXPECT_EQ(linesHolding(kRegistryLine), 2);
  EXPECT_EQ(read(counters_.failed), 4u);
  EXPECT_EQ(read(counters_.committed), 1u);
}

TEST_F(StoreLoss, ARefusedNameFailsAloneWithItsReason) {
  // 40 << 10 is 40960 bytes, above the limit of 32768 that the expected line quotes. That line
  // shows only the first 256 bytes of the name, so a huge key cannot flood the log.
  const std::string longName(size_t{40} << 10, 'k');
  const struct {
    std::string name;
    std::string line;
  } cases[] = {
      {"", "updateDATAnTTLKVs - \"\" lost: key required"},
      {longName,
       fmt::format("updateDATAnTTLKVs - \"{}... (40960 bytes)\" lost: key too large (40960 "
                   "bytes, at most 32768)",
                   std::string(256, 'k'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    lines_.clear();
    const uint64_t committedBefore = read(counters_.committed);
    const uint64_t failedBefore = read(counters_.failed);
    // The refused name sits between two good ones, which shows that it spoils neither the put
    // before it nor the one after it in the same transaction.
    oneBatch([] {}, {"before", c.name, "after"});
    EXPECT_EQ(read(counters_.committed) - committedBefore, 3u);  // "first" and the two others
    EXPECT_EQ(read(counters_.failed) - failedBefore, 1u);
    EXPECT_EQ(lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(getThisKey(dbs_, "s", "b", "after").valueOr(""), "{}");
  }
}

TEST_F(StoreLoss, AResultForAMissingBucketIsCountedAsLost) {
  {
    // The inner block ends the writer, which completes its pending put before the counter and the
    // line are read.
    GroupCommitWriter writer(dbs_, "s", "updateDATAnTTLKVs", GroupCommitWriter::Limits{}, counters_,
                             losses_);
    updateDATAnTTLKVs(writer, "no such bucket", "r0", "{}");
  }
  EXPECT_EQ(read(counters_.failed), 1u);
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "updateDATAnTTLKVs - \"r0\" lost: bucket \"no such bucket\" not found"});
}

}  // namespace
}  // namespace solbrane
