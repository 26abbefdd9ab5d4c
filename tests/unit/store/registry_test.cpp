#include "store/registry.h"

#include <thread>

#include <gtest/gtest.h>

#include "../capture_log.h"
#include "../fake_clock.h"
#include "../temp_dir.h"
#include "store/key_ops.h"
#include "store/layout.h"

namespace solbrane {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

const SystemTime kStart = std::chrono::system_clock::from_time_t(1709284500);

class Registry : public testing::Test {
 protected:
  TempDir root_;
  FakeClock clock_{kStart};
  StoreRegistry dbs_{root_.path(), clock_};
};

TEST_F(Registry, OpensEachStoreOnceEvenWhenAskedConcurrently) {
  std::vector<std::shared_ptr<Store>> handles(8);
  std::vector<std::thread> threads;
  threads.reserve(handles.size());
  for (auto& handle : handles) {
    threads.emplace_back([&] { handle = dbs_.getDB("fresh").value(); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& handle : handles) EXPECT_EQ(handle, handles[0]);
  EXPECT_TRUE(fs::exists(root_.path() / "fresh.db"));
}

TEST_F(Registry, RefusesNamesWithSeparatorsAndCreatesNoFile) {
  for (const char* name : {"a/b", "..\\x", "c:", "/abs"}) {
    EXPECT_FALSE(dbs_.getDB(name).ok()) << name;
  }
  EXPECT_TRUE(fs::is_empty(root_.path()));
  EXPECT_TRUE(dbs_.getDB("plain name.v2").ok());
}

TEST_F(Registry, ClosesOnlyStoresIdleForTheWholePeriod) {
  const auto busy = dbs_.getDB("busy").value();
  const auto idle = dbs_.getDB("idle").value();
  clock_.advance(299s);
  ASSERT_TRUE(dbs_.getDB("busy").ok());
  clock_.advance(1s);
  dbs_.closeIdle(300s);

  // A closed store refuses transactions; asking again opens a new handle.
  EXPECT_EQ(idle->view([](ReadTx&) { return success(); }).error().text, "database not open");
  EXPECT_TRUE(busy->view([](ReadTx&) { return success(); }).ok());
  EXPECT_NE(dbs_.getDB("idle").value(), idle);
  EXPECT_EQ(dbs_.getDB("busy").value(), busy);

  dbs_.deleteDB("busy");
  EXPECT_EQ(busy->view([](ReadTx&) { return success(); }).error().text, "database not open");
}

TEST_F(Registry, KeyOperations) {
  ASSERT_TRUE(createBucket(dbs_, "s", "b").ok());
  ASSERT_TRUE(createKey(dbs_, "s", "b", "k", "one").ok());
  ASSERT_TRUE(createKey(dbs_, "s", "b", "k", "two").ok());  // replaces
  EXPECT_EQ(getKey(dbs_, "s", "b", "k"), "two");
  ASSERT_TRUE(createKey(dbs_, "s", "new bucket", "k", "v").ok());  // creates the bucket
  EXPECT_EQ(getKey(dbs_, "s", "new bucket", "k"), "v");
  ASSERT_TRUE(createBucket(dbs_, "s", "b").ok());  // an existing bucket keeps its keys
  EXPECT_EQ(getKey(dbs_, "s", "b", "k"), "two");

  ASSERT_TRUE(updateKey(dbs_, "s", "b", "missing", "made").ok());
  EXPECT_EQ(getKey(dbs_, "s", "b", "missing"), "made");
  ASSERT_TRUE(updateKey(dbs_, "s", "no bucket", "k", "v").ok());
  EXPECT_EQ(getBucketNames(dbs_, "s").value(), (std::vector<std::string>{"b", "new bucket"}));

  const Result<std::string> absent = getThisKey(dbs_, "s", "b", "absent");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent.value(), "");

  EXPECT_EQ(getThisKey(dbs_, "s", "no bucket", "k").error().text, "Bucket does not exist");
  EXPECT_EQ(deleteKey(dbs_, "s", "no bucket", "k").error().text, "Bucket does not exist");
  EXPECT_EQ(getKey(dbs_, "s", "no bucket", "k"), "");
  EXPECT_EQ(getKey(dbs_, "bad/name", "b", "k"), "");
  EXPECT_FALSE(createKey(dbs_, "bad/name", "b", "k", "v").ok());
}

TEST_F(Registry, DeletingAnAbsentKeySucceedsAndStillSaysSo) {
  ASSERT_TRUE(createKey(dbs_, "s", "b", "present", "v").ok());
  const CaptureLog log(LogLevel::Debug);
  ASSERT_TRUE(deleteKey(dbs_, "s", "b", "present").ok());
  ASSERT_TRUE(deleteKey(dbs_, "s", "b", "never there").ok());
  EXPECT_TRUE(log.contains("msg=\" key: present deleted\""));
  EXPECT_TRUE(log.contains("msg=\" key: never there deleted\""));
  EXPECT_EQ(getKey(dbs_, "s", "b", "present"), "");
}

TEST_F(Registry, StartupBucketsAreListedInByteOrder) {
  createBuckets(dbs_, kStartupBuckets);
  EXPECT_EQ(getBucketNames(dbs_, kSolbraneStore).value(),
            (std::vector<std::string>{"data", "jwt", "setting", "ttl", "user"}));
  EXPECT_EQ(getBucketNames(dbs_, kMetricsStore).value(),
            (std::vector<std::string>{"cpu", "loadavg", "memory", "uptime"}));
}

TEST_F(Registry, ARecreatedStoreIsReachedOnlyOnceItIsReady) {
  ASSERT_TRUE(createKey(dbs_, "main", "data", "old", "1").ok());
  const auto before = dbs_.getDB("main").value();

  // A writer that comes while the new store is being prepared waits for it, then writes into
  // it: never into the removed file, never into a bucket not made yet.
  Status written;
  std::thread writer;
  const StoreRegistry::Recreated recreated = dbs_.recreate("main", [&](Store& store) {
    writer = std::thread([&] { written = updateKey(dbs_, "main", "data", "new", "2"); });
    std::this_thread::sleep_for(50ms);  // the writer is blocked meanwhile
    return store.update([](WriteTx& tx) { return tx.createBucketIfNotExists("data"); });
  });
  writer.join();
  ASSERT_EQ(recreated.failure, StoreRegistry::RecreateFailure::kNone);
  ASSERT_TRUE(written.ok()) << written.error().text;
  EXPECT_EQ(getKey(dbs_, "main", "data", "new"), "2");
  EXPECT_EQ(getKey(dbs_, "main", "data", "old"), "");
  EXPECT_NE(dbs_.getDB("main").value(), before);
  EXPECT_EQ(before->view([](ReadTx&) { return success(); }).error().text, "database not open");
}

}  // namespace
}  // namespace solbrane
