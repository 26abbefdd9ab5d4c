// The routes over the machine's metric series: last-hour averages and chart series.
#pragma once

#include "core/clock.h"
#include "http/router.h"
#include "store/registry.h"

namespace solbrane {

// GET /api/metrics, public: text "{cpu, mem, load15}", the last-hour averages with six decimals.
// Read problems never fail it: the affected average is 0.
Handler apiMetrics(StoreRegistry& dbs, const Clock& clock);

// GET /api/reportSysMetricsGraph/:startTime/:endTime: {"cpu":C,"mem":M}, the series of
// cpu/overall and memory/used_percent over [startTime, endTime) in milliseconds.
Handler reportSysMetricsGraph(StoreRegistry& dbs);

// Registers /api/metrics on `router`, public, and the graph route on `guarded`, the group behind
// the token check.
void addMetricRoutes(Router& router, Router::Group& guarded, StoreRegistry& dbs,
                     const Clock& clock);

}  // namespace solbrane
