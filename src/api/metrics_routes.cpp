/*
 * Serves the machine's metric series in two shapes: a plain-text triple of averages and a JSON
 * pair of chart series. Each factory returns a lambda that holds the store registry, and for the
 * averages the clock, by reference, so both must outlive the router. A failed read lowers one
 * average to 0 on the first route, while on the second a failure of either series turns the whole
 * answer into a 500.
 */
#include "api/metrics_routes.h"

#include <fmt/format.h>

#include "http/answers.h"
#include "logging/logger.h"
#include "logging/time_track.h"
#include "metrics/collection.h"
#include "metrics/queries.h"
#include "store/layout.h"

namespace solbrane {
namespace {

// The average of a list, 0 with the failure line when the list could not be read.
double averageOrZero(const Result<std::vector<double>>& values, std::string_view failureLine) {
  if (!values.ok()) {
    logger().error("{}", failureLine);
    return 0;
  }
  return averageOf(values.value());
}

}  // namespace

Handler apiMetrics(StoreRegistry& dbs, const Clock& clock) {
  return [&dbs, &clock](RequestContext&) -> HttpResponse {
    const TimeTrack timing("==> apiMetrics");
    // One instant serves the three reads, so the averages cover the same window even if time moves
    // on between them.
    const int64_t now = sampleTimeOf(clock.now());
    const double load15 =
        averageOrZero(getLoadavg15Values(dbs, now),
                      "apiMetrics - Failed to compute last hour avg loadavg15Values");
    const double cpu = averageOrZero(getCpuValues(dbs, now),
                                     "apiMetrics - Failed to compute last hour avg cpuValues");
    const double mem = averageOrZero(getMemUsedValues(dbs, now),
                                     "apiMetrics - Failed to compute last hour avg memUsedValues");
    // Doubled braces are fmt's escape for literal ones: cpu 12.5, mem 40 and load15 0.25 give
    // {12.500000, 40.000000, 0.250000}.
    return textAnswer(HttpStatus::ok, fmt::format("{{{:.6f}, {:.6f}, {:.6f}}}", cpu, mem, load15));
  };
}

Handler reportSysMetricsGraph(StoreRegistry& dbs) {
  return [&dbs](RequestContext& context) -> HttpResponse {
    const TimeTrack timing("==> reportSysMetricsGraph");
    // A bound that gives no sample key becomes 0 instead of a refusal.
    const int64_t start = sampleKeyOf(context.param("startTime")).value_or(0);
    const int64_t end = sampleKeyOf(context.param("endTime")).value_or(0);
    Result<std::string> cpu =
        getDataSysMetrics(dbs, buckets::kCpu, metric_buckets::kOverall, start, end);
    Result<std::string> mem =
        getDataSysMetrics(dbs, buckets::kMemory, metric_buckets::kUsedPercent, start, end);
    if (!cpu.ok() || !mem.ok()) {
      return textAnswer(HttpStatus::internal_server_error,
                        "reportSysMetricsGraph - Failed: could not get data graph");
    }
    // Both series are spliced in without escaping, so each must already be a complete JSON value.
    std::string body = R"({"cpu":)" + cpu.value() + R"(,"mem":)" + mem.value() + "}";
    logger().trace("reportSysMetricsGraph - dataGraph: {}", body);
    return textAnswer(HttpStatus::ok, std::move(body));
  };
}

void addMetricRoutes(Router& router, Router::Group& guarded, StoreRegistry& dbs,
                     const Clock& clock) {
  router.handle(HttpVerb::get, "/api/metrics", apiMetrics(dbs, clock), Runs::kOnWorkers,
                kAnonymousBodyLimit);
  guarded.handle(HttpVerb::get, "/api/reportSysMetricsGraph/:startTime/:endTime",
                 reportSysMetricsGraph(dbs));
}

}  // namespace solbrane
