// The connector set-ups a settings push asks for.
#pragma once

#include "core/latest_only_runner.h"
#include "install/process_values.h"
#include "outbound/delivery_engine.h"
#include "settings/settings_store.h"

namespace solbrane {

// What the set-ups use; each must outlive them.
struct SetupServices {
  DeliveryEngine& deliveries;
  LatestOnlyRunner& zabbixRuns;  // the Zabbix provisioning's own thread
  const ProcessValues& process;  // the relay side Zabbix is told of
};

// Starts each set-up in the background: the InfluxDB database, the Elasticsearch index, the
// Zabbix provisioning.
SetupStarter connectorSetupStarter(const SetupServices& services);

}  // namespace solbrane
