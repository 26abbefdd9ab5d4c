/*
 * Checks how a registry hands out stores by name and how the key operations work on top of it.
 * getDB opens or creates a store for writing and keeps it open for later callers. readDB shares
 * that handle if there is one; otherwise it opens an existing file read-only without keeping it,
 * or gives null when there is no such store. Stores leave the registry through closeIdle, deleteDB
 * or recreate, after which handles still held refuse transactions. A fake clock drives the idle
 * times, so no test waits for them.
 */
#include "store/registry.h"

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "../capture_log.h"
#include "../fake_clock.h"
#include "../temp_dir.h"
#include "store/key_ops.h"
#include "store/layout.h"
#include "store/queries.h"

namespace solbrane {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

const SystemTime kStart = std::chrono::system_clock::from_time_t(1709284500);

class Registry : public testing::Test {
 protected:
  // The folder and the clock are declared first because dbs_ is built from both.
  TempDir root_;
  FakeClock clock_{kStart};
  StoreRegistry dbs_{root_.path(), clock_};
};

TEST_F(Registry, OpensEachStoreOnceEvenWhenAskedConcurrently) {
  // Sized before the threads start, so each one writes its own element and the vector never moves.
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

TEST(StoreName, OnlyPlainFileNamesAreValid) {
  // Dots are fine inside a name, even doubled, but the refused names below show that one may not
  // come first.
  for (const std::string_view name :
       {"solbrane", "metrics", "a", "A-b_c.1", "x.db-wal", "1", "a..b"}) {
    EXPECT_TRUE(isValidStoreName(name)) << name;
  }
  EXPECT_TRUE(isValidStoreName(std::string(kMaxStoreNameBytes, 'n')));
  for (const std::string_view name : {"", ".", "..", ".hidden", "a/b", "..\\x", "c:", "/abs", "a b",
                                      "tab\t", "caf\xC3\xA9", "a%00", "a*", "a\nb"}) {
    EXPECT_FALSE(isValidStoreName(name)) << name;
  }
  // The length 9 takes in the zero byte and the x. Without it the view would end at "metrics",
  // which is a valid name.
  EXPECT_FALSE(isValidStoreName(std::string_view("metrics\0x", 9)));
  EXPECT_FALSE(isValidStoreName(std::string(kMaxStoreNameBytes + 1, 'n')));
}

TEST_F(Registry, RefusesInvalidNamesAndCreatesNoFile) {
  for (const std::string_view name :
       {std::string_view("a/b"), std::string_view("..\\x"), std::string_view("c:"),
        std::string_view("/abs"), std::string_view("plain name"), std::string_view("a\0b", 3),
        std::string_view(".x")}) {
    const Result<std::shared_ptr<Store>> opened = dbs_.getDB(name);
    ASSERT_FALSE(opened.ok()) << name;
    EXPECT_EQ(opened.error().text, kInvalidStoreName);
    EXPECT_EQ(dbs_.readDB(name).error().text, kInvalidStoreName);
  }
  // The names are refused before anything is created in the folder.
  EXPECT_TRUE(fs::is_empty(root_.path()));
  EXPECT_TRUE(dbs_.getDB("plain_name.v2").ok());
}

// The descriptors this process has open.
size_t openDescriptors() {
  // Listing the folder takes a descriptor itself. It is counted each time, so it cancels out when
  // two counts are compared.
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

TEST_F(Registry, ReadingNeverCreatesAStore) {
  const Result<std::shared_ptr<Store>> missing = dbs_.readDB("missing");
  ASSERT_TRUE(missing.ok());
  // A missing store is a success holding null, so a caller must test the pointer as well as the
  // result.
  EXPECT_EQ(missing.value(), nullptr);
  EXPECT_EQ(getAllValues(dbs_, "missing", "data").value(), "[]");
  EXPECT_EQ(getThisKey(dbs_, "missing", "data", "k").error().text, "Bucket does not exist");
  EXPECT_EQ(getFromDatabase(dbs_, "missing", "data", {"k"}).error().text, "Bucket does not exist");
  EXPECT_EQ(getBucketNames(dbs_, "missing").value(), std::vector<std::string>{});
  // A name whose file would be a side file of a store is a store of its own, and missing.
  ASSERT_TRUE(createBucket(dbs_, "live", "data").ok());
  EXPECT_EQ(dbs_.readDB("live.db-wal").value(), nullptr);
  // Closes the store but leaves its file: live.db is expected below, its side files are not.
  dbs_.deleteDB("live");
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(root_.path())) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"live.db"});
  EXPECT_EQ(dbs_.openCount(), 0U);
}

TEST_F(Registry, ReadsOpenOtherStoresReadOnlyAndKeepNoneOpen) {
  // Stores written earlier (by another run, say) and closed since.
  constexpr int kStores = 64;
  for (int i = 0; i < kStores; ++i) {
    const std::string name = "old" + std::to_string(i);
    ASSERT_TRUE(createKey(dbs_, name, "data", "k", "v" + std::to_string(i)).ok());
    dbs_.deleteDB(name);
  }
  const size_t before = openDescriptors();
  // Three rounds over 64 stores make 192 opens, so even one descriptor kept per read would show
  // clearly in the count.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kStores; ++i) {
      const std::string name = "old" + std::to_string(i);
      ASSERT_EQ(getThisKey(dbs_, name, "data", "k").value(), "v" + std::to_string(i));
    }
  }
  EXPECT_EQ(dbs_.openCount(), 0U);
  EXPECT_EQ(openDescriptors(), before);

  const std::shared_ptr<Store> old = dbs_.readDB("old0").value();
  EXPECT_TRUE(old->readOnly());
  EXPECT_EQ(old->update([](WriteTx& tx) { return tx.createBucketIfNotExists("new"); }).error().text,
            kReadOnlyStore);
  // The refused update must have left no "new" bucket.
  EXPECT_EQ(getBucketNames(dbs_, "old0").value(), std::vector<std::string>{"data"});
}

TEST_F(Registry, ReadsShareAnOpenStore) {
  const std::shared_ptr<Store> open = dbs_.getDB("main").value();
  EXPECT_EQ(dbs_.readDB("main").value(), open);
  EXPECT_FALSE(open->readOnly());
  EXPECT_EQ(dbs_.openCount(), 1U);
}

TEST_F(Registry, OpenErrorsNameTheStoreAndOnlyTheLogItsFile) {
  { std::ofstream(root_.path() / "junk.db") << std::string(8192, 'x'); }
  const CaptureLog log;
  // Reading and writing take different ways to open the file, and both must report in the same
  // form.
  for (const auto& opened : {dbs_.readDB("junk"), dbs_.getDB("junk")}) {
    ASSERT_FALSE(opened.ok());
    // rfind from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(opened.error().text.rfind("open store junk: ", 0), 0U) << opened.error().text;
    EXPECT_EQ(opened.error().text.find(root_.path().string()), std::string::npos)
        << opened.error().text;
  }
  EXPECT_TRUE(
      log.logged("error", "Could not open KV store " + (root_.path() / "junk.db").string()));
}

TEST_F(Registry, ClosesOnlyStoresIdleForTheWholePeriod) {
  const auto busy = dbs_.getDB("busy").value();
  const auto idle = dbs_.getDB("idle").value();
  // Both stores were last asked for at 0 s. Asking for busy again at 299 s restarts its idle time,
  // so at 300 s idle has rested for 300 s and busy for 1 s. A rest of exactly the limit is enough
  // to be closed.
  clock_.advance(299s);
  ASSERT_TRUE(dbs_.getDB("busy").ok());
  clock_.advance(1s);
  dbs_.closeIdle(300s);

  // A closed store refuses transactions; asking again opens a new handle.
  EXPECT_EQ(idle->view([](ReadTx&) { return success(); }).error().text, "database not open");
  EXPECT_TRUE(busy->view([](ReadTx&) { return success(); }).ok());
  EXPECT_NE(dbs_.getDB("idle").value(), idle);
  EXPECT_EQ(dbs_.getDB("busy").value(), busy);

  // The store is closed although the test still holds a handle to it.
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
  // Succeeds but writes nothing: updateKey makes a missing key but not a missing bucket, as the
  // bucket list below shows. createKey makes both.
  ASSERT_TRUE(updateKey(dbs_, "s", "no bucket", "k", "v").ok());
  EXPECT_EQ(getBucketNames(dbs_, "s").value(), (std::vector<std::string>{"b", "new bucket"}));

  // An absent key reads as an empty string, just as a key with an empty value would. Only a
  // missing bucket is an error.
  const Result<std::string> absent = getThisKey(dbs_, "s", "b", "absent");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent.value(), "");

  EXPECT_EQ(getThisKey(dbs_, "s", "no bucket", "k").error().text, "Bucket does not exist");
  EXPECT_EQ(deleteKey(dbs_, "s", "no bucket", "k").error().text, "Bucket does not exist");
  // getKey returns a plain string, so a missing bucket and an invalid store name both end up as an
  // empty one.
  EXPECT_EQ(getKey(dbs_, "s", "no bucket", "k"), "");
  EXPECT_EQ(getKey(dbs_, "bad/name", "b", "k"), "");
  EXPECT_FALSE(createKey(dbs_, "bad/name", "b", "k", "v").ok());
}

TEST_F(Registry, DeletingAnAbsentKeySucceedsAndStillSaysSo) {
  ASSERT_TRUE(createKey(dbs_, "s", "b", "present", "v").ok());
  const CaptureLog log(LogLevel::Debug);
  ASSERT_TRUE(deleteKey(dbs_, "s", "b", "present").ok());
  // The message is the same whether or not there was a key to delete, so the log does not prove
  // that it existed.
  ASSERT_TRUE(deleteKey(dbs_, "s", "b", "never there").ok());
  EXPECT_TRUE(log.contains("msg=\" key: present deleted\""));
  EXPECT_TRUE(log.contains("msg=\" key: never there deleted\""));
  EXPECT_EQ(getKey(dbs_, "s", "b", "present"), "");
}

TEST_F(Registry, StartupBucketsAreListedInByteOrder) {
  // One call fills two stores, each with its own set of buckets.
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
  // Declared outside the callback so that it can be joined after recreate returns. Joining inside
  // would hang, since the writer waits for recreate to finish.
  std::thread writer;
  const StoreRegistry::Recreated recreated = dbs_.recreate("main", [&](Store& store) {
    writer = std::thread([&] { written = updateKey(dbs_, "main", "data", "new", "2"); });
    std::this_thread::sleep_for(50ms);  // the writer is blocked meanwhile
    // The bucket is made last, after the writer has started. updateKey succeeds without writing
    // when its bucket is missing, so a writer let in too early would lose "new" and fail the check
    // for "2" below.
    return store.update([](WriteTx& tx) { return tx.createBucketIfNotExists("data"); });
  });
  writer.join();
  ASSERT_EQ(recreated.failure, StoreRegistry::RecreateFailure::kNone);
  ASSERT_TRUE(written.ok()) << written.error().text;
  EXPECT_EQ(getKey(dbs_, "main", "data", "new"), "2");
  // The recreated store begins without the old contents.
  EXPECT_EQ(getKey(dbs_, "main", "data", "old"), "");
  EXPECT_NE(dbs_.getDB("main").value(), before);
  EXPECT_EQ(before->view([](ReadTx&) { return success(); }).error().text, "database not open");
}

}  // namespace
}  // namespace solbrane
