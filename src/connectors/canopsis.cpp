/*
 * Turns results into Canopsis check events and hands them to the delivery engine. CanopsisOutput
 * picks the path by shape: a scenario gets a ScenarioEvents object, and every other shape becomes
 * one request through sendConnectorRequest. ScenarioEvents sends a chain of events in which the
 * callback of one delivery starts the next, and those callbacks are what keeps the object alive.
 * Both paths share canopsisResultEvent for the body, canopsisRequest for URL and credentials, and
 * kAccepted for what counts as success.
 */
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

namespace solbrane {
namespace {

// Ends inside the open quotes of the component value, so checkEvent must append the component,
// escaped but without quotes of its own, directly after it.
constexpr std::string_view kEventStart =
    R"({"connector":"Kestrova","connector_name":"Kestrova solbrane","source_type":"api",)"
    R"("event_type":"check","component":")";

// Canopsis takes both 200 and 201 for a stored event.
constexpr std::array<long, 2> kAccepted{200, 201};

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
  // The 64 covers the fixed pieces between the values, 37 characters, and the digits of the state.
  // Only escaping can make the event longer, and then the string simply grows.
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
// delivery slot per scenario. Steps: 0 is the result event, i the transaction i - 1. It keeps
// its own copy of what it sends, since it outlives the request that posted the result.
class ScenarioEvents : public std::enable_shared_from_this<ScenarioEvents> {
 public:
  // Copies or builds all it sends, because result and context.settings may be gone when a later
  // step runs. Only deliveries_ stays a reference: the engine must outlive the pending chain.
  ScenarioEvents(const OutputNames& names, const data2solbraneStruct& result,
                 const SendContext& context)
      : operation_(names.lines),
        label_(names.labels[0]),
        name_(result.Name),
        resultEvent_(canopsisResultEvent(result)),
        transactions_(entriesOf(result.Transactions)),
        base_(canopsisRequest(context.settings, {})),
        endPoint_(context.settings.canopsisEndPoint),
        deliveries_(context.deliveries) {}

  // Sends from `step` on; a delivery the loop refuses (already logged by it) does not stop the
  // ones after it.
  void sendFrom(std::size_t step) {
    // Step 0 plus one step per transaction: with 3 transactions the steps are 0 to 3, and step 4
    // ends the loop. No transactions still sends the result event.
    for (; step <= transactions_.size(); ++step) {
      // A copy each time, since the request is moved into the delivery and base_ must serve the
      // later steps.
      OutboundRequest request = base_;
      request.body = step == 0 ? resultEvent_
                               : canopsisTransactionEvent(name_, transactions_[step - 1].first,
                                                          transactions_[step - 1].second);
      Delivery delivery{
          .connector = std::string(operation_),
          .resultName = name_,
          .request = std::move(request),
          .done =
              [self = shared_from_this(), step](const OutboundOutcome& outcome) {
                // self holds a share of the object, so it lives until the engine lets go of the
                // callback. shared_from_this needs an owning shared_ptr: a ScenarioEvents made any
                // other way would throw here.
                self->report(step, outcome);
                // Goes on whatever the outcome was: a failed result event or transaction is
                // logged, and the following events are still sent.
                self->sendFrom(step + 1);
              },
          .client = nullptr,
          .output = std::string(outputName(Output::kCanopsis)),
          .join = BatchJoin::kAlone,  // each event waits for the one before it anyway
          .acceptedStatuses = kAccepted,
      };
      // Once the engine takes a delivery, its callback carries on from the next step, so this call
      // must stop or the events would be sent twice. After a refusal the loop itself moves on,
      // which relies on a refused delivery not running its callback.
      if (deliveries_.deliver(std::move(delivery))) return;
    }
    // Reached when no step is left, so the time runs from the construction of the object to the
    // last outcome or refusal.
    timeTrack(started_, label_);
  }

 private:
  void report(std::size_t step, const OutboundOutcome& outcome) const {
    // Judges with the same list that the delivery was given, so that the log and the engine agree
    // on what success is.
    const SendReport report = reportOf(outcome, kAccepted);
    if (step == 0) {
      if (report.accepted) {
        logger().debug("{} - [{}] Data sent successfully", operation_, name_);
      } else {
        logger().error("{}",
                       failureLine(fmt::format("{} - [{}]", operation_, name_), endPoint_, report));
      }
      return;
    }
    const std::string_view transaction = transactions_[step - 1].first;
    if (report.accepted) {
      logger().debug("{} - [{}] Transaction {} data sent successfully", operation_, name_,
                     transaction);
    } else {
      logger().error(
          "{} - [{}] Failed to send transaction {} data to the endPoint {} with err {} - status {} "
          "/ response {}",
          operation_, name_, transaction, endPoint_, report.error, report.status, report.body);
    }
  }

  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // Views are enough for this and label_ because they point at literals; name_ comes from the
  // result and must be a copy.
  const std::string_view operation_;  // literals of the kind table
  const std::string_view label_;
  const std::string name_;
  const std::string resultEvent_;
  const NumberMap transactions_;
  const OutboundRequest base_;  // everything but the body
  const std::string endPoint_;
  DeliveryEngine& deliveries_;
};

class CanopsisOutput final : public ResultOutput {
 public:
  bool enabled(const AppliedSettings& settings) const override {
    return isOn(settings.values.canopsisEnabled);
  }

  void send(Shape shape, const OutputNames& names, const ResultView& view,
            const SendContext& context) const override {
    if (shape == Shape::kScenario) {
      // The temporary pointer is gone when send returns. From then on the callback of the pending
      // delivery owns the object; if every delivery is refused, it is destroyed here.
      std::make_shared<ScenarioEvents>(names, view.result, context)->sendFrom(0);
      return;
    }
    ConnectorRequest request;
    request.request = canopsisRequest(context.settings, canopsisResultEvent(view.result));
    request.acceptedStatuses = kAccepted;
    request.output = outputName(Output::kCanopsis);  // one event a request, in order
    request.endPoint = context.settings.canopsisEndPoint;
    nameAfter(request, names, view);
    sendConnectorRequest(context.deliveries, std::move(request));
  }
};

}  // namespace

CanopsisCheck canopsisCheck(std::string_view scenarioName, std::string_view status,
                            std::string_view msg) {
  // The comparison is exact, so "ok" is not "OK".
  for (const KnownStatus& known : kKnownStatuses) {
    if (status == known.status) return {known.state, std::string(msg)};
  }
  // For scenario shop and status FATAL the result is state 1 with the text "scenario shop finished
  // with status FATAL"; msg is dropped.
  return {1, fmt::format("scenario {} finished with status {}", scenarioName, status)};
}

std::string canopsisResultEvent(const data2solbraneStruct& result) {
  const CanopsisCheck check = canopsisCheck(result.Name, result.Status, result.Msg);
  return checkEvent(result.Name, result.Name, check.state, check.output);
}

std::string canopsisTransactionEvent(std::string_view scenarioName, std::string_view transaction,
                                     double value) {
  // Example: scenario shop, transaction login and 1.25 give "scenario shop finished successfully -
  // transaction login took 1.25 sec.", with shop as component and login as resource.
  return checkEvent(scenarioName, transaction, 1,
                    fmt::format("scenario {} finished successfully - transaction {} took {} sec.",
                                scenarioName, transaction, shortestReal(value)));
}

// Takes the event by value to move it into the body. ScenarioEvents passes an empty one to get a
// template whose body it sets for each step.
OutboundRequest canopsisRequest(const AppliedSettings& settings, std::string event) {
  OutboundRequest request;
  request.method = "POST";
  request.url = settings.canopsishttpMode + settings.canopsisEndPoint + "/api/v2/event";
  request.headers = {"Content-Type: application/json"};
  request.body = std::move(event);
  request.basicAuth = BasicCredentials{settings.values.canopsisUser, settings.values.canopsisPwd};
  return request;
}

const ResultOutput& canopsisOutput() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference. One object serves all, as the class has no state.
  static const CanopsisOutput output;
  return output;
}

}  // namespace solbrane
