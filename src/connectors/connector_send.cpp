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

std::string ResultLineNames::prefix() const {
  return tag == LineTag::kName ? fmt::format("{} - [{}]", lines, name)
                               : fmt::format("{} - [{}][{}]", lines, monType, name);
}

void nameAfter(ConnectorRequest& request, const OutputNames& names, const ResultView& view) {
  const std::string_view name = view.result.Name;
  request.connector = names.senderName();
  request.resultName = name;
  request.lineNames = ResultLineNames{
      .lines = names.lines,
      .tag = names.tag,
      .monType = names.tag == LineTag::kName ? std::string() : std::string(view.monType),
      .name = std::string(name),
  };
  request.timingLabels = names.labels;
}

void sendConnectorRequest(DeliveryEngine& deliveries, ConnectorRequest request) {
  auto details = std::make_shared<ConnectorRequest>(std::move(request));
  Delivery delivery{
      .connector = details->connector,
      .resultName = details->resultName,
      .request = std::move(details->request),
      .done =
          [details](const OutboundOutcome& outcome) {
            const std::optional<ResultLineNames>& names = details->lineNames;
            if (names.has_value()) {
              // The report copies the answer body: made only for a line that will be written.
              const bool accepted =
                  outcome.ok() &&
                  std::find(details->acceptedStatuses.begin(), details->acceptedStatuses.end(),
                            outcome.value().status) != details->acceptedStatuses.end();
              if (!accepted) {
                logger().error("{}", failureLine(names->prefix(), details->endPoint,
                                                 reportOf(outcome, details->acceptedStatuses)));
              } else if (logger().enabled(LogLevel::Debug)) {
                logger().debug("{} Data sent successfully", names->prefix());
              }
            }
            for (const std::string_view label : details->timingLabels) {
              if (!label.empty()) timeTrack(details->started, label);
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
