// The administrators' settings routes: the stored record as it is, and its replacement.
#pragma once

#include "core/clock.h"
#include "http/router.h"
#include "settings/settings_store.h"

namespace solbrane {

// Registers on `guarded` (which checks the token), for administrators only:
// - GET /api/setting: text answer, the stored record decrypted (empty when none is stored);
//   "token expired" (200) once the token's expiry second has come;
// - PATCH /api/updateSetting: the body, a settings record whose values are strings, replaces the
//   stored one (SettingsStore::update); text answers {"code":N,"message":"M"}.
// `settings` and `clock` must outlive the routes.
void addSettingsRoutes(Router::Group& guarded, SettingsStore& settings, const Clock& clock);

}  // namespace solbrane
