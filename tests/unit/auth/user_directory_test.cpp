#include "auth/user_directory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "store/key_ops.h"
#include "store/layout.h"
#include "temp_dir.h"

namespace solbrane {
namespace {

TEST(UserDirectory, ReloadTakesTheBucketAsItIsAndKeepsEachStandingObject) {
  const TempDir root;
  std::filesystem::create_directories(root.path() / "dbs");
  StoreRegistry dbs(root.path() / "dbs");
  UserDirectory users;
  EXPECT_FALSE(users.loaded());
  ASSERT_TRUE(users.reload(dbs).ok());  // no bucket yet: no account
  EXPECT_TRUE(users.loaded());

  const auto store = [&dbs](std::string_view name, std::string_view record) {
    ASSERT_TRUE(createKey(dbs, kSolbraneStore, buckets::kUser, name, record).ok());
  };
  store("on", R"({"enabled":"true"})");
  store("blank", R"({"name":"blank"})");
  store("off", R"({"enabled":"false"})");
  store("broken", "not json");
  const auto on = users.standingOf("on");  // looked at before the account was known
  EXPECT_FALSE(on->allowed());
  ASSERT_TRUE(users.reload(dbs).ok());
  EXPECT_TRUE(on->allowed());
  EXPECT_TRUE(users.standingOf("blank")->allowed());
  EXPECT_FALSE(users.standingOf("off")->allowed());
  EXPECT_FALSE(users.standingOf("broken")->allowed());  // a log-in would refuse it too

  ASSERT_TRUE(deleteKey(dbs, kSolbraneStore, buckets::kUser, "on").ok());
  ASSERT_TRUE(users.reload(dbs).ok());
  EXPECT_FALSE(on->allowed());
  EXPECT_EQ(users.standingOf("on"), on);
}

TEST(UserDirectory, ALogInTeachesUnknownAccountsButNeverRevivesAKnownOne) {
  UserDirectory users;
  users.learn("outsider", R"({"enabled":"true"})");
  EXPECT_TRUE(users.standingOf("outsider")->allowed());
  users.noteStored("gone", R"({"enabled":"true"})");
  users.noteDeleted("gone", 1'700'000'000);
  users.learn("gone", R"({"enabled":"true"})");  // read before the deletion, noted after it
  EXPECT_FALSE(users.standingOf("gone")->allowed());
}

TEST(UserDirectory, ReloadTakesGroupsAndKeepsTheLatestValidSince) {
  const TempDir root;
  std::filesystem::create_directories(root.path() / "dbs");
  StoreRegistry dbs(root.path() / "dbs");
  ASSERT_TRUE(createKey(dbs, kSolbraneStore, buckets::kUser, "ops",
                        R"({"group":"admin","validSince":"100"})")
                  .ok());
  ASSERT_TRUE(createKey(dbs, kSolbraneStore, buckets::kUser, "seen", R"({"group":"viewer"})").ok());
  UserDirectory users;
  users.noteDeleted("seen", 500);  // deleted and created again by other means meanwhile
  ASSERT_TRUE(users.reload(dbs).ok());
  const auto ops = users.standingOf("ops");
  EXPECT_TRUE(ops->admin());
  EXPECT_EQ(ops->group(), "admin");
  EXPECT_EQ(ops->validSince(), 100);
  EXPECT_FALSE(ops->accepts(99));
  EXPECT_TRUE(ops->accepts(100));
  const auto seen = users.standingOf("seen");
  EXPECT_FALSE(seen->admin());
  EXPECT_EQ(seen->validSince(), 501);  // the deletion is not forgotten by a reload
  EXPECT_TRUE(seen->allowed());

  ASSERT_TRUE(deleteKey(dbs, kSolbraneStore, buckets::kUser, "ops").ok());
  ASSERT_TRUE(users.reload(dbs).ok());
  EXPECT_FALSE(ops->allowed());
  EXPECT_FALSE(ops->admin());  // no account, no rights
}

}  // namespace
}  // namespace solbrane
