// Protection of the settings key at rest: the key is stored wrapped (AES-256-GCM) under a
// machine key kept in its own file (config/sec/machine.key, 0600, made once), so that a copy of
// the store alone — a backup, or a store file read through the query routes — never reveals it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace solbrane {

std::filesystem::path machineKeyFile(const std::filesystem::path& installDir);

// The stored form of `keyHex`: "wrapped:" followed by its encryption under the machine key,
// which is created when missing.
Result<std::string> protectKey(std::string_view keyHex, const std::filesystem::path& machineKey);

// The key from its stored form; a stored value of exactly 64 hexadecimal characters is a key
// kept unwrapped and is taken as it is.
Result<std::string> unprotectKey(std::string_view stored, const std::filesystem::path& machineKey);

}  // namespace solbrane
