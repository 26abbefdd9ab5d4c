// Re-initialisation of store solbrane: an empty store with its buckets, a new settings key and
// the default accounts; the accounts' directory follows.
#pragma once

#include <filesystem>

#include "auth/user_directory.h"
#include "auth/user_records.h"
#include "core/clock.h"
#include "core/result.h"
#include "install/config_file.h"
#include "settings/settings_store.h"
#include "store/registry.h"

namespace solbrane {

struct ReinitServices {
  StoreRegistry& dbs;
  UserDirectory& users;
  SettingsStore& settings;  // takes the new key
  std::filesystem::path installDir;
  Config config;  // where the initial passwords of the default accounts may be configured
  const Clock& clock;
};

enum class ReinitFailure {
  kNone,
  kDelete,        // the old store could not be removed (nothing changed)
  kCreate,        // the new store could not be made
  kNoRandom,      // no key could be drawn
  kKeyNotStored,  // the new key is in use but could not be stored
  kCreateAdmin,   // the default accounts: as ensureDefaultAccounts reports them
  kReadAdminOrl,
  kCreateAdminOrl,
};

struct ReinitResult {
  ReinitFailure failure = ReinitFailure::kNone;
  Error error;  // the text of kDelete, kCreate, kNoRandom and kKeyNotStored
};

// Runs the re-initialisation, logging under the name of `caller` ("handleReInitDB" or
// "apiReinitKV"): the start line, the default accounts' failures and each recreated bucket.
// The failures of deleting, creating and the key are for the caller to log in its words.
// `stopWithoutKey`: a key that could not be stored ends the work there (the admin route);
// otherwise the default accounts are made all the same. One re-initialisation runs at a time.
ReinitResult reinitialise(const ReinitServices& services, AccountsCaller caller,
                          bool stopWithoutKey);

}  // namespace solbrane
