/*
 * Decodes posted connection values, probes the tool they name and turns the outcome into a short
 * text with a status. testIntegration decodes the body, sets the shared client's retry policy and
 * resolves the tool; probeTool then sends the request, or hands InfluxDB 2.x to a client of its
 * own, and maps the verdict to an answer. The handler wraps this for the route and holds its
 * worker until the outcome is known.
 */
#include "connectors/integration_check.h"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "connectors/connection_probes.h"
#include "connectors/connector_send.h"
#include "connectors/elastic.h"
#include "connectors/influx.h"
#include "http/answers.h"
#include "logging/logger.h"
#include "logging/time_track.h"

namespace solbrane {
namespace {

// Used when failures are reported. The 2.x probe compares with 200 by itself, so change both
// together.
constexpr std::array<long, 1> kReachedStatus{200};

IntegrationCheckAnswer reached(std::string_view tool, const ProbeTarget& target) {
  logger().debug("testIntegration - Successfully connect to {} endPoint {}", tool, target.endPoint);
  return {HttpStatus::ok,
          fmt::format(" Successfully connect to {} endPoint {}", tool, target.endPoint)};
}

IntegrationCheckAnswer unreachable(std::string_view tool, const ProbeTarget& target,
                                   const OutboundOutcome& outcome) {
  const SendReport report = reportOf(outcome, kReachedStatus);
  // The log line gets the error and the status; the text for the operator leaves them out.
  logger().error("testIntegration - Could not reach the endPoint {} ({}) with err {} - status {}",
                 tool, target.endPoint, report.error, report.status);
  return {HttpStatus::internal_server_error,
          fmt::format(" Could not reach {} endPoint {}", tool, target.endPoint)};
}

// The index the Elasticsearch output writes to, on the tested server, created with the applied
// credentials: the tested ones are not saved yet.
void startIndexCreation(const ProbeTarget& target, const IntegrationCheckServices& services) {
  // A copy, so that pointing it at the tested server leaves the applied settings untouched.
  // Everything but the mode and the end point, credentials included, stays as applied.
  AppliedSettings settings = *services.settings();
  settings.elastichttpMode = target.httpMode;
  settings.elasticEndPoint = target.endPoint;
  createIndexKestrova(settings, services.deliveries);
}

// Through a 2.x client of its own, for the organisation the values name; closed on return.
IntegrationCheckAnswer probeInfluxDB2(const ProbeTarget& target, const ConnectionValues& values,
                                      const IntegrationCheckServices& services) {
  const std::string org = values.get("influxDBOrg");
  // The lambda bounds the client's life: its destructor closes the connections before the outcome
  // is judged, and the outcome outlives it by value.
  OutboundOutcome outcome = [&] {
    InfluxV2Client client(target.httpMode + target.endPoint, values.get("influxDBToken"),
                          services.deliveries);
    return client.findOrganization(org);
  }();
  // The order matters, since the value may be read only after ok(). A 200 alone is not enough: a
  // server that answers without listing the organisation counts as a failure.
  if (outcome.ok() && outcome.value().status == 200 &&
      listsOrganization(outcome.value().body, org)) {
    logger().debug("testIntegration - Successfully connect to InfluxDB endPoint {} - org {}",
                   target.endPoint, org);
    return {HttpStatus::ok, fmt::format(" Successfully connect to InfluxDB endPoint {} - org {}",
                                        target.endPoint, org)};
  }
  logger().error("testIntegration - Could not reach the endPoint InfluxDB ({}) - org {}",
                 target.endPoint, org);
  // The reason, for whoever looks further; the answer body names no secret.
  const SendReport report = reportOf(outcome, kReachedStatus);
  logger().debug("testIntegration - InfluxDB 2.x organisation query: err {} - status {} / {}",
                 report.error, report.status, report.body);
  return {HttpStatus::internal_server_error,
          fmt::format(" Could not reach InfluxDB endPoint {} - org {}", target.endPoint, org)};
}

IntegrationCheckAnswer probeTool(Tool tool, std::string_view toolName, const ProbeTarget& target,
                                 const ConnectionValues& values,
                                 const IntegrationCheckServices& services) {
  if (tool == Tool::kInfluxDB && values.get("influxDBVersion") == "2.x") {
    return probeInfluxDB2(target, values, services);
  }
  std::optional<OutboundRequest> request = probeRequest(tool, target, values);
  // The default answer has status ok and an empty text, so such a version looks like an unknown
  // tool to the caller.
  if (!request) return {};  // an InfluxDB version that is neither 1.x nor 2.x
  const OutboundOutcome outcome = services.deliveries.call(std::move(*request));
  switch (judgeProbe(tool, outcome)) {
    case Verdict::kReached:
      if (tool == Tool::kElastic) startIndexCreation(target, services);
      // Zabbix's answer holds a session token: it is neither logged nor kept.
      return reached(toolName, target);
    case Verdict::kUnreachable:
      return unreachable(toolName, target, outcome);
    // The server did answer, so its body goes into the log as the error, while the operator reads
    // only that the connection failed.
    case Verdict::kToolError: {
      const SendReport report = reportOf(outcome, kReachedStatus);
      logger().error("testIntegration - EndPoint {} ({}) reached with err {} - status {}", toolName,
                     target.endPoint, report.body, report.status);
      return {HttpStatus::internal_server_error,
              fmt::format(" {} endPoint {}: Connection error", toolName, target.endPoint)};
    }
    case Verdict::kUnhealthy:
      logger().error("testIntegration - Could not connect to {} endPoint {}", toolName,
                     target.endPoint);
      // Reached, so not a server error: the operator reads the text.
      return {HttpStatus::ok,
              fmt::format(" Could not connect to {} endPoint {}", toolName, target.endPoint)};
  }
  // Every case above returns; a verdict with no case of its own would end here and be told as
  // unreachable.
  return unreachable(toolName, target, outcome);
}

}  // namespace

IntegrationCheckAnswer testIntegration(std::string_view body,
                                       const IntegrationCheckServices& services) {
  const TimeTrack timing("==> testIntegration");
  logger().debug("testIntegration - testing integration connexion...");
  const DecodedConnectionValues decoded = decodeConnectionValues(body);
  if (decoded.error) {
    // Not the end of the check: it goes on with whatever values were decoded, and ends below when
    // they name no known tool.
    logger().error("testIntegration - Failed to unmarshall JSON data with err {}", *decoded.error);
  }
  const ConnectionValues& values = decoded.values;
  const std::string toolName = values.get("integratedTool");
  logger().debug("testIntegration - integratedTool {}", toolName);
  // Kept by the shared client for every later request, until set again.
  services.setRetryPolicy({.retries = 2, .wait = std::chrono::seconds(5)});

  const std::optional<Tool> tool = toolNamed(toolName);
  // By now the retry policy has been set, so an unknown tool name changes it too, though no
  // request is made.
  if (!tool) return {};
  logger().debug("testIntegration - {}", toolName);
  return probeTool(*tool, toolName, probeTarget(*tool, values), values, services);
}

Handler testIntegrationHandler(IntegrationCheckServices services) {
  // Moving the struct carries the settings source and the setter into the closure, but the
  // delivery engine only as a reference, so the engine has to outlive the handler.
  return [services = std::move(services)](RequestContext& context) {
    IntegrationCheckAnswer answer = testIntegration(context.request().body(), services);
    return textAnswer(answer.status, std::move(answer.text));
  };
}

}  // namespace solbrane
