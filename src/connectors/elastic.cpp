#include "connectors/elastic.h"

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "connectors/connector_send.h"
#include "connectors/template_text.h"
#include "core/json_text.h"
#include "core/number_text.h"
#include "outbound/request.h"
#include "settings/applied.h"

namespace solbrane {
namespace {

using Clock = std::chrono::steady_clock;

void appendText(std::string& out, std::string_view text) { appendJsonEscaped(out, text); }

// The identities: kind, name[, transaction], time stamp, joined by underscores.
void appendActionStart(std::string& out, const ResultValues& values) {
  out += R"({ "index" : {"_id" : ")";
  appendText(out, values.monType);
  out += '_';
  appendText(out, values.scenarioName);
  out += '_';
}

void appendActionEnd(std::string& out) { out += "\" } }\n"; }

void appendMainAction(std::string& out, const ResultValues& values) {
  appendActionStart(out, values);
  out += std::to_string(values.timestampEpoch);
  appendActionEnd(out);
}

void appendTransactionAction(std::string& out, const ResultValues& values,
                             std::string_view transaction) {
  appendActionStart(out, values);
  appendText(out, transaction);
  out += '_';
  out += std::to_string(values.timestampEpoch);
  appendActionEnd(out);
}

// A transaction's identity ends with the time stamp; a page-timing identity ends with the
// metric's name after it, so the two can never be the same whatever the transaction names are.
void appendPageTimingAction(std::string& out, const ResultValues& values,
                            std::string_view transaction, std::string_view metric) {
  appendActionStart(out, values);
  appendText(out, transaction);
  out += '_';
  out += std::to_string(values.timestampEpoch);
  out += '_';
  out += metric;
  appendActionEnd(out);
}

// The members every document starts with, "name" to "status", and "location" when asked for.
void appendHead(std::string& out, const ResultValues& values, bool withLocation) {
  out += R"("name":")";
  appendText(out, values.scenarioName);
  out += '"';
  appendTextMember(out, "monType", values.monType);
  out += R"(,"timestampCreated":)";
  out += std::to_string(values.timestampEpoch);
  appendTextMember(out, "timeCreated", values.last);
  appendTextMember(out, "timeSent", values.timeSent);
  appendTextMember(out, "status", values.scenarioStatus);
  if (withLocation) appendTextMember(out, "location", values.scenarioLocation);
}

void appendSummary(std::string& out, const ResultValues& values) {
  appendMainAction(out, values);
  out += '{';
  appendHead(out, values, true);
  out += R"(,"responseTime":)";
  out += fixedReal(values.value, 6);
  appendTextMember(out, "msg", values.msg);
  out += "}\n";
}

// The transaction documents open with "{ " (a space after the brace).
void appendTransaction(std::string& out, const ResultValues& values, std::string_view name,
                       double responseTime) {
  appendTransactionAction(out, values, name);
  out += "{ ";
  appendHead(out, values, true);
  appendTextMember(out, "transactionName", name);
  out += R"(,"responseTime":)";
  out += shortestReal(responseTime);
  out += "}\n";
}

// Page timings are indexed like the other connectors send them: one document per entry, shaped
// as a transaction document with the number under "responseTime" + the metric's name. An entry
// whose text is not a JSON number is left out, since it would make the document invalid.
void appendPageTimings(std::string& out, const ResultValues& values, std::string_view metric,
                       const std::vector<std::pair<std::string, std::string>>& entries) {
  for (const auto& [name, number] : entries) {
    if (!isJsonNumber(number)) continue;
    appendPageTimingAction(out, values, name, metric);
    out += "{ ";
    appendHead(out, values, true);
    appendTextMember(out, "transactionName", name);
    out += R"(,"responseTime)";
    out += metric;
    out += "\":";
    out += number;
    out += "}\n";
  }
}

// The two-decimal response time and the message that close the detail documents.
void appendDetailTail(std::string& out, const ResultValues& values) {
  appendTextMember(out, "ResponseTime", fixedReal(values.value, 2));
  appendTextMember(out, "msg", values.msg);
  out += "}\n";
}

// The request every operation makes; the credentials are the applied ones at this moment, sent
// even when empty.
ConnectorRequest elasticRequest(std::string method, const std::string& httpIntMode,
                                const std::string& endPoint, std::string_view path,
                                std::string body) {
  BasicCredentials credentials;
  if (const auto applied = appliedSettings()) {
    credentials = {applied->values.elasticUser, applied->values.elasticPwd};
  }
  ConnectorRequest request;
  request.request = OutboundRequest{
      .method = std::move(method),
      .url = httpIntMode + endPoint + std::string(path),
      .headers = {"Content-Type: application/json"},
      .body = std::move(body),
      .basicAuth = std::move(credentials),
  };
  request.endPoint = endPoint;
  return request;
}

struct BulkTarget {
  const std::string& httpIntMode;
  const std::string& endPoint;
  const std::string& scenarioName;
};

// The bulk request with the log texts of `connector`: "<connector> - <tag> Data sent
// successfully" or the failure line with the prefix "<connector> - <tag>".
void sendBulk(const BulkTarget& target, std::string body, std::string_view connector,
              std::string_view tag, std::vector<std::string_view> timingLabels,
              Clock::time_point started) {
  ConnectorRequest request = elasticRequest("POST", target.httpIntMode, target.endPoint,
                                            "/kestrova/_doc/_bulk", std::move(body));
  request.connector = std::string(connector);
  request.resultName = target.scenarioName;
  request.acceptedStatuses = {200, 201};  // item errors inside a 200 answer do not count
  request.failurePrefix = std::string(connector) + " - " + std::string(tag);
  request.successLine = request.failurePrefix + " Data sent successfully";
  request.timingLabels = std::move(timingLabels);
  request.started = started;
  sendConnectorRequest(std::move(request));
}

BulkTarget targetOf(const ResultValues& values) {
  return {values.httpIntMode, values.endPoint, values.scenarioName};
}

std::string kindAndName(std::string_view monType, std::string_view scenarioName) {
  return "[" + std::string(monType) + "][" + std::string(scenarioName) + "]";
}

// The operations that go through sendDataToElastic log its timing line, then their own.
void sendThroughData(const ResultValues& values, std::string body, std::string_view ownLabel,
                     Clock::time_point started) {
  sendBulk(targetOf(values), std::move(body), "sendDataToElastic",
           kindAndName(values.monType, values.scenarioName), {"==> sendDataToElastic", ownLabel},
           started);
}

}  // namespace

std::string elasticScenarioBody(const ResultValues& values, const ScenarioValues& scenario) {
  std::string out;
  appendSummary(out, values);
  for (const auto& [name, responseTime] : scenario.transactions) {
    appendTransaction(out, values, name, responseTime);
  }
  appendPageTimings(out, values, "FCP", scenario.metricFCP);
  appendPageTimings(out, values, "PLT", scenario.metricPLT);
  appendPageTimings(out, values, "DI", scenario.metricDI);
  appendPageTimings(out, values, "NL", scenario.metricNL);
  return out;
}

std::string elasticHttpBody(const ResultValues& values, const HttpPhases& phases) {
  std::string out;
  appendSummary(out, values);
  appendMainAction(out, values);
  out += '{';
  appendHead(out, values, true);
  appendPhaseMembers(out, phases);
  appendTextMember(out, "msg", values.msg);
  out += "}\n";
  return out;
}

std::string elasticResponseTimeBody(const ResultValues& values) {
  std::string out;
  appendSummary(out, values);
  appendMainAction(out, values);
  out += '{';
  appendHead(out, values, true);
  appendDetailTail(out, values);
  return out;
}

std::string elasticPingBody(const ResultValues& values, const PingStatistics& statistics) {
  std::string out;
  appendSummary(out, values);
  appendMainAction(out, values);
  out += '{';
  appendHead(out, values, true);
  appendPingMembers(out, statistics);
  appendDetailTail(out, values);
  return out;
}

std::string elasticAppBody(const ResultValues& values) {
  std::string out;
  appendMainAction(out, values);
  out += '{';
  appendHead(out, values, false);
  appendTextMember(out, "msg", values.msg);
  out += "}\n";
  return out;
}

void send2Elastic(const ResultValues& values, const ScenarioValues& scenario) {
  const auto started = Clock::now();
  sendBulk(targetOf(values), elasticScenarioBody(values, scenario), "send2Elastic",
           "[" + values.scenarioName + "]", {"==> send2Elastic"}, started);
}

void sendObj2Elastic(const ResultValues& values, const HttpPhases& phases) {
  const auto started = Clock::now();
  sendBulk(targetOf(values), elasticHttpBody(values, phases), "sendObj2Elastic",
           kindAndName(values.monType, values.scenarioName), {"==> sendObj2Elastic"}, started);
}

void sendTcp2Elastic(const ResultValues& values) {
  const auto started = Clock::now();
  sendThroughData(values, elasticResponseTimeBody(values), "==> sendTcp2Elastic", started);
}

void sendNslookup2Elastic(const ResultValues& values) {
  const auto started = Clock::now();
  sendThroughData(values, elasticResponseTimeBody(values), "==> sendNslookup2Elastic", started);
}

void sendPing2Elastic(const ResultValues& values, const PingStatistics& statistics) {
  const auto started = Clock::now();
  sendThroughData(values, elasticPingBody(values, statistics), "==> sendPing2Elastic", started);
}

void sendApp2Elastic(const ResultValues& values) {
  const auto started = Clock::now();
  sendThroughData(values, elasticAppBody(values), "==> sendApp2Elastic", started);
}

void sendDataToElastic(const std::string& httpIntMode, const std::string& endPoint,
                       const std::string& monType, const std::string& scenarioName,
                       std::string sentData) {
  sendBulk({httpIntMode, endPoint, scenarioName}, std::move(sentData), "sendDataToElastic",
           kindAndName(monType, scenarioName), {"==> sendDataToElastic"}, Clock::now());
}

void createIndexKestrova(const std::string& httpIntMode, const std::string& endPoint) {
  // An index that already exists is refused by Elasticsearch; that is the normal case after the
  // first push, so neither outcome is logged, only the timing.
  ConnectorRequest request =
      elasticRequest("PUT", httpIntMode, endPoint, "/kestrova", std::string(kKestrovaMapping));
  request.connector = "createIndexKestrova";
  request.resultName = "kestrova";
  request.timingLabels = {"==> createIndexKestrova"};
  sendConnectorRequest(std::move(request));
}

}  // namespace solbrane
