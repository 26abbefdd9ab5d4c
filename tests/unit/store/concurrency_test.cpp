// Readers, writers, the sweep and backups at once on one store.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "../temp_dir.h"
#include "status/counters.h"
#include "status/loss_lines.h"
#include "store/backup.h"
#include "store/group_writer.h"
#include "store/key_ops.h"
#include "store/layout.h"
#include "store/queries.h"
#include "store/ttl_sweep.h"

namespace solbrane {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kNow = 1'700'000'000'000;

std::string result(const std::string& name, int64_t timestamp, const char* ttl) {
  return R"({"name":")" + name + R"(","timestampEpoch":)" + std::to_string(timestamp) +
         R"(,"ttl":")" + ttl + R"(","pad":")" + std::string(200, 'p') + R"("})";
}

TEST(StoreUnderLoad, NoErrorNoLostResultAndRepostsSurviveTheSweep) {
  const TempDir root;
  StoreRegistry dbs(root.path());
  createBuckets(dbs, kStartupBuckets);
  // 200 expired results that writers keep re-posting as fresh while sweeps run.
  for (int i = 0; i < 200; ++i) {
    const std::string name = "r" + std::to_string(i);
    ASSERT_TRUE(createKey(dbs, kSolbraneStore, buckets::kData, name, result(name, 0, "0")).ok());
  }

  std::atomic<bool> failed = false;
  std::atomic<int> reposted = 0;
  {
    StoreCounters counters;
    LossLines losses;
    GroupCommitWriter writer(dbs, std::string(kSolbraneStore), "updateDATAnTTLKVs",
                             GroupCommitWriter::Limits{}, counters, losses);
    std::vector<std::thread> threads;
    threads.reserve(6);
    for (int w = 0; w < 2; ++w) {  // writers: re-post half of the names each, fresh
      threads.emplace_back([&, w] {
        for (int i = w; i < 200; i += 2) {
          const std::string name = "r" + std::to_string(i);
          writer.put(std::string(buckets::kData), name, result(name, kNow, "5"),
                     [&](const Status& s) {
                       if (!s.ok()) failed = true;
                       ++reposted;
                     });
        }
      });
    }
    threads.emplace_back([&] {  // sweeps, back to back
      for (int i = 0; i < 20; ++i) {
        if (!sweepBucket(dbs, buckets::kData, kNow).ok()) failed = true;
      }
    });
    threads.emplace_back([&] {  // backups
      for (int i = 0; i < 5; ++i) {
        if (!backupDatabase(dbs, kSolbraneStore, systemClock()).ok()) failed = true;
      }
    });
    for (int r = 0; r < 2; ++r) {  // readers
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          const Result<std::string> values = getAllValues(dbs, kSolbraneStore, buckets::kData);
          if (!values.ok() || values.value().front() != '[') failed = true;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    writer.flush();
  }
  EXPECT_FALSE(failed);
  EXPECT_EQ(reposted, 200);
  // Whatever the interleaving, every name was re-posted fresh after its stale copy, so one
  // final sweep must leave all 200 in place.
  ASSERT_TRUE(sweepBucket(dbs, buckets::kData, kNow).ok());
  EXPECT_EQ(getAllKeys(dbs, kSolbraneStore, buckets::kData).value().size(), 200u);
}

}  // namespace
}  // namespace solbrane
