// The installation directory (the executable's own) and the folders kept under it.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace solbrane {

// Folders under the installation directory.
namespace dirs {
inline constexpr const char* kConfig = "config";
inline constexpr const char* kSec = "config/sec";
inline constexpr const char* kSsl = "config/ssl";
inline constexpr const char* kCertificates = "config/ssl/certificates";
inline constexpr const char* kPrivate = "config/ssl/private";
inline constexpr const char* kDbs = "dbs";
inline constexpr const char* kBackup = "dbs/backup";
inline constexpr const char* kData = "data";
inline constexpr const char* kLog = "log";
}  // namespace dirs

// The path of the running executable, links resolved.
Result<std::filesystem::path> executablePath();

// The directory that holds the running executable.
Result<std::filesystem::path> getInstallDir();

// The executable's directory joined with its base name without extension, plus ".json".
Result<std::filesystem::path> getConfigPath();
std::filesystem::path configPathFor(const std::filesystem::path& executable);

// Creates the missing folders of the tree with their own bits (0700 under config, 0750 for dbs,
// dbs/backup and data); a folder that exists is left as it is.
Status createDir(const std::filesystem::path& installDir);

// Creates `dir` and its missing parents, each new one with exactly `mode` as its bits.
Status makeDirectories(const std::filesystem::path& dir, std::filesystem::perms mode);

}  // namespace solbrane
