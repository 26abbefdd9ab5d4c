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

Handler outputCountersHandler(const DeliveryEngine& deliveries) {
  return [&deliveries](RequestContext& context) {
    if (auto refused = refusedUnlessAdmin(context, "outputs")) return std::move(*refused);
    const auto tallies = deliveries.outputTallies();
    json::object body;
    // Every output is listed, with zeros until it sends; other senders follow under their name.
    for (std::size_t i = 0; i < kOutputCount; ++i) {
      const std::string_view name = outputName(static_cast<Output>(i));
      const auto it = tallies.find(name);
      body[name] = tallyObject(it == tallies.end() ? OutputTally{} : it->second);
    }
    for (const auto& [name, tally] : tallies) {
      if (!body.contains(name)) body[name] = tallyObject(tally);
    }
    return jsonAnswer(HttpStatus::ok, body);
  };
}

}  // namespace solbrane
