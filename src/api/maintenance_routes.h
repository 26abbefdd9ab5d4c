// Backups and re-initialisation on demand: two routes for any token holder (the management web
// server) and two for administrators.
#pragma once

#include "api/reinitialisation.h"
#include "core/clock.h"
#include "http/router.h"

namespace solbrane {

struct MaintenanceRoutes {
  ReinitServices services;
  const Clock& clock;  // backup file names and the own expiry test
};

Handler handleBackupDB(const MaintenanceRoutes& routes);  // POST /backupDatabase
Handler handleReInitDB(const MaintenanceRoutes& routes);  // POST /reinitDatabase
Handler apiBackupKV(const MaintenanceRoutes& routes);     // GET /api/backupKV
Handler apiReinitKV(const MaintenanceRoutes& routes);     // GET /api/reinitKV

}  // namespace solbrane
