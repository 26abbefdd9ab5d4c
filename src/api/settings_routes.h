// The administrators' settings routes: the stored record as it is, and its replacement.
#pragma once

#include "core/clock.h"
#include "http/router.h"
#include "store/registry.h"

namespace solbrane {

// GET /api/setting, administrators only: text answer, the stored record decrypted (empty when
// none is stored); "token expired" (200) once the token's expiry second has come.
Handler apiSetting(StoreRegistry& dbs, const Clock& clock);

// PATCH /api/updateSetting, administrators only: the body, a settings record whose values are
// strings, replaces the stored one (updateSettings); text answers {"code":N,"message":"M"}.
Handler apiUpdateSetting(StoreRegistry& dbs, const Clock& clock);

}  // namespace solbrane
