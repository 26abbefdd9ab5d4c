// The push route: the management web server's replacement of the whole settings record.
#pragma once

#include "http/router.h"
#include "settings/settings_store.h"

namespace solbrane {

// POST /setsetting: stores, applies and publishes the pushed record in `settings`, then starts
// the connector set-ups it calls for with `startSetup`. `settings` must outlive the route.
Handler setSettingHandler(SettingsStore& settings, SetupStarter startSetup);

}  // namespace solbrane
