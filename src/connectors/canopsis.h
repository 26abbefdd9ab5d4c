// The Canopsis connector: every result becomes a check event of Canopsis's event API, so that
// Canopsis shows each monitored name as a component with a state. A scenario also sends one
// event per transaction, each in a request of its own, after the result's event.
#pragma once

#include <string>
#include <string_view>

#include "connectors/result_values.h"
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
std::string canopsisResultEvent(const ResultValues& values);

// The event of one transaction of a scenario: always state 1, the transaction as resource.
std::string canopsisTransactionEvent(std::string_view scenarioName, std::string_view transaction,
                                     double value);

// The POST of one event to `httpIntMode` + `endPoint` + "/api/v2/event", with basic
// authentication from the applied canopsisUser and canopsisPwd as they are now (empty ones
// included).
OutboundRequest canopsisRequest(const ResultValues& values, std::string event);

// The operations hand their requests to the delivery loop and return at once; the outcome of
// each event is logged when it is known, then the operation's timing line.
// Scenario results: the result event, then the transaction events one after another.
void send2Canopsis(const ResultValues& values, const ScenarioValues& scenario);
// URL and API results.
void sendObj2Canopsis(const ResultValues& values);
// TCP, ping, DNS look-up, database and application results.
void sendData2Canopsis(const ResultValues& values);

}  // namespace solbrane
