// InfluxDB outputs: 1.x over the shared client, 2.x over a client of its own.
//
// Each builds the result's lines (connectors/influx_lines.h), hands one request to the delivery
// loop and returns at once; the outcome lines and the timing lines follow when it is known.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/result_output.h"
#include "outbound/client.h"
#include "outbound/request.h"

namespace solbrane {

// 1.x: POST <influxDBhttpMode><influxDBEndPoint>/write?db=<influxDBIndex> with basic
// authentication from `influxDBUser` and `influxDBPwd`; 200 and 204 are success. Enabled by
// `influxDBEnabled` "true" with `influxDBVersion` "1.x".
const ResultOutput& influxDB1Output();

// 2.x: the same lines to `influxDBOrg` and `influxDBBucket` of the same server with the token
// `influxDBToken`, through a client of its own per result; no success or failure line of their
// own. Enabled by `influxDBEnabled` "true" with `influxDBVersion` "2.x".
const ResultOutput& influxDB2Output();

// Creates the 1.x database named by `influxDBIndex` of `settings`, in the background. The
// version is not consulted: the database is asked for whatever the server generation.
void createDatabaseInfluxDB(const AppliedSettings& settings, DeliveryEngine& deliveries);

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

  // `serverUrl` is scheme, host and port ("http://host:8086"); the writes go through
  // `deliveries`.
  InfluxV2Client(std::string serverUrl, std::string token, DeliveryEngine& deliveries);
  ~InfluxV2Client() { close(); }
  InfluxV2Client(const InfluxV2Client&) = delete;
  InfluxV2Client& operator=(const InfluxV2Client&) = delete;

  // The non-blocking write interface for one organisation and bucket, in nanosecond precision.
  // It lives as long as the client.
  WriteApi& writeApi(std::string_view org, std::string_view bucket);

  // Asks the server for the organisation named `org` (GET /api/v2/orgs?org=<org>) and waits for
  // the answer, whatever it is; an error once closed.
  OutboundOutcome findOrganization(std::string_view org);

  // Lets go of the connections; a flush under way still finishes on them. Records written but
  // not flushed are dropped.
  void close();

 private:
  std::string serverUrl_;
  std::string token_;
  DeliveryEngine& deliveries_;
  std::shared_ptr<OutboundClient> connections_;  // null once closed
  std::vector<std::unique_ptr<WriteApi>> writeApis_;
};

}  // namespace solbrane
