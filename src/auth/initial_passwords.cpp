/*
 * Finds the initial password of an account from the configuration, then from a kept JSON file, and
 * otherwise generates one and stores it. Both the one-shot function and the source class go
 * through resolveOne, which holds a process-wide mutex from reading the file until the new content
 * is written. The class adds a cache per account, filled only by a success.
 */
#include "auth/initial_passwords.h"

#include <array>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "core/file_io.h"
#include "core/json_fields.h"
#include "install/directory_tree.h"
#include "logging/logger.h"

namespace solbrane {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

constexpr mode_t kFileMode = 0600;
constexpr std::string_view kAdmin = "admin";
constexpr std::string_view kAdminOrl = "adminORL";
constexpr std::size_t kGeneratedLength = 24;  // about 143 bits
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Resolving reads, changes and writes the file: two resolvers at once must not each keep a
// password of their own.
std::mutex fileMutex;

Result<std::string> generatePassword() {
  // Bytes past the largest multiple of the alphabet's size are dropped so that every
  // character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string password;
  password.reserve(kGeneratedLength);
  std::array<unsigned char, 32> bytes{};
  // Dropped bytes can leave a draw of 32 short of 24 characters, so drawing repeats until the
  // password is full.
  while (password.size() < kGeneratedLength) {
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      return Error{"could not draw random bytes for an initial password"};
    }
    for (const unsigned char b : bytes) {
      if (b < kLimit && password.size() < kGeneratedLength) {
        password += kAlphabet[b % kAlphabet.size()];
      }
    }
  }
  return password;
}

// The file's object; a missing file is an empty one.
Result<json::object> readKept(const fs::path& file) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(file, ec);
  // This test comes before the one on `ec`, because a missing file may set an error code too. The
  // link itself is examined, so a dangling symbolic link does not count as a missing file and is
  // not replaced by a fresh object.
  if (status.type() == fs::file_type::not_found) return json::object{};
  if (ec) return Error{fmt::format("stat {}: {}", file.string(), ec.message())};
  Result<std::string> text = readWholeFile(file);
  if (!text.ok()) return text.error();
  Result<json::value> parsed = parseJson(text.value());
  if (!parsed.ok()) return Error{fmt::format("{}: {}", file.string(), parsed.error().text)};
  if (!parsed.value().is_object()) {
    return Error{fmt::format("{}: a JSON object is required", file.string())};
  }
  // Every entry is checked, not just the wanted one: resolveOne reads its entry with get_string,
  // and it writes the whole object back when it adds a password.
  for (const auto& entry : parsed.value().get_object()) {
    if (!entry.value().is_string()) {
      return Error{fmt::format("{}: the value of \"{}\" is not a string", file.string(),
                               std::string_view(entry.key()))};
    }
  }
  return std::move(parsed.value().get_object());
}

Result<std::string> resolveOne(std::string_view account, const std::string& configured,
                               const fs::path& installDir) {
  // A configured password returns before the lock and the file are touched, so a damaged file does
  // not matter to it.
  if (!configured.empty()) return configured;
  const std::lock_guard lock(fileMutex);
  const fs::path file = initialPasswordsFile(installDir);
  Result<json::object> kept = readKept(file);
  if (!kept.ok()) return kept.error();
  if (const json::value* found = kept.value().if_contains(account)) {
    const json::string& text = found->get_string();
    // An empty kept text counts as missing and is replaced below.
    if (!text.empty()) return std::string(text.data(), text.size());
  }
  Result<std::string> generated = generatePassword();
  if (!generated.ok()) return generated.error();
  // The new entry joins the object just read, so the passwords of other accounts survive the
  // rewrite.
  kept.value()[account] = generated.value();
  if (Status made = makeDirectories(file.parent_path(), fs::perms::owner_all); !made.ok()) {
    return made.error();
  }
  // The password is handed out only once it is on file. Returning it after a failed write could
  // leave an account with a password that nobody can look up.
  if (Status written = writeFileAtomically(file, json::serialize(kept.value()), kFileMode);
      !written.ok()) {
    return written.error();
  }
  const std::string where =
      fmt::format("the initial password of {} is kept in {}", account, file.string());
  logger().info("{}", where);
  fmt::print("{}\n", where);
  return generated;
}

}  // namespace

fs::path initialPasswordsFile(const fs::path& installDir) {
  return installDir / dirs::kSec / "initial_passwords.json";
}

// The two accounts are resolved one after the other, each under its own hold of the lock. If the
// second fails, a password generated for the first is already in the file, and the next call finds
// it there.
Result<InitialPasswords> resolveInitialPasswords(const Config& config, const fs::path& installDir) {
  Result<std::string> admin = resolveOne(kAdmin, config.adminPassword, installDir);
  if (!admin.ok()) return admin.error();
  Result<std::string> adminOrl = resolveOne(kAdminOrl, config.adminORLPassword, installDir);
  if (!adminOrl.ok()) return adminOrl.error();
  return InitialPasswords{std::move(admin.value()), std::move(adminOrl.value())};
}

// The configured passwords are copied, so `config` need not outlive this object.
InitialPasswordSource::InitialPasswordSource(const Config& config, fs::path installDir)
    : configuredAdmin_(config.adminPassword),
      configuredAdminOrl_(config.adminORLPassword),
      installDir_(std::move(installDir)) {}

Result<std::string> InitialPasswordSource::admin() {
  return resolve(kAdmin, configuredAdmin_, admin_);
}

Result<std::string> InitialPasswordSource::adminORL() {
  return resolve(kAdminOrl, configuredAdminOrl_, adminOrl_);
}

Result<std::string> InitialPasswordSource::resolve(std::string_view account,
                                                   const std::string& configured,
                                                   std::optional<std::string>& cached) {
  // Once cached, a password stays the same for the life of this object, even if the file changes
  // later.
  if (cached) return *cached;
  Result<std::string> resolved = resolveOne(account, configured, installDir_);
  if (resolved.ok()) cached = resolved.value();
  return resolved;
}

}  // namespace solbrane
