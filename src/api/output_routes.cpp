/*
 * Turns the delivery engine's tallies per sender into an ordered list and answers administrators
 * with it as JSON. The status routes build their figures from the same list, so a change to its
 * order or names shows in both views.
 */
#include "api/output_routes.h"

#include <boost/json/object.hpp>

#include "api/admin_refusal.h"
#include "connectors/result_view.h"
#include "http/answers.h"

namespace solbrane {
namespace json = boost::json;
namespace {

json::object tallyObject(const OutputTally& tally) {
  return {{"delivered", tally.delivered},      {"failed", tally.failed},
          {"dropped", tally.dropped},          {"abandoned", tally.abandoned},
          {"requests", tally.requests},        {"batches", tally.batches},
          {"largestBatch", tally.largestBatch}};
}

}  // namespace

std::vector<std::pair<std::string, OutputTally>> listedOutputTallies(
    const DeliveryEngine& deliveries) {
  // This is a local map, so the loop below can erase from it without touching the engine.
  auto tallies = deliveries.outputTallies();
  std::vector<std::pair<std::string, OutputTally>> listed;
  // An upper bound: with 5 outputs and 7 tallies, 3 of them under output names, 12 places are
  // reserved and 9 used.
  listed.reserve(kOutputCount + tallies.size());
  for (std::size_t i = 0; i < kOutputCount; ++i) {
    const std::string_view name = outputName(static_cast<Output>(i));
    const auto it = tallies.find(name);
    if (it == tallies.end()) {
      listed.emplace_back(std::string(name), OutputTally{});
    } else {
      listed.emplace_back(std::string(name), it->second);
      // Names already listed leave the map, so the last loop adds just the other senders and no
      // name appears twice.
      tallies.erase(it);
    }
  }
  for (auto& [name, tally] : tallies) listed.emplace_back(name, tally);
  return listed;
}

Handler outputCountersHandler(const DeliveryEngine& deliveries) {
  return [&deliveries](RequestContext& context) {
    if (auto refused = refusedUnlessAdmin(context, "outputs")) return std::move(*refused);
    json::object body;
    for (const auto& [name, tally] : listedOutputTallies(deliveries)) {
      body[name] = tallyObject(tally);
    }
    return jsonAnswer(HttpStatus::ok, body);
  };
}

}  // namespace solbrane
