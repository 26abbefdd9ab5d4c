// The settings key, the stored record and the push route.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "http/router.h"
#include "settings/applied.h"
#include "store/registry.h"

namespace solbrane {

// The key in use for encrypting and decrypting the stored record (replaced by a
// re-initialisation). Thread-safe.
std::string settingsKey();
void setSettingsKey(std::string keyHex);

// Start-up: reads the settings key, or creates and stores one when none is stored. A failure to
// read or unwrap it is logged and returned: start-up then stops there.
Status loadSettingsKey(StoreRegistry& dbs, const std::filesystem::path& installDir);

// Re-initialisation: a fresh key, in use from now on and stored in its protected form. A key
// that could not be stored still serves this run.
struct KeyReplacement {
  enum Failure { kNone, kNoRandom, kNotStored } failure = kNone;
  Error error;
};
KeyReplacement replaceSettingsKey(StoreRegistry& dbs, const std::filesystem::path& installDir);

// Start-up: reads, decrypts, decodes and applies the stored record, or the defaults when none
// is stored; publishes the result.
void loadAndApplySettings(StoreRegistry& dbs);

// Encrypts `text` with the settings key and writes it as the stored record, replacing any.
Status storeSettingsText(StoreRegistry& dbs, std::string_view text);

// The stored record's text, decrypted: the empty text when none is stored; an error when the
// store cannot be read or the stored text does not open with the settings key.
Result<std::string> readSettingsText(StoreRegistry& dbs);

// Starts a connector set-up in the background; the connector subsystems provide it.
using SetupStarter = std::function<void(const SetupRequest&, const AppliedSettings&)>;

// POST /setsetting.
Handler setSettingHandler(StoreRegistry& dbs, SetupStarter startSetup);

}  // namespace solbrane
