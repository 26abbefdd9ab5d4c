// The initial passwords of the two default accounts. They are installation settings: the
// service configuration file may give them; a missing one is generated once and kept in
// config/sec/initial_passwords.json (bits 0600) under the installation directory, where the
// administrator finds it. The file's path is logged and printed, the password never is.
//
// The file is read, and written, only when a password is actually needed, that is when a
// default account is missing: InitialPasswordSource resolves each password on its first use,
// so a start with both accounts present leaves the file alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "install/config_file.h"

namespace solbrane {

struct InitialPasswords {
  std::string admin;
  std::string adminORL;
};

// <installDir>/config/sec/initial_passwords.json
std::filesystem::path initialPasswordsFile(const std::filesystem::path& installDir);

// Both passwords: a non-empty configuration value as it is, else the one kept in the file, else
// a new one written to the file. A file that is not a JSON object of strings is an error and is
// left as it is.
Result<InitialPasswords> resolveInitialPasswords(const Config& config,
                                                 const std::filesystem::path& installDir);

// Resolves each password, as resolveInitialPasswords does, on its first call and keeps it; a
// failure is returned and the next call tries again. Not thread-safe; safe to use in several
// instances at once (the file is read and written under a process-wide lock).
class InitialPasswordSource {
 public:
  InitialPasswordSource(const Config& config, std::filesystem::path installDir);

  Result<std::string> admin();
  Result<std::string> adminORL();

 private:
  Result<std::string> resolve(std::string_view account, const std::string& configured,
                              std::optional<std::string>& cached);

  std::string configuredAdmin_;
  std::string configuredAdminOrl_;
  std::filesystem::path installDir_;
  std::optional<std::string> admin_;
  std::optional<std::string> adminOrl_;
};

}  // namespace solbrane
