// The route table of the REST API.
#pragma once

#include <filesystem>
#include <memory>

#include "auth/login_throttle.h"
#include "auth/token_service.h"
#include "auth/user_directory.h"
#include "core/clock.h"
#include "http/router.h"
#include "ingest/ingest_routes.h"
#include "install/config_file.h"
#include "outbound/client.h"
#include "settings/settings_store.h"
#include "status/counters.h"
#include "store/registry.h"

namespace solbrane {

// What the handlers of the table need; each lives for the whole process.
struct ApiDependencies {
  TokenService& tokens;
  UserDirectory& users;          // told of every change the user routes make
  LoginThrottle& loginThrottle;  // failed log-ins per client address
  StoreRegistry& dbs;
  SettingsStore& settings;  // the settings key, the stored record and the applied snapshot
  SetupStarter startSetup;  // connector set-ups asked for by a settings push
  IngestionServices ingestion;
  ClientSlot& clients;             // rebuilt by the certificate reload routes
  const StatusCounters& counters;  // what the status routes show
  std::filesystem::path installDir;
  Config config;  // the service configuration file (initial passwords of the default accounts)
};

// Builds the table; the time it is built is the start time /uptime reports.
std::shared_ptr<const Router> routerAPI(ApiDependencies deps);

}  // namespace solbrane
