// The status view: GET /api/status (administrators, JSON) and GET /metrics (any valid token, the
// text format Prometheus scrapes), both written from one reading of the figures.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "core/time_text.h"
#include "http/router.h"
#include "outbound/delivery_engine.h"
#include "status/counters.h"
#include "status/figures.h"

namespace solbrane {

// Where the figures come from; each lives for the whole process.
struct StatusSources {
  const StatusCounters& counters;
  const DeliveryEngine& deliveries;
  std::function<std::size_t()> storeQueueDepth;         // the result writer's queue
  SystemTime started;                                   // the start, on the wall clock
  std::chrono::steady_clock::time_point startedSteady;  // the uptime's origin
};

// Every figure as it stands now.
StatusFigures currentFigures(const StatusSources& sources);

// GET /api/status: the figures as JSON; others than administrators get the rights refusal.
Handler statusHandler(StatusSources sources);

// GET /metrics: the figures in the text exposition format 0.0.4.
Handler metricsTextHandler(StatusSources sources);

// Both routes on `guarded`, whose middleware checks the token: /metrics takes any valid token,
// since a scraper holds a component's token rather than an administrator's.
void addStatusRoutes(Router::Group& guarded, const StatusSources& sources);

}  // namespace solbrane
