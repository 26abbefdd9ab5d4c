// How every connector sends a request and reports it: one delivery through the delivery loop,
// then a success line or a failure line, then its timing lines.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// What a result's success and failure lines name: "<lines> - [name]" or
// "<lines> - [monType][name]". Kept as parts and joined only when a line is written, since the
// success line is logged at debug level only and a failure is rare.
struct ResultLineNames {
  std::string_view lines;  // a literal of the connector
  LineTag tag = LineTag::kKindAndName;
  std::string monType;
  std::string name;

  // "<lines> - [name]" or "<lines> - [monType][name]".
  std::string prefix() const;
};

struct ConnectorRequest {
  std::string connector;   // names the sender in a drop line: "send2Splunk", ...
  std::string resultName;  // names the result in a drop line
  OutboundRequest request;
  std::string_view output;  // the output's name (outputName)
  // Whether requests waiting together for the peer may share one, and how.
  BatchJoin join = BatchJoin::kAlone;
  std::span<const long> acceptedStatuses;  // a static table of the connector
  // A result's request logs "<prefix> Data sent successfully" at debug level on success and
  // its failure line at error level; without names, neither is logged.
  std::optional<ResultLineNames> lineNames;
  std::string endPoint;  // as the failure line names it
  // Logged "<label> took <duration>" at trace level when the outcome is known, in this order,
  // measured from `started`; empty labels are skipped. Literals.
  std::array<std::string_view, 2> timingLabels{};
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::shared_ptr<OutboundClient> client = nullptr;  // null: the shared client
};

// Names a result's request after `names`: its drop name, its success line and failure prefix
// ("<lines> - [name]" or "<lines> - [monType][name]") and its timing labels.
void nameAfter(ConnectorRequest& request, const OutputNames& names, const ResultView& view);

// Hands the request to the delivery loop and returns at once; the lines follow the outcome.
void sendConnectorRequest(DeliveryEngine& deliveries, ConnectorRequest request);

}  // namespace solbrane
