#include "connectors/setups.h"

#include "connectors/elastic.h"
#include "connectors/influx.h"
#include "outbound/delivery_engine.h"
#include "zabbix/provisioning.h"

namespace solbrane {

SetupStarter connectorSetupStarter() {
  return [](const SetupRequest& setup, const AppliedSettings& settings) {
    switch (setup.kind) {
      case SetupRequest::kInfluxDatabase:
        createDatabaseInfluxDB(settings, deliveries());
        return;
      case SetupRequest::kElasticIndex:
        createIndexKestrova(settings, deliveries());
        return;
      case SetupRequest::kZabbixProvisioning:
        startZabbixConfig(
            ZabbixTarget{setup.httpMode, setup.endPoint, setup.user, setup.password, setup.version},
            processRelaySide(settings));
        return;
    }
  };
}

}  // namespace solbrane
