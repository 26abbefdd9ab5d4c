// The eight routes probes post their results to. Each decodes the result, hands it to the store,
// the enabled connectors and the local files, and answers at once: no hand-off is awaited.
#pragma once

#include "http/router.h"

namespace solbrane {

// Registers POST /solbrane/data2solbrane, …Url, …Api, …Tcp, …Ping, …Nslookup, …App and
// /solbrane/:dbname/data2solbrane2 on `group` (which checks the token).
void addIngestionRoutes(Router::Group& group);

}  // namespace solbrane
