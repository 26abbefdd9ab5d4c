/*
 * Gathers the process's figures into one StatusFigures value and serves it as JSON to
 * administrators or as Prometheus text to token holders. Both handlers call currentFigures for
 * each request, so nothing is cached between them. Each handler owns a copy of StatusSources,
 * whose references still lead to the live counters and delivery engine.
 */
#include "api/status_routes.h"

#include "api/admin_refusal.h"
#include "api/output_routes.h"
#include "core/identity.h"
#include "http/answers.h"
#include "status/metrics_text.h"
#include "status/status_json.h"

namespace solbrane {

StatusFigures currentFigures(const StatusSources& sources) {
  StatusFigures figures;
  figures.process.version = std::string(kVersion);
  figures.process.started = sources.started;
  // duration_cast drops the fraction: 59.9 seconds are reported as 59.
  figures.process.uptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::steady_clock::now() - sources.startedSteady)
                                      .count();
  readCounters(sources.counters, figures);
  // Calling an empty std::function throws, so sources without a queue function report a depth of
  // 0.
  figures.store.queueDepth = sources.storeQueueDepth ? sources.storeQueueDepth() : 0;
  // The loop keeps the returned list alive until it ends, and nothing else uses it, so the names
  // can be moved out.
  for (auto& [name, tally] : listedOutputTallies(sources.deliveries)) {
    figures.outputs.push_back({.name = std::move(name),
                               .delivered = tally.delivered,
                               .failed = tally.failed,
                               .dropped = tally.dropped,
                               .abandoned = tally.abandoned,
                               .requests = tally.requests,
                               .batches = tally.batches,
                               .largestBatch = tally.largestBatch,
                               .queued = tally.queued,
                               .inFlight = tally.inFlight});
  }
  return figures;
}

Handler statusHandler(StatusSources sources) {
  return [sources = std::move(sources)](RequestContext& context) {
    if (auto refused = refusedUnlessAdmin(context, "status")) return std::move(*refused);
    return jsonAnswer(HttpStatus::ok, statusJson(currentFigures(sources)));
  };
}

Handler metricsTextHandler(StatusSources sources) {
  return [sources = std::move(sources)](RequestContext&) {
    return makeAnswer(HttpStatus::ok, kMetricsTextType, metricsText(currentFigures(sources)));
  };
}

// Each factory takes the sources by value, so the two handlers do not depend on the caller's
// object staying alive.
void addStatusRoutes(Router::Group& guarded, const StatusSources& sources) {
  guarded.handle(HttpVerb::get, "/api/status", statusHandler(sources));
  guarded.handle(HttpVerb::get, "/metrics", metricsTextHandler(sources));
}

}  // namespace solbrane
