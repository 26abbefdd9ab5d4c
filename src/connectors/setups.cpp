/*
 * Builds the callback that turns a set-up request into the matching InfluxDB, Elasticsearch or
 * Zabbix call, using the settings passed with that request.
 */
#include "connectors/setups.h"

#include "connectors/elastic.h"
#include "connectors/influx.h"
#include "outbound/delivery_engine.h"
#include "zabbix/provisioning.h"

namespace solbrane {

SetupStarter connectorSetupStarter(const SetupServices& services) {
  // Captured by copy, so the argument itself may go away; its members are references, so the
  // objects behind them may not.
  return [services](const SetupRequest& setup, const AppliedSettings& settings) {
    switch (setup.kind) {
      case SetupRequest::kInfluxDatabase:
        createDatabaseInfluxDB(settings, services.deliveries);
        return;
      case SetupRequest::kElasticIndex:
        createIndexKestrova(settings, services.deliveries);
        return;
      case SetupRequest::kZabbixProvisioning:
        startZabbixConfig(
            services.zabbixRuns, services.deliveries,
            ZabbixTarget{setup.httpMode, setup.endPoint, setup.user, setup.password, setup.version},
            relaySide(settings, services.process));
        return;
    }
  };
}

}  // namespace solbrane
