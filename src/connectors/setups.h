// The connector set-ups a settings push asks for.
#pragma once

#include "settings/settings_store.h"

namespace solbrane {

// Starts each set-up in the background: the InfluxDB database, the Elasticsearch index, the
// Zabbix provisioning.
SetupStarter connectorSetupStarter();

}  // namespace solbrane
