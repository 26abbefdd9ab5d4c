/*
 * Wraps the settings key under a machine key and opens it again. `protectKey` makes the machine
 * key file when there is none, then encrypts and adds a prefix; `unprotectKey` tells the stored
 * forms apart and only reads that file. A lost machine key therefore makes opening fail instead of
 * being replaced by a new one that could not fit.
 */
#include "settings/key_protection.h"

#include <mutex>

#include <fmt/format.h>

#include "core/file_io.h"
#include "settings/cipher.h"

namespace solbrane {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kWrappedPrefix = "wrapped:";

bool isPlainKey(std::string_view text) { return text.size() == 64 && fromHex(text).ok(); }

Result<std::string> readMachineKey(const fs::path& file) {
  Result<std::string> text = readWholeFile(file);
  if (!text.ok()) return text.error();
  // Drops the line end that `machineKeyOrNew` writes; a blank or other extra character still makes
  // the file invalid.
  std::string key = text.value();
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  if (!isPlainKey(key)) return Error{fmt::format("{} does not hold a key", file.string())};
  return key;
}

Result<std::string> machineKeyOrNew(const fs::path& file) {
  static std::mutex mutex;  // two first starts of the key must not write two keys
  // Held over both the check and the write, so a second thread finds the finished file and reads
  // it.
  std::lock_guard lock(mutex);
  std::error_code ec;
  if (fs::exists(file, ec)) return readMachineKey(file);
  Result<std::string> key = newSettingsKey();
  if (!key.ok()) return key.error();
  // The key is handed out only once it is stored; otherwise a settings key could be wrapped under
  // one that is lost with the process.
  if (Status written = writeFileAtomically(file, key.value() + "\n", 0600); !written.ok()) {
    return written.error();
  }
  return key;
}

}  // namespace

fs::path machineKeyFile(const fs::path& installDir) {
  return installDir / "config" / "sec" / "machine.key";
}

Result<std::string> protectKey(std::string_view keyHex, const fs::path& machineKey) {
  Result<std::string> wrapping = machineKeyOrNew(machineKey);
  if (!wrapping.ok()) return wrapping.error();
  Result<std::string> sealed = encrypt(keyHex, wrapping.value());
  if (!sealed.ok()) return sealed.error();
  return std::string(kWrappedPrefix) + sealed.value();
}

Result<std::string> unprotectKey(std::string_view stored, const fs::path& machineKey) {
  if (isPlainKey(stored)) return std::string(stored);
  if (!stored.starts_with(kWrappedPrefix)) return Error{"the stored settings key is not readable"};
  Result<std::string> wrapping = readMachineKey(machineKey);
  if (!wrapping.ok()) return wrapping.error();
  Result<std::string> key = decrypt(stored.substr(kWrappedPrefix.size()), wrapping.value());
  if (!key.ok()) return Error{"the stored settings key does not open with this machine's key"};
  // Needed even after authentication, since `protectKey` wraps the text it is given without
  // checking its form.
  if (!isPlainKey(key.value())) return Error{"the stored settings key is not readable"};
  return key;
}

}  // namespace solbrane
