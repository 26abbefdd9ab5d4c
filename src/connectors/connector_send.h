// How every connector sends a request and reports it: one delivery through the delivery loop,
// then a success line or a failure line, then its timing lines.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/result_output.h"
#include "outbound/client.h"
#include "outbound/delivery.h"
#include "outbound/request.h"

namespace solbrane {

// The outcome as the failure lines show it.
struct SendReport {
  bool accepted = false;  // an answer with one of the accepted statuses
  std::string error;      // the transport error's text, or "<nil>" when an answer came
  long status = 0;        // 0 without an answer
  std::string body;       // the answer body without surrounding white space; empty without one
};

SendReport reportOf(const OutboundOutcome& outcome, std::span<const long> acceptedStatuses);

// "<prefix> Failed to send data to the endPoint <endPoint> with err <error> - status <status> /
// response <body>"
std::string failureLine(std::string_view prefix, std::string_view endPoint,
                        const SendReport& report);

struct ConnectorRequest {
  std::string connector;   // names the sender in a drop line: "send2Splunk", ...
  std::string resultName;  // names the result in a drop line
  OutboundRequest request;
  std::string_view output;  // the output's name (outputName)
  // Whether requests waiting together for the peer may share one, and how.
  BatchJoin join = BatchJoin::kAlone;
  std::span<const long> acceptedStatuses;  // a static table of the connector
  std::string successLine;                 // logged at debug level on success (empty: nothing)
  std::string failurePrefix;  // "send2Splunk - [name]"; empty: nothing logged on failure
  std::string endPoint;       // as the failure line names it
  // Logged "<label> took <duration>" at trace level when the outcome is known, in this order,
  // measured from `started`.
  std::vector<std::string_view> timingLabels;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::shared_ptr<OutboundClient> client = nullptr;  // null: the shared client
};

// Names a result's request after `names`: its drop name, its success line and failure prefix
// ("<lines> - [name]" or "<lines> - [monType][name]") and its timing labels.
void nameAfter(ConnectorRequest& request, const OutputNames& names, const ResultView& view);

// Hands the request to the delivery loop and returns at once; the lines follow the outcome.
void sendConnectorRequest(DeliveryEngine& deliveries, ConnectorRequest request);

}  // namespace solbrane
