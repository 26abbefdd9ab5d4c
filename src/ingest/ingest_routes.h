// The eight routes probes post their results to. Each decodes the result, hands it to the store,
// the enabled outputs and the local files, and answers at once: no hand-off is awaited.
#pragma once

#include "core/background_queue.h"
#include "core/clock.h"
#include "http/router.h"
#include "outbound/delivery_engine.h"
#include "settings/applied.h"
#include "store/group_writer.h"

namespace solbrane {

// What the routes hand results to; each must outlive the routes.
struct IngestionServices {
  SettingsSource settings;     // one snapshot per request
  GroupCommitWriter& store;    // the latest result per name, in bucket data
  BackgroundQueue& lines;      // writes the result files' lines off the request path
  DeliveryEngine& deliveries;  // carries the outputs' requests
  const Clock& clock;          // the arrival time the outputs send
};

// The process's services: `settings`, the result writer of store `solbrane`, the lines' queue,
// the delivery loop and the system clock.
IngestionServices processIngestionServices(SettingsSource settings);

// Registers POST /solbrane/data2solbrane, …Url, …Api, …Tcp, …Ping, …Nslookup, …App and
// /solbrane/:dbname/data2solbrane2 on `group` (which checks the token).
void addIngestionRoutes(Router::Group& group, const IngestionServices& services);

}  // namespace solbrane
