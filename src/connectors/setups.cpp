#include "connectors/setups.h"

#include "connectors/elastic.h"
#include "connectors/influx.h"
#include "logging/logger.h"

namespace solbrane {

SetupStarter connectorSetupStarter() {
  return [](const SetupRequest& setup) {
    switch (setup.kind) {
      case SetupRequest::kInfluxDatabase:
        createDatabaseInfluxDB(setup.httpMode, setup.endPoint, setup.version);
        return;
      case SetupRequest::kElasticIndex:
        createIndexKestrova(setup.httpMode, setup.endPoint);
        return;
      case SetupRequest::kZabbixProvisioning:
        logger().info("createZabbixConfig - Zabbix provisioning is not available in this version");
        return;
    }
  };
}

}  // namespace solbrane
