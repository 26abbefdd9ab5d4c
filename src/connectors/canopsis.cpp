#include "connectors/canopsis.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "connectors/connector_send.h"
#include "core/json_text.h"
#include "core/number_text.h"
#include "logging/logger.h"
#include "logging/time_track.h"
#include "outbound/delivery_engine.h"
#include "settings/applied.h"

namespace solbrane {
namespace {

constexpr std::string_view kEventStart =
    R"({"connector":"Kestrova","connector_name":"Kestrova solbrane","source_type":"api",)"
    R"("event_type":"check","component":")";

// Canopsis takes both 200 and 201 for a stored event.
const std::vector<long> kAccepted{200, 201};

struct KnownStatus {
  std::string_view status;
  int state;
};
constexpr std::array<KnownStatus, 4> kKnownStatuses{{
    {"OK", 0},
    {"MINOR", 1},
    {"MAJOR", 2},
    {"ERROR", 3},
}};

std::string checkEvent(std::string_view component, std::string_view resource, int state,
                       std::string_view output) {
  std::string event;
  event.reserve(kEventStart.size() + 64 + component.size() + resource.size() + output.size());
  event += kEventStart;
  appendJsonEscaped(event, component);
  event += R"(","resource":")";
  appendJsonEscaped(event, resource);
  event += R"(","state":)";
  event += std::to_string(state);
  event += R"(,"output":")";
  appendJsonEscaped(event, output);
  event += "\"}";
  return event;
}

// The events of one scenario, sent one after another: each request starts when the previous
// one has its outcome, so Canopsis receives them in order and a dead Canopsis holds at most one
// delivery slot per scenario. Steps: 0 is the result event, i the transaction i - 1.
class ScenarioEvents : public std::enable_shared_from_this<ScenarioEvents> {
 public:
  ScenarioEvents(const ResultValues& values, const ScenarioValues& scenario)
      : values_(values), transactions_(scenario.transactions) {}

  // Sends from `step` on; a delivery the loop refuses (already logged by it) does not stop the
  // ones after it.
  void sendFrom(std::size_t step) {
    for (; step <= transactions_.size(); ++step) {
      std::string event =
          step == 0 ? canopsisResultEvent(values_)
                    : canopsisTransactionEvent(values_.scenarioName, transactions_[step - 1].first,
                                               transactions_[step - 1].second);
      Delivery delivery{
          .connector = "send2Canopsis",
          .resultName = values_.scenarioName,
          .request = canopsisRequest(values_, std::move(event)),
          .done =
              [self = shared_from_this(), step](const OutboundOutcome& outcome) {
                self->report(step, outcome);
                self->sendFrom(step + 1);
              },
      };
      if (deliveries().deliver(std::move(delivery))) return;
    }
    timeTrack(started_, "==> send2Canopsis");
  }

 private:
  void report(std::size_t step, const OutboundOutcome& outcome) const {
    const SendReport report = reportOf(outcome, kAccepted);
    const std::string_view name = values_.scenarioName;
    if (step == 0) {
      if (report.accepted) {
        logger().debug("send2Canopsis - [{}] Data sent successfully", name);
      } else {
        logger().error(
            "{}", failureLine(fmt::format("send2Canopsis - [{}]", name), values_.endPoint, report));
      }
      return;
    }
    const std::string_view transaction = transactions_[step - 1].first;
    if (report.accepted) {
      logger().debug("send2Canopsis - [{}] Transaction {} data sent successfully", name,
                     transaction);
    } else {
      logger().error(
          "send2Canopsis - [{}] Failed to send transaction {} data to the endPoint {} with err {} "
          "- status {} / response {}",
          name, transaction, values_.endPoint, report.error, report.status, report.body);
    }
  }

  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  const ResultValues values_;
  const std::vector<std::pair<std::string, double>> transactions_;
};

// One result event, reported under `operation` (the name its log lines carry). `timingLabel` is
// a literal: it is logged after this returns.
void sendResultEvent(const ResultValues& values, std::string_view operation,
                     std::string_view timingLabel) {
  const auto started = std::chrono::steady_clock::now();
  const std::string prefix =
      fmt::format("{} - [{}][{}]", operation, values.monType, values.scenarioName);
  sendConnectorRequest(ConnectorRequest{
      .connector = std::string(operation),
      .resultName = values.scenarioName,
      .request = canopsisRequest(values, canopsisResultEvent(values)),
      .acceptedStatuses = kAccepted,
      .successLine = prefix + " Data sent successfully",
      .failurePrefix = prefix,
      .endPoint = values.endPoint,
      .timingLabels = {timingLabel},
      .started = started,
  });
}

}  // namespace

CanopsisCheck canopsisCheck(std::string_view scenarioName, std::string_view status,
                            std::string_view msg) {
  for (const KnownStatus& known : kKnownStatuses) {
    if (status == known.status) return {known.state, std::string(msg)};
  }
  return {1, fmt::format("scenario {} finished with status {}", scenarioName, status)};
}

std::string canopsisResultEvent(const ResultValues& values) {
  const CanopsisCheck check = canopsisCheck(values.scenarioName, values.scenarioStatus, values.msg);
  return checkEvent(values.scenarioName, values.scenarioName, check.state, check.output);
}

std::string canopsisTransactionEvent(std::string_view scenarioName, std::string_view transaction,
                                     double value) {
  return checkEvent(scenarioName, transaction, 1,
                    fmt::format("scenario {} finished successfully - transaction {} took {} sec.",
                                scenarioName, transaction, shortestReal(value)));
}

OutboundRequest canopsisRequest(const ResultValues& values, std::string event) {
  OutboundRequest request;
  request.method = "POST";
  request.url = values.httpIntMode + values.endPoint + "/api/v2/event";
  request.headers = {"Content-Type: application/json"};
  request.body = std::move(event);
  BasicCredentials credentials;
  if (const auto applied = appliedSettings(); applied != nullptr) {
    credentials = {applied->values.canopsisUser, applied->values.canopsisPwd};
  }
  request.basicAuth = std::move(credentials);
  return request;
}

void send2Canopsis(const ResultValues& values, const ScenarioValues& scenario) {
  std::make_shared<ScenarioEvents>(values, scenario)->sendFrom(0);
}

void sendObj2Canopsis(const ResultValues& values) {
  sendResultEvent(values, "sendObj2Canopsis", "==> sendObj2Canopsis");
}

void sendData2Canopsis(const ResultValues& values) {
  // Every kind it serves is logged under the TCP name.
  sendResultEvent(values, "sendTcp2Canopsis", "==> sendTcp2Canopsis");
}

}  // namespace solbrane
