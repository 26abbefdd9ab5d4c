/*
 * Sends results to InfluxDB as line records, by one of two routes chosen by the configured
 * version, and creates the 1.x database. The 1.x output fills a ConnectorRequest and leaves the
 * reporting to sendConnectorRequest. The 2.x output builds a client for each result, buffers the
 * lines in a WriteApi and flushes them as one delivery with its own completion. That client is
 * gone when send returns, so the completion works on copies and the delivery shares ownership of
 * the connections. Records that are not flushed are never sent.
 */
#include "connectors/influx.h"

#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "connectors/connector_send.h"
#include "connectors/influx_lines.h"
#include "logging/logger.h"
#include "logging/time_track.h"
#include "outbound/delivery_engine.h"

namespace solbrane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kFormContent = "Content-Type: application/x-www-form-urlencoded";
// Without it the transfer library labels every POST body as a form.
constexpr std::string_view kNoContentType = "Content-Type:";

// A write is answered with 204 when there is nothing to return; both the 1.x and the 2.x route
// judge their writes by this table.
constexpr std::array<long, 2> kWriteAccepted{200, 204};
constexpr std::array<long, 1> kCreated{200};

BasicCredentials influxCredentials(const AppliedSettings& settings) {
  // Sent even when both are empty: the server decides what an empty user means.
  return {settings.values.influxDBUser, settings.values.influxDBPwd};
}

// The version is compared exactly, so at most one of the two outputs is on for given settings; a
// value such as "1.8" turns on neither.
bool versionOn(const AppliedSettings& settings, std::string_view version) {
  return isOn(settings.values.influxDBEnabled) && settings.values.influxDBVersion == version;
}

class InfluxDB1Output final : public ResultOutput {
 public:
  bool enabled(const AppliedSettings& settings) const override {
    return versionOn(settings, "1.x");
  }

  void send(Shape shape, const OutputNames& names, const ResultView& view,
            const SendContext& context) const override {
    // Taken before the lines are built, so the logged duration covers building the body as well as
    // the transfer.
    const auto started = Clock::now();
    const AppliedSettings& s = context.settings;
    ConnectorRequest request;
    // The index name is escaped because it goes into the query string, where a raw "&" would end
    // the db parameter early.
    request.request = OutboundRequest{
        .method = "POST",
        .url = s.influxDBhttpMode + s.influxDBEndPoint +
               "/write?db=" + influxQueryEscape(s.values.influxDBIndex),
        // Scenario writes have always been labelled as a form.
        .headers = {std::string(shape == Shape::kScenario ? kFormContent : kNoContentType)},
        .body = influxBody(influxLines(shape, view)),
        .basicAuth = influxCredentials(s),
    };
    request.acceptedStatuses = kWriteAccepted;
    request.output = outputName(Output::kInfluxDB1);
    // The body consists of line records, so writes waiting for the same peer can be joined.
    request.join = BatchJoin::kLines;
    request.endPoint = s.influxDBEndPoint;
    request.started = started;
    nameAfter(request, names, view);
    sendConnectorRequest(context.deliveries, std::move(request));
  }
};

// Steps of one client's life; the timing is logged once the flush has an outcome.
class InfluxDB2Output final : public ResultOutput {
 public:
  bool enabled(const AppliedSettings& settings) const override {
    return versionOn(settings, "2.x");
  }

  void send(Shape shape, const OutputNames& names, const ResultView& view,
            const SendContext& context) const override {
    const auto started = Clock::now();
    const AppliedSettings& s = context.settings;
    InfluxV2Client client(s.influxDBhttpMode + s.influxDBEndPoint, s.values.influxDBToken,
                          context.deliveries);
    InfluxV2Client::WriteApi& writer =
        client.writeApi(s.values.influxDBOrg, s.values.influxDBBucket);
    // writeRecord already ends a line with a line feed, so the separate "\n" record adds a blank
    // line: "m v=1" is buffered as "m v=1\n\n".
    for (const std::string& line : influxLines(shape, view)) {
      writer.writeRecord(line);
      writer.writeRecord("\n");
    }
    // The labels and the start time are captured by value, since the callback can run after this
    // call has returned.
    writer.flush([labels = names.labels, started] {
      for (const std::string_view label : labels) {
        if (!label.empty()) timeTrack(started, label);
      }
    });
  }
};

}  // namespace

const ResultOutput& influxDB1Output() {
  static const InfluxDB1Output output;
  return output;
}

const ResultOutput& influxDB2Output() {
  static const InfluxDB2Output output;
  return output;
}

// Hands the creation request to the delivery engine and logs its result from the completion. The
// caller gets no result back, so a failure shows in the log alone.
void createDatabaseInfluxDB(const AppliedSettings& settings, DeliveryEngine& deliveries) {
  const auto started = Clock::now();
  // A reference here, but the completion's capture copies the string, so the settings may be gone
  // by the time the answer arrives.
  const std::string& endPoint = settings.influxDBEndPoint;
  Delivery delivery{
      .connector = "createDatabaseInfluxDB",
      .resultName = settings.values.influxDBIndex,
      .request =
          OutboundRequest{
              .method = "POST",
              .url = settings.influxDBhttpMode + endPoint + "/query",
              .headers = {std::string(kFormContent)},
              .body = influxCreateDatabaseBody(settings.values.influxDBIndex),
              .basicAuth = influxCredentials(settings),
          },
      .done =
          [endPoint, started](const OutboundOutcome& outcome) {
            const SendReport report = reportOf(outcome, kCreated);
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
      .client = nullptr,
      .output = {},  // a set-up, counted under its own name, not with the results
      .join = BatchJoin::kAlone,
      .acceptedStatuses = kCreated,
  };
  // A dropped delivery has its own error line; the timing still closes the call.
  if (!deliveries.deliver(std::move(delivery))) timeTrack(started, "==> createDatabaseInfluxDB");
}

// Each client makes its own OutboundClient instead of using the shared one. It is a shared_ptr so
// that a delivery under way can outlive this object.
InfluxV2Client::InfluxV2Client(std::string serverUrl, std::string token, DeliveryEngine& deliveries)
    : serverUrl_(std::move(serverUrl)),
      token_(std::move(token)),
      deliveries_(deliveries),
      connections_(std::make_shared<OutboundClient>()) {}

// Each call adds a new writer with its own buffer. Writers are held by pointer, so a returned
// reference stays valid when more are added, until the client is destroyed.
InfluxV2Client::WriteApi& InfluxV2Client::writeApi(std::string_view org, std::string_view bucket) {
  std::string url = serverUrl_ + "/api/v2/write?org=" + influxQueryEscape(org) +
                    "&bucket=" + influxQueryEscape(bucket) + "&precision=ns";
  writeApis_.push_back(std::unique_ptr<WriteApi>(new WriteApi(*this, std::move(url))));
  return *writeApis_.back();
}

OutboundOutcome InfluxV2Client::findOrganization(std::string_view org) {
  OutboundRequest request{
      .method = "GET",
      .url = serverUrl_ + "/api/v2/orgs?org=" + influxQueryEscape(org),
      .headers = {"Authorization: Token " + token_, "Accept: application/json"},
      .body = {},
      .basicAuth = std::nullopt,
  };
  // Tested before the call because a null client in a delivery stands for the shared one; a closed
  // client must fail instead of going out over that.
  if (connections_ == nullptr) return Error{"GET " + request.url + ": the client is closed"};
  return deliveries_.call(std::move(request), connections_);
}

// Drops this client's hold on the connections and discards unflushed records. Deliveries already
// handed over keep their own reference and can still finish.
void InfluxV2Client::close() {
  connections_ = nullptr;
  for (const auto& api : writeApis_) api->buffer_.clear();
}

// Closes a record with a line feed unless it has one, so that records never run together: "a"
// becomes "a\n", "a\n" stays as it is, and an empty record adds a bare line feed.
void InfluxV2Client::WriteApi::writeRecord(std::string_view record) {
  buffer_ += record;
  if (record.empty() || record.back() != '\n') buffer_ += '\n';
}

// Sends what has been buffered as one body. `sent` means that the flush is over, not that it
// succeeded: it also runs after a refused write or when there was nothing to send.
void InfluxV2Client::WriteApi::flush(const std::function<void()>& sent) {
  // With nothing to send or a closed client, `sent` runs at once, inside this call, so a caller's
  // timing is still logged.
  if (buffer_.empty() || client_.connections_ == nullptr) {
    if (sent) sent();
    return;
  }
  // The exchange empties the buffer as the body is taken, so a second flush does not repeat these
  // records; a failed write does not put them back. The completion copies the URL because this
  // writer may be destroyed before the answer comes.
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
      .output = std::string(outputName(Output::kInfluxDB2)),
      .join = BatchJoin::kLines,
      .acceptedStatuses = kWriteAccepted,
  };
  // `sent` was copied into the completion, so it can still be called here when the delivery is not
  // taken on.
  if (!client_.deliveries_.deliver(std::move(delivery)) && sent) sent();
}

}  // namespace solbrane
