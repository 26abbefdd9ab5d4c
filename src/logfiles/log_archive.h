// The zip archive of the log folder that GET /serverlogfiles/:filename sends, and the folder
// that keeps those archives.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace solbrane {

// Under the installation directory, beside (never inside) the log folder, so that an archive
// never holds an earlier archive and no requested name can replace a file of the installation.
inline constexpr std::string_view kArchiveFolder = "log-archives";
// Archives kept in the folder after a new one is written: the newest ones.
inline constexpr size_t kArchivesKept = 10;

// The longest file name, in bytes, that the usual Linux file systems store.
inline constexpr size_t kFileNameMaxBytes = 255;

// Whether `name` may name an archive: not empty, not "." or "..", at most kFileNameMaxBytes
// bytes, and without a slash, a backslash, a colon or a control character (NUL, line breaks,
// DEL...).
bool isPlainFileName(std::string_view name);

// The regular files under `base / root` (created with bits 0755 when missing), each as its path
// relative to `base` ("log/sub/old.log"), in the order of a depth-first walk that visits the
// names of each folder in byte order. Symbolic links, devices and pipes are left out; a folder
// that cannot be read fails the whole list.
Result<std::vector<std::string>> listFiles(const std::filesystem::path& base,
                                           std::string_view root);

// Writes the zip archive of `files` (paths relative to `base`, each entry named so) to `target`:
// Deflate, every entry dated 1980-01-01 00:00 (the earliest date zip can store: no modification
// time). The archive is written under a temporary name in the target's folder (created with
// bits 0700 when missing) and renamed over `target` once complete, so a reader of `target` sees
// an earlier archive or this one, never a part. A file that cannot be added stops the adding;
// the archive of the files added before it still replaces `target` and the error is returned.
struct ZipOutcome {
  Status status;
  // The file system refused the name of `target` (too long, or a character it does not store):
  // no archive can exist under that name, and none was written.
  bool nameRefused = false;
};
ZipOutcome zipMe(const std::filesystem::path& base, const std::vector<std::string>& files,
                 const std::filesystem::path& target);

// Removes all but the `keep` newest archives (by modification time) from `folder`, and
// temporary files of archives abandoned over an hour ago. Files being written are not counted.
Status pruneArchives(const std::filesystem::path& folder, size_t keep);

}  // namespace solbrane
