#include "store/group_writer.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "../capture_log.h"
#include "../temp_dir.h"
#include "status/counters.h"
#include "status/loss_lines.h"
#include "store/key_ops.h"
#include "store/queries.h"

namespace solbrane {
namespace {

using namespace std::chrono_literals;

TEST(GroupCommitWriter, CommitsEveryPutFromManyThreadsAndReportsEach) {
  // A small queue makes producers wait for room now and then; with a gathering time, puts
  // queued while the writer waits by itself are committed without waking it.
  for (const GroupCommitWriter::Limits limits :
       {GroupCommitWriter::Limits{.maxQueuedBytes = 4096, .maxBatchPuts = 50},
        GroupCommitWriter::Limits{.maxQueuedBytes = 4096, .maxBatchPuts = 50, .gather = 3ms}}) {
    const TempDir root;
    StoreRegistry dbs(root.path());
    ASSERT_TRUE(createBucket(dbs, "s", "b").ok());
    std::atomic<int> committed = 0;
    std::atomic<int> refused = 0;
    {
      StoreCounters counters;
      LossLines losses;
      GroupCommitWriter writer(dbs, "s", "test", limits, counters, losses);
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

TEST(GroupCommitWriter, ProducersWaitWhileTheQueueHoldsItsCountOfPuts) {
  const struct {
    GroupCommitWriter::Limits limits;
    int bound;  // puts the queue admits
  } cases[] = {
      {{.maxQueuedPuts = 3}, 3},
      // Every commit takes far longer than a microsecond: the least count is admitted.
      {{.commitBudget = 1us}, static_cast<int>(GroupCommitWriter::kMinAdmitted)},
  };
  for (const auto& c : cases) {
    const TempDir root;
    StoreRegistry dbs(root.path());
    ASSERT_TRUE(createBucket(dbs, "s", "b").ok());
    std::shared_ptr<Store> store = dbs.getDB("s").value();
    std::atomic<int> returned = 0;
    {
      StoreCounters counters;
      LossLines losses;
      GroupCommitWriter writer(dbs, "s", "test", c.limits, counters, losses);
      writer.put("b", "first", "v");  // one commit sets the bound from its rate
      writer.flush();
      // The test holds the write lock, so the writer gets stuck on its next batch.
      std::promise<void> held;
      std::promise<void> release;
      std::thread holder([&, released = release.get_future()] {
        EXPECT_TRUE(store
                        ->update([&](WriteTx&) {
                          held.set_value();
                          released.wait();
                          return success();
                        })
                        .ok());
      });
      held.get_future().wait();
      std::thread producer([&] {
        for (int i = 0; i < 300; ++i) {
          writer.put("b", std::to_string(i), "v");
          ++returned;
        }
      });
      // At most one full batch in the stuck transaction and a full queue behind it.
      for (int i = 0; i < 200 && returned < c.bound; ++i) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(100ms);
      EXPECT_GE(returned, c.bound);
      EXPECT_LE(returned, 2 * c.bound);
      EXPECT_FALSE(writer.hasRoom());
      release.set_value();
      producer.join();
      holder.join();
      writer.flush();
      EXPECT_TRUE(writer.hasRoom());
    }
    EXPECT_EQ(returned, 300);
    EXPECT_EQ(getAllKeys(dbs, "s", "b").value().size(), 301u);
  }
}

TEST(GroupCommitWriter, AProducerFindingTheQueueFullEndsTheGathering) {
  const TempDir root;
  StoreRegistry dbs(root.path());
  ASSERT_TRUE(createBucket(dbs, "s", "b").ok());
  StoreCounters counters;
  LossLines losses;
  GroupCommitWriter writer(dbs, "s", "test",
                           GroupCommitWriter::Limits{.maxQueuedPuts = 2, .gather = 1h}, counters,
                           losses);
  std::promise<void> first;
  writer.put("b", "k0", "v", [&](const Status&) { first.set_value(); });
  first.get_future().wait();  // the writer now gathers for an hour
  std::promise<void> queued;
  writer.put("b", "k1", "v");
  writer.put("b", "k2", "v", [&](const Status&) { queued.set_value(); });
  writer.put("b", "k3", "v");  // finds the queue full
  EXPECT_EQ(queued.get_future().wait_for(30s), std::future_status::ready);
}

TEST(GroupCommitWriter, ALostBatchIsLoggedAndReported) {
  const TempDir root;
  StoreRegistry dbs(root.path() / "no such folder");
  const CaptureLog log;
  Status outcome;
  {
    StoreCounters counters;
    LossLines losses;
    GroupCommitWriter writer(dbs, "s", "updateDATAnTTLKVs", GroupCommitWriter::Limits{}, counters,
                             losses);
    writer.put("b", "k", "v", [&](const Status& s) { outcome = s; });
  }  // the destructor commits what is queued
  EXPECT_FALSE(outcome.ok());
  EXPECT_TRUE(log.contains("level=error msg=\"updateDATAnTTLKVs error: "));
}

}  // namespace
}  // namespace solbrane
