/*
 * Checks how the configuration path is derived from the executable's, and runs createDir in a
 * temporary directory to compare the folders and permission bits it leaves on disk.
 */
#include "install/directory_tree.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../temp_dir.h"

namespace solbrane {
namespace fs = std::filesystem;
namespace {

mode_t bitsOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky, so an unexpected special bit fails the comparison too.
  return info.st_mode & 07777;
}

TEST(ConfigPath, IsTheExecutableBaseNameWithoutExtensionPlusJson) {
  EXPECT_EQ(configPathFor("/opt/relay/solbrane"), "/opt/relay/solbrane.json");
  EXPECT_EQ(configPathFor("/opt/relay/solbrane.exe"), "/opt/relay/solbrane.json");
  // Only the last extension is removed, so the ".v2" stays.
  EXPECT_EQ(configPathFor("/opt/relay/relay.v2.exe"), "/opt/relay/relay.v2.json");
}

TEST(CreateDir, MakesTheTreeWithItsBitsAndLeavesExistingFoldersAlone) {
  const TempDir root;
  // Under this mask a plain mkdir with 0750 would yield 0700, and the check of dbs would fail. The
  // old mask is put back because it belongs to the whole process.
  const mode_t oldMask = ::umask(077);  // the bits must not depend on the umask
  fs::create_directories(root.path() / "data");
  fs::permissions(root.path() / "data", fs::perms(0777));

  ASSERT_TRUE(createDir(root.path()).ok());
  ::umask(oldMask);

  const struct {
    const char* folder;
    mode_t bits;
  } expected[] = {
      {"config", 0700},
      {"config/sec", 0700},
      {"config/ssl", 0700},
      {"config/ssl/certificates", 0700},
      {"config/ssl/private", 0700},
      {"dbs", 0750},
      {"dbs/backup", 0750},
      {"data", 0777},
  };
  for (const auto& e : expected) EXPECT_EQ(bitsOf(root.path() / e.folder), e.bits) << e.folder;
  EXPECT_FALSE(fs::exists(root.path() / "log"));
}

TEST(CreateDir, FailsWhereAFolderCannotBeMade) {
  const TempDir root;
  { std::ofstream(root.path() / "dbs") << "a file in the way"; }
  // A regular file already holds the name "dbs", so no folder can be made there and the error must
  // be passed on.
  EXPECT_FALSE(createDir(root.path()).ok());
}

}  // namespace
}  // namespace solbrane
