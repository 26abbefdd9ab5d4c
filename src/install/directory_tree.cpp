/*
 * Derives the install folder and configuration path from the running executable's location, and
 * creates the folders the service needs below an install folder. A second run over a complete tree
 * changes nothing, not even modes.
 */
#include "install/directory_tree.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace solbrane {
namespace fs = std::filesystem;

Result<fs::path> executablePath() {
  std::error_code ec;
  // The kernel's link gives the real file, whatever the current directory or the symbolic link
  // used to start it.
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{fmt::format("readlink /proc/self/exe: {}", ec.message())};
  return path;
}

Result<fs::path> getInstallDir() {
  Result<fs::path> executable = executablePath();
  if (!executable.ok()) return executable.error();
  return executable.value().parent_path();
}

fs::path configPathFor(const fs::path& executable) {
  // /opt/a/solbrane gives /opt/a/solbrane.json, so renaming the executable changes the file looked
  // for.
  return executable.parent_path() / (executable.stem().string() + ".json");
}

Result<fs::path> getConfigPath() {
  Result<fs::path> executable = executablePath();
  if (!executable.ok()) return executable.error();
  return configPathFor(executable.value());
}

Status makeDirectories(const fs::path& dir, fs::perms mode) {
  std::error_code ec;
  // Ends the recursion, also at the empty parent of a relative path.
  if (dir.empty() || fs::is_directory(dir, ec)) return success();
  if (Status parent = makeDirectories(dir.parent_path(), mode); !parent.ok()) return parent;
  // False without an error means the directory appeared meanwhile, which is no failure.
  if (!fs::create_directory(dir, ec) && ec) {
    return Error{fmt::format("mkdir {}: {}", dir.string(), ec.message())};
  }
  // The umask can narrow the mode at creation, so it is set explicitly afterwards.
  fs::permissions(dir, mode, ec);
  if (ec) return Error{fmt::format("chmod {}: {}", dir.string(), ec.message())};
  return success();
}

Status createDir(const fs::path& installDir) {
  constexpr auto owner = fs::perms::owner_all;
  constexpr auto ownerAndGroup =
      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  const std::array<std::pair<const char*, fs::perms>, 6> tree = {{
      {dirs::kSec, owner},
      {dirs::kSsl, owner},
      {dirs::kCertificates, owner},
      {dirs::kPrivate, owner},
      {dirs::kBackup, ownerAndGroup},
      {dirs::kData, ownerAndGroup},
  }};
  for (const auto& [relative, mode] : tree) {
    // Missing parents get the mode of the first folder that needs them; a failure leaves earlier
    // folders in place.
    if (Status made = makeDirectories(installDir / relative, mode); !made.ok()) return made;
  }
  return success();
}

}  // namespace solbrane
