// A second process (a console verb, a tool) using a store the service holds open: both go on,
// nothing is lost and the file stays sound.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../temp_dir.h"
#include "store/engine.h"

namespace solbrane {
namespace {

constexpr int kPuts = 300;

Status writeKeys(Store& store, const std::string& prefix) {
  // One transaction for each key, so both processes take the write lock hundreds of times and get
  // many chances to meet.
  for (int i = 0; i < kPuts; ++i) {
    Status put = store.update([&](WriteTx& tx) {
      return tx.put("b", prefix + std::to_string(i), std::string(500, 'v'));
    });
    if (!put.ok()) return put;
  }
  return success();
}

TEST(TwoProcesses, ShareAStoreSafely) {
  const TempDir root;
  const auto path = root.path() / "shared.db";
  auto store = Store::open(path, 0755).value();
  // Committed before the fork, so both processes find the bucket and neither has to create it.
  ASSERT_TRUE(store->update([](WriteTx& tx) { return tx.createBucketIfNotExists("b"); }).ok());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens the file itself instead of using the inherited store. Leaving through _exit
    // runs no destructors, so the parent's store and folder are not torn down from here.
    auto own = Store::open(path, 0755);
    ::_exit(own.ok() && writeKeys(*own.value(), "child-").ok() ? 0 : 1);
  }
  // Checked only after waitpid, so a failed write cannot end the test while the child still uses
  // the folder.
  const Status mine = writeKeys(*store, "parent-");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(mine.ok()) << mine.error().text;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  size_t keys = 0;
  ASSERT_TRUE(store
                  ->view([&](ReadTx& tx) {
                    return tx.forEach("b", [&](std::string_view, std::optional<std::string_view>) {
                      ++keys;
                      return true;
                    });
                  })
                  .ok());
  EXPECT_EQ(keys, 2u * kPuts);
  EXPECT_TRUE(store->verifyIntegrity().ok());
}

}  // namespace
}  // namespace solbrane
