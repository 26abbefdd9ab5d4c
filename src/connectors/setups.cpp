#include "connectors/setups.h"

#include "connectors/elastic.h"
#include "connectors/influx.h"
#include "logging/logger.h"
#include "outbound/delivery_engine.h"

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
        logger().info("createZabbixConfig - Zabbix provisioning is not available in this version");
        return;
    }
  };
}

}  // namespace solbrane
