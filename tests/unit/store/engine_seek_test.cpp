/*
 * Fills one bucket of a fresh store, then reads it through forEachFrom with different seek points
 * and compares the keys the callback was given.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/engine.h"
#include "temp_dir.h"

namespace solbrane {
namespace {

TEST(StoreSeek, ForEachFromStartsAtTheFirstKeyNotBelowTheSeekPoint) {
  const TempDir dir;
  std::shared_ptr<Store> store = Store::open(dir.path() / "s.db", 0600).value();
  const BucketPath path{"a", "b"};
  ASSERT_TRUE(store
                  ->update([&](WriteTx& tx) -> Status {
                    (void)tx.createBucketIfNotExists(BucketPath{"a"});
                    (void)tx.createBucketIfNotExists(path);
                    // Keys compare as bytes and not as numbers, so "4" comes after "30".
                    for (const char* key : {"10", "20", "30", "4"}) (void)tx.put(path, key, "v");
                    (void)tx.createBucketIfNotExists(BucketPath{"a", "c"});
                    // This key must show up in none of the lists below: a walk that strays out of
                    // a/b fails the test.
                    return tx.put(BucketPath{"a", "c"}, "25", "other bucket");
                  })
                  .ok());
  const auto keysFrom = [&](std::string_view from) {
    std::vector<std::string> keys;
    EXPECT_TRUE(store
                    ->view([&](ReadTx& tx) {
                      return tx.forEachFrom(path, from, [&](std::string_view key, auto) {
                        keys.emplace_back(key);
                        return true;
                      });
                    })
                    .ok());
    return keys;
  };
  EXPECT_EQ(keysFrom(""), (std::vector<std::string>{"10", "20", "30", "4"}));
  EXPECT_EQ(keysFrom("20"), (std::vector<std::string>{"20", "30", "4"}));
  // 21 is not stored, so the walk begins at the next greater key, 30.
  EXPECT_EQ(keysFrom("21"), (std::vector<std::string>{"30", "4"}));
  // A seek point above the last key gives an empty walk, not an error.
  EXPECT_EQ(keysFrom("5"), std::vector<std::string>{});
}

}  // namespace
}  // namespace solbrane
