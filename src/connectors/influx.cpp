#include "connectors/influx.h"

#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "connectors/connector_send.h"
#include "connectors/influx_lines.h"
#include "logging/logger.h"
#include "logging/time_track.h"
#include "outbound/delivery_engine.h"
#include "settings/applied.h"

namespace solbrane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kFormContent = "Content-Type: application/x-www-form-urlencoded";
// Without it the transfer library labels every POST body as a form.
constexpr std::string_view kNoContentType = "Content-Type:";

const std::vector<long> kWriteAccepted = {200, 204};

BasicCredentials influxCredentials(const AppliedSettings& settings) {
  // Sent even when both are empty: the server decides what an empty user means.
  return {settings.values.influxDBUser, settings.values.influxDBPwd};
}

// The 1.x write of `body` as one connector request; the caller names it and its log lines.
ConnectorRequest writeRequest(const std::string& httpIntMode, const std::string& endPoint,
                              std::string body, bool formContent) {
  const auto settings = appliedSettings();
  ConnectorRequest request;
  request.request = OutboundRequest{
      .method = "POST",
      .url =
          httpIntMode + endPoint + "/write?db=" + influxQueryEscape(settings->values.influxDBIndex),
      .headers = {std::string(formContent ? kFormContent : kNoContentType)},
      .body = std::move(body),
      .basicAuth = influxCredentials(*settings),
  };
  request.acceptedStatuses = kWriteAccepted;
  request.endPoint = endPoint;
  return request;
}

// "<operation> - [monType][name]": the prefix of the URL/API and common senders' lines.
std::string kindPrefix(std::string_view operation, const std::string& monType,
                       const std::string& scenarioName) {
  return fmt::format("{} - [{}][{}]", operation, monType, scenarioName);
}

// The 2.x path shared by every kind: steps of one client's life, the timing logged once the
// flush has an outcome.
void writeV2(const std::vector<std::string>& lines, std::string_view label,
             Clock::time_point started) {
  const auto settings = appliedSettings();
  InfluxV2Client client(settings->influxDBhttpMode + settings->influxDBEndPoint,
                        settings->values.influxDBToken);
  InfluxV2Client::WriteApi& writer =
      client.writeApi(settings->values.influxDBOrg, settings->values.influxDBBucket);
  for (const std::string& line : lines) {
    writer.writeRecord(line);
    writer.writeRecord("\n");
  }
  writer.flush([label, started] { timeTrack(started, label); });
}

}  // namespace

void send2InfluxDB(const ResultValues& result, const ScenarioValues& scenario) {
  const auto started = Clock::now();
  ConnectorRequest request = writeRequest(result.httpIntMode, result.endPoint,
                                          influxBody(influxScenarioLines(result, scenario)), true);
  const std::string prefix = fmt::format("send2InfluxDB - [{}]", result.scenarioName);
  request.connector = "send2InfluxDB";
  request.resultName = result.scenarioName;
  request.successLine = prefix + " Data sent successfully";
  request.failurePrefix = prefix;
  request.timingLabels = {"==> send2InfluxDB"};
  request.started = started;
  sendConnectorRequest(std::move(request));
}

void sendObj2InfluxDB(const ResultValues& result, const HttpPhases& phases) {
  const auto started = Clock::now();
  ConnectorRequest request = writeRequest(result.httpIntMode, result.endPoint,
                                          influxBody(influxObjLines(result, phases)), false);
  const std::string prefix = kindPrefix("sendObj2InfluxDB", result.monType, result.scenarioName);
  request.connector = "sendObj2InfluxDB";
  request.resultName = result.scenarioName;
  request.successLine = prefix + " Data sent successfully";
  request.failurePrefix = prefix;
  request.timingLabels = {"==> sendObj2InfluxDB"};
  request.started = started;
  sendConnectorRequest(std::move(request));
}

void sendTcp2InfluxDB(const ResultValues& result) {
  const auto started = Clock::now();
  sendDataToInfluxDB(result.httpIntMode, result.endPoint, result.monType, result.scenarioName,
                     influxBody(influxTcpLines(result)), "==> sendTcp2InfluxDB", started);
}

void sendNslookup2InfluxDB(const ResultValues& result) {
  const auto started = Clock::now();
  sendDataToInfluxDB(result.httpIntMode, result.endPoint, result.monType, result.scenarioName,
                     influxBody(influxTcpLines(result)), "==> sendNslookup2InfluxDB", started);
}

void sendPing2InfluxDB(const ResultValues& result, const PingStatistics& ping) {
  const auto started = Clock::now();
  sendDataToInfluxDB(result.httpIntMode, result.endPoint, result.monType, result.scenarioName,
                     influxBody(influxPingLines(result, ping)), "==> sendPing2InfluxDB", started);
}

void sendApp2InfluxDB(const ResultValues& result) {
  const auto started = Clock::now();
  sendDataToInfluxDB(result.httpIntMode, result.endPoint, result.monType, result.scenarioName,
                     influxBody(influxAppLines(result)), "==> sendApp2InfluxDB", started);
}

void sendDataToInfluxDB(const std::string& httpIntMode, const std::string& endPoint,
                        const std::string& monType, const std::string& scenarioName,
                        std::string sentData, std::string_view callerLabel,
                        Clock::time_point started) {
  ConnectorRequest request = writeRequest(httpIntMode, endPoint, std::move(sentData), false);
  const std::string prefix = kindPrefix("sendDataToInfluxDB", monType, scenarioName);
  request.connector = "sendDataToInfluxDB";
  request.resultName = scenarioName;
  request.successLine = prefix + " Data sent successfully";
  request.failurePrefix = prefix;
  request.timingLabels = {"==> sendDataToInfluxDB"};
  if (!callerLabel.empty()) request.timingLabels.push_back(callerLabel);
  request.started = started;
  sendConnectorRequest(std::move(request));
}

void send2InfluxDBv2(const ResultValues& result, const ScenarioValues& scenario) {
  const auto started = Clock::now();
  writeV2(influxScenarioLines(result, scenario), "==> send2InfluxDB", started);
}

void sendObj2InfluxDBv2(const ResultValues& result, const HttpPhases& phases) {
  const auto started = Clock::now();
  writeV2(influxObjLines(result, phases), "==> sendObj2InfluxDBv2", started);
}

void sendTcp2InfluxDBv2(const ResultValues& result) {
  const auto started = Clock::now();
  writeV2(influxTcpLines(result), "==> sendTcp2InfluxDBv2", started);
}

void sendNslookup2InfluxDBv2(const ResultValues& result) {
  const auto started = Clock::now();
  writeV2(influxTcpLines(result), "==> sendNslookup2InfluxDBv2", started);
}

void sendPing2InfluxDBv2(const ResultValues& result, const PingStatistics& ping) {
  const auto started = Clock::now();
  writeV2(influxPingLines(result, ping), "==> sendPing2InfluxDBv2", started);
}

void sendApp2InfluxDBv2(const ResultValues& result) {
  const auto started = Clock::now();
  writeV2(influxAppLines(result), "==> sendApp2InfluxDBv2", started);
}

void createDatabaseInfluxDB(const std::string& httpIntMode, const std::string& endPoint,
                            const std::string& /*influxDBVersion*/) {
  const auto started = Clock::now();
  const auto settings = appliedSettings();
  Delivery delivery{
      .connector = "createDatabaseInfluxDB",
      .resultName = settings->values.influxDBIndex,
      .request =
          OutboundRequest{
              .method = "POST",
              .url = httpIntMode + endPoint + "/query",
              .headers = {std::string(kFormContent)},
              .body = influxCreateDatabaseBody(settings->values.influxDBIndex),
              .basicAuth = influxCredentials(*settings),
          },
      .done =
          [endPoint, started](const OutboundOutcome& outcome) {
            const SendReport report = reportOf(outcome, {200});
            if (report.accepted) {
              logger().debug(
                  "createDatabaseInfluxDB - Successfully created the InfluxDB kestrova DB ({})",
                  endPoint);
            } else {
              logger().error(
                  "createDatabaseInfluxDB - Failed to create the InfluxDB kestrova DB ({}) with "
                  "err {} - status {}",
                  endPoint, report.error, report.status);
            }
            timeTrack(started, "==> createDatabaseInfluxDB");
          },
  };
  // A dropped delivery has its own error line; the timing still closes the call.
  if (!deliveries().deliver(std::move(delivery))) timeTrack(started, "==> createDatabaseInfluxDB");
}

InfluxV2Client::InfluxV2Client(std::string serverUrl, std::string token)
    : serverUrl_(std::move(serverUrl)),
      token_(std::move(token)),
      connections_(std::make_shared<OutboundClient>()) {}

InfluxV2Client::WriteApi& InfluxV2Client::writeApi(std::string_view org, std::string_view bucket) {
  std::string url = serverUrl_ + "/api/v2/write?org=" + influxQueryEscape(org) +
                    "&bucket=" + influxQueryEscape(bucket) + "&precision=ns";
  writeApis_.push_back(std::unique_ptr<WriteApi>(new WriteApi(*this, std::move(url))));
  return *writeApis_.back();
}

void InfluxV2Client::close() {
  connections_ = nullptr;
  for (const auto& api : writeApis_) api->buffer_.clear();
}

void InfluxV2Client::WriteApi::writeRecord(std::string_view record) {
  buffer_ += record;
  if (record.empty() || record.back() != '\n') buffer_ += '\n';
}

void InfluxV2Client::WriteApi::flush(const std::function<void()>& sent) {
  if (buffer_.empty() || client_.connections_ == nullptr) {
    if (sent) sent();
    return;
  }
  Delivery delivery{
      .connector = "influxDBv2",
      .resultName = url_,
      .request =
          OutboundRequest{
              .method = "POST",
              .url = url_,
              .headers = {"Authorization: Token " + client_.token_,
                          "Content-Type: text/plain; charset=utf-8"},
              .body = std::exchange(buffer_, {}),
              .basicAuth = std::nullopt,
          },
      .done =
          [url = url_, sent](const OutboundOutcome& outcome) {
            const SendReport report = reportOf(outcome, kWriteAccepted);
            if (!report.accepted) {
              logger().error("influxDBv2 - write to {} failed with err {} - status {} / {}", url,
                             report.error, report.status, report.body);
            }
            if (sent) sent();
          },
      // Held by the transfer until it ends, then released with it.
      .client = client_.connections_,
  };
  if (!deliveries().deliver(std::move(delivery)) && sent) sent();
}

}  // namespace solbrane
