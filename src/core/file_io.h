#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/result.h"

namespace solbrane {

// The whole contents of a file; the error names the path and the system's reason.
Result<std::string> readWholeFile(const std::filesystem::path& path);

// Writes `contents` to a new file with bits `mode` (the umask does not apply), replacing any
// file at `path` only once the new contents are complete on disk.
Status writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                           mode_t mode);

}  // namespace solbrane
