/*
 * Builds the status object from one reading of the figures. The parts whose keys come from data or
 * enums (outputs, status classes, refusal reasons) and the settings are filled first, then moved
 * into the final object beside the fixed ones. Class, reason and source names come from the same
 * functions as the metrics labels, so both views use the same words.
 */
#include "status/status_json.h"

#include <boost/json/value.hpp>

namespace solbrane {
namespace json = boost::json;
namespace {

json::value lastErrorValue(const std::optional<LastFailure::Seen>& seen) {
  // The key stays in the object with null when nothing has failed, so a reader need not tell a
  // missing key from an empty one.
  if (!seen) return nullptr;
  return json::object{{"message", seen->text}, {"time", rfc3339Local(seen->when)}};
}

json::object outputObject(const OutputFigures& output) {
  return {{"delivered", output.delivered},       {"failed", output.failed},
          {"dropped", output.dropped},           {"abandoned", output.abandoned},
          {"requests", output.requests},         {"batches", output.batches},
          {"largestBatch", output.largestBatch}, {"queued", output.queued},
          {"inFlight", output.inFlight}};
}

}  // namespace

json::object statusJson(const StatusFigures& figures) {
  json::object outputs;
  // Keyed by name, so names must differ: a repeated one would replace the earlier output's entry.
  for (const OutputFigures& output : figures.outputs) outputs[output.name] = outputObject(output);

  const StatusFigures::Listener& listener = figures.listener;
  json::object byClass;
  for (std::size_t i = 0; i < kStatusClassCount; ++i) {
    byClass[statusClassName(i)] = listener.requestsByClass[i];
  }
  json::object refused;
  // The index doubles as the enum value, as in readCounters(), so each count lands under its own
  // reason; reasons with a count of 0 are included.
  for (std::size_t i = 0; i < kTokenRefusalCount; ++i) {
    refused[tokenRefusalName(static_cast<TokenRefusal>(i))] = figures.tokensRefused[i];
  }
  // Both keys start as null and are replaced together, so a reader sees either a time with its
  // source or neither.
  json::object settings{{"appliedAt", nullptr}, {"appliedBy", nullptr}};
  if (figures.settingsApplied) {
    settings["appliedAt"] = rfc3339Local(figures.settingsApplied->when);
    settings["appliedBy"] = settingsChangeName(figures.settingsApplied->source);
  }

  // The four objects built above are not used again, so they are moved rather than copied.
  return {
      {"process", json::object{{"version", figures.process.version},
                               {"startTime", rfc3339Local(figures.process.started)},
                               {"uptimeSeconds", figures.process.uptimeSeconds}}},
      {"store", json::object{{"resultsCommitted", figures.store.committed},
                             {"resultsFailed", figures.store.failed},
                             {"lastError", lastErrorValue(figures.store.lastError)},
                             {"queueDepth", figures.store.queueDepth}}},
      {"resultFiles", json::object{{"linesWritten", figures.resultFiles.linesWritten},
                                   {"writesFailed", figures.resultFiles.writesFailed},
                                   {"linesDropped", figures.resultFiles.linesDropped},
                                   {"lastError", lastErrorValue(figures.resultFiles.lastError)}}},
      {"outputs", std::move(outputs)},
      {"listener", json::object{{"connectionsOpen", listener.connectionsOpen},
                                {"requestsByClass", std::move(byClass)},
                                {"bodiesRefused", listener.bodiesRefused},
                                {"headersRefused", listener.headersRefused}}},
      {"tokens", json::object{{"refused", std::move(refused)}}},
      {"settings", std::move(settings)},
  };
}

}  // namespace solbrane
