#include "store/group_writer.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "../capture_log.h"
#include "../temp_dir.h"
#include "store/key_ops.h"
#include "store/queries.h"

namespace solbrane {
namespace {

TEST(GroupCommitWriter, CommitsEveryPutFromManyThreadsAndReportsEach) {
  using std::chrono::milliseconds;
  // A small queue makes producers wait for room now and then; with a gathering time, puts
  // queued while the writer waits by itself are committed without waking it.
  for (const GroupCommitWriter::Limits limits :
       {GroupCommitWriter::Limits{.maxQueuedBytes = 4096, .maxBatchPuts = 50},
        GroupCommitWriter::Limits{
            .maxQueuedBytes = 4096, .maxBatchPuts = 50, .gather = milliseconds(3)}}) {
    const TempDir root;
    StoreRegistry dbs(root.path());
    ASSERT_TRUE(createBucket(dbs, "s", "b").ok());
    std::atomic<int> committed = 0;
    std::atomic<int> refused = 0;
    {
      GroupCommitWriter writer(dbs, "s", "test", limits);
      std::vector<std::thread> producers;
      producers.reserve(4);
      for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&, t] {
          for (int i = 0; i < 500; ++i) {
            // Every 100th put has an empty key: it fails alone and spoils no batch.
            const std::string key = i % 100 == 0 ? "" : std::to_string(t) + "-" + std::to_string(i);
            writer.put("b", key, std::string(100, 'v'),
                       [&](const Status& s) { ++(s.ok() ? committed : refused); });
          }
        });
      }
      for (auto& producer : producers) producer.join();
      writer.flush();
      EXPECT_EQ(committed + refused, 2000);
      writer.put("b", "last", "v");  // queued while gathering: the destructor commits it
    }
    EXPECT_EQ(refused, 20);
    EXPECT_EQ(getAllKeys(dbs, "s", "b").value().size(), 1981u);
  }
}

TEST(GroupCommitWriter, ALostBatchIsLoggedAndReported) {
  const TempDir root;
  StoreRegistry dbs(root.path() / "no such folder");
  const CaptureLog log;
  Status outcome;
  {
    GroupCommitWriter writer(dbs, "s", "updateDATAnTTLKVs");
    writer.put("b", "k", "v", [&](const Status& s) { outcome = s; });
  }  // the destructor commits what is queued
  EXPECT_FALSE(outcome.ok());
  EXPECT_TRUE(log.contains("level=error msg=\"updateDATAnTTLKVs error: "));
}

}  // namespace
}  // namespace solbrane
