#include "connectors/splunk.h"

#include <utility>
#include <vector>

#include "connectors/connector_send.h"
#include "connectors/template_text.h"
#include "core/json_text.h"
#include "core/number_text.h"
#include "settings/applied.h"

namespace solbrane {
namespace {

constexpr std::string_view kCollectorPath = "/services/collector";
constexpr long kAccepted = 200;

// Scenario events are written without a blank after the index, every other kind with one; both
// forms are kept byte for byte.
enum class Envelope { kScenario, kOther };

// The members every event starts with, from the index to the status.
void openEvent(std::string& out, Envelope envelope, std::string_view index,
               const ResultValues& values) {
  out += "{\"index\":\"";
  appendJsonEscaped(out, index);
  out +=
      envelope == Envelope::kScenario ? "\",\"event\":{\"name\":\"" : "\", \"event\":{\"name\":\"";
  appendJsonEscaped(out, values.scenarioName);
  out += '"';
  appendTextMember(out, "monType", values.monType);
  out += ",\"timestampCreated\":";
  out += std::to_string(values.timestampEpoch);
  appendTextMember(out, "timeCreated", values.last);
  appendTextMember(out, "timeSent", values.timeSent);
  appendTextMember(out, "status", values.scenarioStatus);
}

void closeEvent(std::string& out) { out += "}} "; }

// The summary event: location, response time with six decimals, message.
void appendSummary(std::string& out, Envelope envelope, std::string_view index,
                   const ResultValues& values) {
  openEvent(out, envelope, index, values);
  appendTextMember(out, "location", values.scenarioLocation);
  out += ",\"responseTime\":";
  out += fixedReal(values.value, 6);
  appendTextMember(out, "msg", values.msg);
  closeEvent(out);
}

void appendPageTimings(std::string& out, std::string_view index, const ResultValues& values,
                       std::string_view key,
                       const std::vector<std::pair<std::string, std::string>>& entries) {
  for (const auto& [transaction, timing] : entries) {
    // A bare number that is not one would break the whole body.
    if (!isJsonNumber(timing)) continue;
    openEvent(out, Envelope::kScenario, index, values);
    appendTextMember(out, "location", values.scenarioLocation);
    appendTextMember(out, "transactionName", transaction);
    out += ",\"";
    out += key;
    out += "\":";
    out += timing;
    closeEvent(out);
  }
}

std::string currentIndex() {
  const auto settings = appliedSettings();
  return settings == nullptr ? std::string() : settings->values.splunkIndex;
}

// The request every operation sends: no Content-Type of our own, the client's default applies.
ConnectorRequest collectorRequest(const std::string& httpIntMode, const std::string& endPoint,
                                  const std::string& scenarioName,
                                  const std::string& authorizationToken, std::string body) {
  ConnectorRequest request;
  request.resultName = scenarioName;
  request.request.method = "POST";
  request.request.url = httpIntMode + endPoint + std::string(kCollectorPath);
  request.request.headers.push_back("Authorization: " + authorizationToken);
  request.request.body = std::move(body);
  request.acceptedStatuses = {kAccepted};
  request.endPoint = endPoint;
  return request;
}

// The scenario and URL/API operations send themselves, under "send2Splunk" texts.
void sendAsScenario(std::string_view connector, const ResultValues& values,
                    const std::string& authorizationToken, std::string body,
                    std::chrono::steady_clock::time_point started) {
  ConnectorRequest request =
      collectorRequest(values.httpIntMode, values.endPoint, values.scenarioName, authorizationToken,
                       std::move(body));
  request.connector = connector;
  request.failurePrefix = "send2Splunk - [" + values.scenarioName + "]";
  request.successLine = request.failurePrefix + " Data sent successfully";
  request.timingLabels = {"==> send2Splunk"};
  request.started = started;
  sendConnectorRequest(std::move(request));
}

}  // namespace

std::string splunkScenarioBody(std::string_view index, const ResultValues& values,
                               const ScenarioValues& scenario) {
  std::string out;
  out.reserve(512 *
              (1 + scenario.transactions.size() + scenario.metricFCP.size() +
               scenario.metricPLT.size() + scenario.metricDI.size() + scenario.metricNL.size()));
  appendSummary(out, Envelope::kScenario, index, values);
  for (const auto& [transaction, responseTime] : scenario.transactions) {
    openEvent(out, Envelope::kScenario, index, values);
    appendTextMember(out, "location", values.scenarioLocation);
    appendTextMember(out, "transactionName", transaction);
    out += ",\"responseTime\":";
    out += fixedReal(responseTime, 6);
    closeEvent(out);
  }
  appendPageTimings(out, index, values, "responseTimeFCP", scenario.metricFCP);
  appendPageTimings(out, index, values, "responseTimePLT", scenario.metricPLT);
  appendPageTimings(out, index, values, "responseTimeDI", scenario.metricDI);
  appendPageTimings(out, index, values, "responseTimeNL", scenario.metricNL);
  return out;
}

std::string splunkHttpBody(std::string_view index, const ResultValues& values,
                           const HttpPhases& phases) {
  std::string out;
  out.reserve(1024);
  appendSummary(out, Envelope::kOther, index, values);
  openEvent(out, Envelope::kOther, index, values);
  appendTextMember(out, "location", values.scenarioLocation);
  appendPhaseMembers(out, phases);
  appendTextMember(out, "msg", values.msg);
  closeEvent(out);
  return out;
}

namespace {

// TCP, DNS, database and ping details: the statistics (ping only), then the response time.
std::string detailsBody(std::string_view index, const ResultValues& values,
                        const PingStatistics* statistics) {
  std::string out;
  out.reserve(1024);
  appendSummary(out, Envelope::kOther, index, values);
  openEvent(out, Envelope::kOther, index, values);
  appendTextMember(out, "location", values.scenarioLocation);
  if (statistics != nullptr) appendPingMembers(out, *statistics);
  appendTextMember(out, "ResponseTime", fixedReal(values.value, 2));
  appendTextMember(out, "msg", values.msg);
  closeEvent(out);
  return out;
}

}  // namespace

std::string splunkTcpBody(std::string_view index, const ResultValues& values) {
  return detailsBody(index, values, nullptr);
}

std::string splunkPingBody(std::string_view index, const ResultValues& values,
                           const PingStatistics& statistics) {
  return detailsBody(index, values, &statistics);
}

std::string splunkAppBody(std::string_view index, const ResultValues& values) {
  std::string out;
  out.reserve(512);
  openEvent(out, Envelope::kOther, index, values);
  appendTextMember(out, "msg", values.msg);
  closeEvent(out);
  return out;
}

void send2Splunk(const ResultValues& values, const std::string& authorizationToken,
                 const ScenarioValues& scenario) {
  const auto started = std::chrono::steady_clock::now();
  sendAsScenario("send2Splunk", values, authorizationToken,
                 splunkScenarioBody(currentIndex(), values, scenario), started);
}

void sendObj2Splunk(const ResultValues& values, const std::string& authorizationToken,
                    const HttpPhases& phases) {
  const auto started = std::chrono::steady_clock::now();
  sendAsScenario("sendObj2Splunk", values, authorizationToken,
                 splunkHttpBody(currentIndex(), values, phases), started);
}

void sendTcp2Splunk(const ResultValues& values, const std::string& authorizationToken) {
  const auto started = std::chrono::steady_clock::now();
  sendDataToSplunk(values.httpIntMode, values.endPoint, values.monType, authorizationToken,
                   values.scenarioName, splunkTcpBody(currentIndex(), values), "==> sendTcp2Splunk",
                   started);
}

void sendNslookup2Splunk(const ResultValues& values, const std::string& authorizationToken) {
  const auto started = std::chrono::steady_clock::now();
  sendDataToSplunk(values.httpIntMode, values.endPoint, values.monType, authorizationToken,
                   values.scenarioName, splunkTcpBody(currentIndex(), values),
                   "==> sendNslookup2Splunk", started);
}

void sendPing2Splunk(const ResultValues& values, const std::string& authorizationToken,
                     const PingStatistics& statistics) {
  const auto started = std::chrono::steady_clock::now();
  sendDataToSplunk(values.httpIntMode, values.endPoint, values.monType, authorizationToken,
                   values.scenarioName, splunkPingBody(currentIndex(), values, statistics),
                   "==> sendPing2Splunk", started);
}

void sendApp2Splunk(const ResultValues& values, const std::string& authorizationToken) {
  const auto started = std::chrono::steady_clock::now();
  sendDataToSplunk(values.httpIntMode, values.endPoint, values.monType, authorizationToken,
                   values.scenarioName, splunkAppBody(currentIndex(), values), "==> sendApp2Splunk",
                   started);
}

void sendDataToSplunk(const std::string& httpIntMode, const std::string& endPoint,
                      const std::string& monType, const std::string& authorizationToken,
                      const std::string& scenarioName, std::string sentData,
                      std::string_view callerLabel, std::chrono::steady_clock::time_point started) {
  ConnectorRequest request = collectorRequest(httpIntMode, endPoint, scenarioName,
                                              authorizationToken, std::move(sentData));
  request.connector = "sendDataToSplunk";
  request.failurePrefix = "sendDataToSplunk - [" + monType + "][" + scenarioName + "]";
  request.successLine = request.failurePrefix + " Data sent successfully";
  request.timingLabels = {"==> sendDataToSplunk"};
  if (!callerLabel.empty()) request.timingLabels.push_back(callerLabel);
  request.started = started;
  sendConnectorRequest(std::move(request));
}

}  // namespace solbrane
