// Start-up: process initialisation (every invocation) and the service body.
#pragma once

#include <filesystem>

#include "auth/token_service.h"
#include "settings/settings_store.h"
#include "store/registry.h"

namespace solbrane {

// Runs before the verb is looked at: process-wide values, the service logger on standard
// error, the installation directory and its tree; SIGXFSZ ignored. Ends the process when the
// installation directory is unknown or a folder cannot be made.
void initialiseProcess();

// The folder tree, the token-signing key pair and the first outbound client, in that order.
void initRuntime(const std::filesystem::path& installDir);

// The token issuers and check, built from the key pair during process initialisation.
TokenService& processTokens();
// The accounts that may use their tokens, read from the user bucket by initstart.
UserDirectory& processUsers();

// Brings the service's own state into service: the service log file and the result folder.
// Reports failures in the service log only.
void initstart(const std::filesystem::path& installDir);

// Starts gocronTask on a thread of its own: two minutes later (or SOLBRANE_JOBS_DELAY seconds)
// the backup, sweep and metric jobs are added to the scheduler. They read their values from
// `settings` at every run; `dbs` and `settings` must outlive them.
void startScheduledJobs(StoreRegistry& dbs, const SettingsStore& settings);

// The service body: initstart, then the REST API until the process ends.
[[noreturn]] void runServiceBody();

}  // namespace solbrane
