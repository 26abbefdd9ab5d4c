/*
 * Checks the queries that gather a bucket's keys and values as bracketed text, lists or maps. The
 * fixture fills store s with an empty bucket, plain words, JSON values and a mix of a key and a
 * nested bucket. The text forms join the stored bytes as they are, so the result is JSON only if
 * the values are. The user and data key queries take no store name and read fixed buckets of
 * kSolbraneStore.
 */
#include "store/queries.h"

#include <gtest/gtest.h>

#include "../temp_dir.h"
#include "store/key_ops.h"
#include "store/layout.h"

namespace solbrane {
namespace {

class Queries : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(createBucket(dbs_, "s", "empty").ok());
    for (const auto& [key, value] : {std::pair{"alpha", "one"}, std::pair{"beta", "two"}}) {
      ASSERT_TRUE(createKey(dbs_, "s", "words", key, value).ok());
    }
    ASSERT_TRUE(createKey(dbs_, "s", "json", "1", R"({"a":1})").ok());
    ASSERT_TRUE(createKey(dbs_, "s", "json", "2", R"({"b":2})").ok());
    ASSERT_TRUE(createKey(dbs_, "s", "mixed", "v", "v").ok());
    ASSERT_TRUE(dbs_.getDB("s")
                    .value()
                    ->update([](WriteTx& tx) {
                      return tx.createBucketIfNotExists({"mixed", "a"});
                    })
                    .ok());
  }

  // Must stay before dbs_, whose initializer reads its path.
  TempDir root_;
  StoreRegistry dbs_{root_.path()};
};

TEST_F(Queries, JoinsValuesAndPairsWithoutQuoting) {
  EXPECT_EQ(getAllValues(dbs_, "s", "json").value(), R"([{"a":1},{"b":2}])");
  EXPECT_EQ(getAllValues(dbs_, "s", "mixed").value(), "[,v]");  // the nested bucket sorts first
  EXPECT_EQ(getAllValues(dbs_, "s", "empty").value(), "[]");
  // A missing bucket gives the same text as an empty one, so callers cannot tell the two apart.
  EXPECT_EQ(getAllValues(dbs_, "s", "missing").value(), "[]");
  EXPECT_EQ(getAllKeysValues(dbs_, "s", "words").value(), "[alpha:one,beta:two]");
  EXPECT_EQ(getAllKeysValues(dbs_, "s", "mixed").value(), "[a:,v:v]");
  EXPECT_EQ(getAllKeysValues(dbs_, "s", "missing").value(), "[]");
}

TEST_F(Queries, ListsKeysAndValuesMatchingAPattern) {
  EXPECT_EQ(getAllKeys(dbs_, "s", "mixed").value(), (std::vector<std::string>{"a", "v"}));
  EXPECT_TRUE(getAllKeys(dbs_, "s", "missing").value().empty());
  EXPECT_EQ(getAllValuesContainingPattern(dbs_, "s", "words", "o").value(),
            (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(getAllValuesContainingPattern(dbs_, "s", "words", "tw").value(),
            (std::vector<std::string>{"two"}));
  // Matching is case-sensitive: both words contain "o", neither contains "O".
  EXPECT_EQ(getAllValuesContainingPattern(dbs_, "s", "words", "O").value(),
            std::vector<std::string>{});
  // An empty pattern matches every value.
  EXPECT_EQ(getAllValuesContainingPattern(dbs_, "s", "mixed", "").value(),
            std::vector<std::string>{"v"});  // nested buckets are skipped
  EXPECT_TRUE(getAllValuesContainingPattern(dbs_, "s", "missing", "").value().empty());
}

TEST_F(Queries, LooksUpListedKeysOrAll) {
  using Map = std::map<std::string, std::string>;
  // A listed key that is not stored is left out without an error.
  EXPECT_EQ(getFromDatabase(dbs_, "s", "words", {"x", "beta"}).value(), (Map{{"beta", "two"}}));
  // An empty list of keys asks for the whole bucket, not for nothing.
  EXPECT_EQ(getFromDatabase(dbs_, "s", "words", {}).value(),
            (Map{{"alpha", "one"}, {"beta", "two"}}));
  EXPECT_EQ(getFromDatabase(dbs_, "s", "mixed", {}).value(), (Map{{"v", "v"}}));
  // Here a missing bucket is an error, unlike in the text and list queries above.
  EXPECT_EQ(getFromDatabase(dbs_, "s", "missing", {}).error().text, "Bucket does not exist");
}

TEST_F(Queries, UsersLeaveOutAdminOrlAndDataKeysAreQuoted) {
  // Nothing has been written to kSolbraneStore yet, and both queries still succeed.
  EXPECT_EQ(getUsers(dbs_).value(), "[]");
  EXPECT_EQ(getAllDataKeys(dbs_).value(), "[]");
  ASSERT_TRUE(createKey(dbs_, kSolbraneStore, buckets::kUser, "admin", R"({"u":"admin"})").ok());
  ASSERT_TRUE(createKey(dbs_, kSolbraneStore, buckets::kUser, "adminORL", R"({"u":"orl"})").ok());
  // The entry is left out by its key, adminORL; the plain admin stays.
  EXPECT_EQ(getUsers(dbs_).value(), R"([{"u":"admin"}])");
  ASSERT_TRUE(createKey(dbs_, kSolbraneStore, buckets::kData, "b", "{}").ok());
  ASSERT_TRUE(createKey(dbs_, kSolbraneStore, buckets::kData, "a", "{}").ok());
  // Stored as b, then a, but listed in key order.
  EXPECT_EQ(getAllDataKeys(dbs_).value(), R"(["a","b"])");
}

TEST(QueriesOnABadStore, GiveTheOpenError) {
  const TempDir root;
  StoreRegistry dbs(root.path());
  // The colon makes the store name invalid, so there is no store to read.
  EXPECT_FALSE(getAllValues(dbs, "bad:name", "b").ok());
  EXPECT_FALSE(getAllKeys(dbs, "bad:name", "b").ok());
}

}  // namespace
}  // namespace solbrane
