#include "connectors/connector_send.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "logging/logger.h"
#include "logging/time_track.h"
#include "outbound/delivery_engine.h"

namespace solbrane {

SendReport reportOf(const OutboundOutcome& outcome, std::span<const long> acceptedStatuses) {
  SendReport report;
  if (!outcome.ok()) {
    report.error = outcome.error().text;
    return report;
  }
  report.error = "<nil>";
  report.status = outcome.value().status;
  report.body = std::string(trimWhiteSpace(outcome.value().body));
  report.accepted = std::find(acceptedStatuses.begin(), acceptedStatuses.end(), report.status) !=
                    acceptedStatuses.end();
  return report;
}

std::string failureLine(std::string_view prefix, std::string_view endPoint,
                        const SendReport& report) {
  return fmt::format(
      "{} Failed to send data to the endPoint {} with err {} - status {} / response {}", prefix,
      endPoint, report.error, report.status, report.body);
}

void nameAfter(ConnectorRequest& request, const OutputNames& names, const ResultView& view) {
  const std::string_view name = view.result.Name;
  request.connector = names.senderName();
  request.resultName = name;
  request.failurePrefix = names.tag == LineTag::kName
                              ? fmt::format("{} - [{}]", names.lines, name)
                              : fmt::format("{} - [{}][{}]", names.lines, view.monType, name);
  request.successLine = request.failurePrefix + " Data sent successfully";
  request.timingLabels.clear();
  for (const std::string_view label : names.labels) {
    if (!label.empty()) request.timingLabels.push_back(label);
  }
}

void sendConnectorRequest(DeliveryEngine& deliveries, ConnectorRequest request) {
  auto details = std::make_shared<ConnectorRequest>(std::move(request));
  Delivery delivery{
      .connector = details->connector,
      .resultName = details->resultName,
      .request = std::move(details->request),
      .done =
          [details](const OutboundOutcome& outcome) {
            const SendReport report = reportOf(outcome, details->acceptedStatuses);
            if (report.accepted) {
              if (!details->successLine.empty()) logger().debug("{}", details->successLine);
            } else if (!details->failurePrefix.empty()) {
              logger().error("{}", failureLine(details->failurePrefix, details->endPoint, report));
            }
            for (const std::string_view label : details->timingLabels) {
              timeTrack(details->started, label);
            }
          },
      .client = details->client,
      .output = std::string(details->output),
      .join = details->join,
      .acceptedStatuses = details->acceptedStatuses,
  };
  deliveries.deliver(std::move(delivery));
}

}  // namespace solbrane
