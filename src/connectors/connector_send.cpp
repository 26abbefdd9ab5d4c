/*
 * Turns a connector's filled-in request into one delivery and, once its outcome is known, into log
 * lines. nameAfter gives the request the names and labels of a result; sendConnectorRequest then
 * moves it into the delivery engine together with a completion that keeps what the lines need.
 * That completion judges the outcome against the accepted statuses, writes the success or failure
 * line, then the timings. Status tables, labels and line literals are held as views, so they must
 * outlive the delivery.
 */
#include "connectors/connector_send.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "logging/logger.h"
#include "logging/time_track.h"
#include "outbound/delivery_engine.h"

namespace solbrane {

namespace {

// An empty status table accepts nothing, so even a 200 then counts as a failure. ok() is tested
// first because an outcome without an answer has no status to read.
bool acceptedAnswer(const OutboundOutcome& outcome, std::span<const long> acceptedStatuses) {
  return outcome.ok() && std::find(acceptedStatuses.begin(), acceptedStatuses.end(),
                                   outcome.value().status) != acceptedStatuses.end();
}

}  // namespace

SendReport reportOf(const OutboundOutcome& outcome, std::span<const long> acceptedStatuses) {
  SendReport report;
  if (!outcome.ok()) {
    report.error = outcome.error().text;
    return report;
  }
  // Set for a refused answer too: a 500 gives "<nil>", status 500 and accepted false, so callers
  // must test `accepted` and not `error`.
  report.error = "<nil>";
  report.status = outcome.value().status;
  report.body = std::string(trimWhiteSpace(outcome.value().body));
  report.accepted = acceptedAnswer(outcome, acceptedStatuses);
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
  // The kind is left empty for LineTag::kName because prefix() does not read it then.
  request.lineNames = ResultLineNames{
      .lines = names.lines,
      .tag = names.tag,
      .monType = names.tag == LineTag::kName ? std::string() : std::string(view.monType),
      .name = std::string(name),
  };
  request.timingLabels = names.labels;
}

namespace {

// What a request's outcome needs for its lines, carried by its completion: one allocation with
// it, where a shared copy of the whole request would add another for each result.
struct OutcomeLines {
  std::optional<ResultLineNames> names;
  std::string endPoint;
  std::span<const long> acceptedStatuses;
  std::array<std::string_view, 2> timingLabels;
  std::chrono::steady_clock::time_point started;

  void operator()(const OutboundOutcome& outcome) const {
    if (names.has_value()) {
      // The report copies the answer body: made only for a line that will be written.
      if (!acceptedAnswer(outcome, acceptedStatuses)) {
        logger().error("{}",
                       failureLine(names->prefix(), endPoint, reportOf(outcome, acceptedStatuses)));
      } else if (logger().enabled(LogLevel::Debug)) {
        logger().debug("{} Data sent successfully", names->prefix());
      }
    }
    // Outside the test for names, so a request without them, such as an index creation, still logs
    // its timing, accepted or not.
    for (const std::string_view label : timingLabels) {
      if (!label.empty()) timeTrack(started, label);
    }
  }
};

}  // namespace

// Taken by value so that the texts and the body move on into the delivery without a copy.
void sendConnectorRequest(DeliveryEngine& deliveries, ConnectorRequest request) {
  Delivery delivery{
      .connector = std::move(request.connector),
      .resultName = std::move(request.resultName),
      .request = std::move(request.request),
      .done = OutcomeLines{.names = std::move(request.lineNames),
                           .endPoint = std::move(request.endPoint),
                           .acceptedStatuses = request.acceptedStatuses,
                           .timingLabels = request.timingLabels,
                           .started = request.started},
      .client = std::move(request.client),
      .output = std::string(request.output),
      .join = request.join,
      .acceptedStatuses = request.acceptedStatuses,
  };
  deliveries.deliver(std::move(delivery));
}

}  // namespace solbrane
