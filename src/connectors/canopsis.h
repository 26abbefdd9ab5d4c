// The Canopsis connector: every result becomes a check event of Canopsis's event API, so that
// Canopsis shows each monitored name as a component with a state. A scenario also sends one
// event per transaction, each in a request of its own, after the result's event.
#pragma once

#include <string>
#include <string_view>

#include "connectors/result_output.h"
#include "outbound/request.h"

namespace solbrane {

// The state and output text Canopsis gets for a result status. Only "OK", "MINOR", "MAJOR" and
// "ERROR" (case included) keep the probe's message; any other status is shown as minor with a
// text naming it.
struct CanopsisCheck {
  int state = 1;
  std::string output;
};
CanopsisCheck canopsisCheck(std::string_view scenarioName, std::string_view status,
                            std::string_view msg);

// The event of a result: the result name as component and resource, state and output from
// canopsisCheck. One JSON object, no line feed.
std::string canopsisResultEvent(const data2solbraneStruct& result);

// The event of one transaction of a scenario: always state 1, the transaction as resource.
std::string canopsisTransactionEvent(std::string_view scenarioName, std::string_view transaction,
                                     double value);

// The POST of one event to <canopsishttpMode><canopsisEndPoint>/api/v2/event, with basic
// authentication from `canopsisUser` and `canopsisPwd` of `settings` (empty ones included).
OutboundRequest canopsisRequest(const AppliedSettings& settings, std::string event);

// Enabled by `canopsisEnabled` "true". A scenario sends its result event, then its transaction
// events one after another, each in a request of its own; every other kind sends its result
// event. 200 and 201 are success.
const ResultOutput& canopsisOutput();

}  // namespace solbrane
