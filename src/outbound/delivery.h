// One request handed to the delivery loop, and how it may share a request with others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "outbound/client.h"
#include "outbound/request.h"

namespace solbrane {

// How the bodies of deliveries that wait for the same peer may travel in one request.
enum class BatchJoin : std::uint8_t {
  kAlone,        // always a request of its own (ordered events, set-ups)
  kConcatenate,  // bodies follow one another as they are (events each closed by their own text)
  kLines,        // bodies of lines: joined with a line feed unless one already ends the body
};

// One result a merged request carries: its name and where its body lies in the request's body.
struct CarriedResult {
  std::string resultName;
  std::size_t offset = 0;
  std::size_t length = 0;
};

struct Delivery {
  std::string connector;   // who sends, for the log: "send2Splunk", ...
  std::string resultName;  // what is sent, for the log
  OutboundRequest request;
  DeliveryDone done;  // may be empty
  // The client to send with; null for the one the engine gives (the shared client).
  std::shared_ptr<OutboundClient> client = nullptr;
  // The output it belongs to ("elasticsearch", ...): its counters and drop lines are kept under
  // this name. Empty: counted under the connector's name.
  std::string output{};
  BatchJoin join = BatchJoin::kAlone;
  // The answer statuses that count as delivered; empty: any answer. Must outlive the delivery
  // (a static table of the connector).
  std::span<const long> acceptedStatuses{};
  // Set by mergeDeliveries: every member, in order. Empty for a delivery of its own, which
  // carries its whole body under `resultName`.
  std::vector<CarriedResult> carried{};
};

// Runs a completion; what it throws is logged, never passed on to the delivery loop.
void runCompletion(const DeliveryDone& done, const OutboundOutcome& outcome);

}  // namespace solbrane
