// InfluxDB connector: 1.x over the shared client, 2.x over a client of its own.
//
// Every operation builds its lines (connectors/influx_lines.h), hands one request to the delivery
// loop and returns at once; the outcome lines and the timing lines follow when it is known.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/result_values.h"
#include "outbound/client.h"

namespace solbrane {

// 1.x: POST <httpIntMode><endPoint>/write?db=<influxDBIndex> with basic authentication from the
// applied `influxDBUser` and `influxDBPwd`; 200 and 204 are success.
void send2InfluxDB(const ResultValues& result, const ScenarioValues& scenario);
void sendObj2InfluxDB(const ResultValues& result, const HttpPhases& phases);
void sendTcp2InfluxDB(const ResultValues& result);  // TCP and database results
void sendNslookup2InfluxDB(const ResultValues& result);
void sendPing2InfluxDB(const ResultValues& result, const PingStatistics& ping);
// Reads only the connection values, `monType`, `scenarioName`, `scenarioStatus` and
// `timestampEpoch`.
void sendApp2InfluxDB(const ResultValues& result);
// Sends a finished body for the TCP, DNS look-up, ping and application operations and logs
// "sendDataToInfluxDB - [monType][name] …" and its timing line. `callerLabel`, when given, is the
// calling operation's timing label (a literal): it is logged after this one, measured from
// `started`, so that both lines follow the outcome.
void sendDataToInfluxDB(
    const std::string& httpIntMode, const std::string& endPoint, const std::string& monType,
    const std::string& scenarioName, std::string sentData, std::string_view callerLabel = {},
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now());

// 2.x: the same lines to the applied `influxDBOrg` and `influxDBBucket` of the server named by
// the applied `influxDBhttpMode` and `influxDBEndPoint` (the result's connection values are not
// used), with the token `influxDBToken`. No success or failure line of their own.
void send2InfluxDBv2(const ResultValues& result, const ScenarioValues& scenario);
void sendObj2InfluxDBv2(const ResultValues& result, const HttpPhases& phases);
void sendTcp2InfluxDBv2(const ResultValues& result);
void sendNslookup2InfluxDBv2(const ResultValues& result);
void sendPing2InfluxDBv2(const ResultValues& result, const PingStatistics& ping);
void sendApp2InfluxDBv2(const ResultValues& result);

// Creates the 1.x database named by the applied `influxDBIndex`, in the background. The version
// is not consulted: the database is asked for whatever the server generation.
void createDatabaseInfluxDB(const std::string& httpIntMode, const std::string& endPoint,
                            const std::string& influxDBVersion);

// A small client of the InfluxDB 2.x write API. Each one sends through an outbound client of its
// own (the platform's default verification, no retries, its own cookies and TLS sessions) and
// holds nothing once closed and its flush has ended, so a client per call leaves no state behind.
class InfluxV2Client {
 public:
  class WriteApi {
   public:
    // One line-protocol record; a line feed ends it unless it already ends with one.
    void writeRecord(std::string_view record);
    // Sends everything buffered as one request, without waiting for it; `sent` runs once the
    // outcome is known (at once when nothing was buffered). A failed write is logged here.
    void flush(const std::function<void()>& sent = nullptr);

   private:
    friend class InfluxV2Client;
    WriteApi(InfluxV2Client& client, std::string url) : client_(client), url_(std::move(url)) {}

    InfluxV2Client& client_;
    std::string url_;
    std::string buffer_;
  };

  // `serverUrl` is scheme, host and port ("http://host:8086").
  InfluxV2Client(std::string serverUrl, std::string token);
  ~InfluxV2Client() { close(); }
  InfluxV2Client(const InfluxV2Client&) = delete;
  InfluxV2Client& operator=(const InfluxV2Client&) = delete;

  // The non-blocking write interface for one organisation and bucket, in nanosecond precision.
  // It lives as long as the client.
  WriteApi& writeApi(std::string_view org, std::string_view bucket);

  // Lets go of the connections; a flush under way still finishes on them. Records written but
  // not flushed are dropped.
  void close();

 private:
  std::string serverUrl_;
  std::string token_;
  std::shared_ptr<OutboundClient> connections_;  // null once closed
  std::vector<std::unique_ptr<WriteApi>> writeApis_;
};

}  // namespace solbrane
