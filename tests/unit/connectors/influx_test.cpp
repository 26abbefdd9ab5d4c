/*
 * Runs the InfluxDB 1.x and 2.x deliveries against an HTTP peer on the loopback interface and
 * checks both ends of each one: the request that arrived and the lines that were logged. A test
 * builds settings pointing at the peer, hands a sample result to sendAs with an output and a
 * route, then waits, because sending finishes in the background. The log is read only after a line
 * that marks the end of the operation, so that checks for missing text mean something. Expected
 * bodies come from the line builders themselves, which leaves the line format outside these tests.
 * The last two tests drive the 2.x client directly and create a database.
 */
#include "connectors/influx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture_log.h"
#include "connectors/influx_lines.h"
#include "core/text.h"
#include "outbound/client.h"
#include "outbound/delivery_engine.h"
#include "sample_result.h"
#include "settings/applied.h"
#include "support/loopback_peer.h"
#include "wait_until.h"

namespace solbrane {
namespace {

using testing::LoopbackPeer;
using testing::PeerAnswer;
using testing::PeerRequest;

// The logged messages that hold `text`, in the order they were written.
std::vector<std::string> linesWith(const CaptureLog& log, std::string_view text) {
  std::vector<std::string> found;
  for (const std::string& line : log.lines()) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// A peer that answers every request with the current status and body.
struct InfluxPeer {
  // Tests change this between requests while the handler may read it on another thread, hence the
  // atomic. The default 204 is what a 1.x write takes as success.
  std::atomic<int> status{204};
  std::string body;  // set before any request
  // Declared after status and body because the handler reads both through `this`: members are
  // built in order and destroyed in reverse, so the peer is gone before the values it answers
  // with.
  LoopbackPeer peer{[this](const PeerRequest&) {
    PeerAnswer answer;
    answer.status = status.load();
    answer.body = body;
    return answer;
  }};

  std::string endPoint() const { return "127.0.0.1:" + std::to_string(peer.port()); }
  // Counts from 1 over the life of the peer, so the second request of a test is waitForRequest(2).
  // On a timeout the EXPECT records the failure and an empty request is returned, which keeps the
  // caller from indexing past the end.
  PeerRequest waitForRequest(std::size_t count) const {
    EXPECT_TRUE(waitUntil([&] { return peer.requestCount() >= count; }));
    const auto requests = peer.requests();
    return requests.size() >= count ? requests[count - 1] : PeerRequest{};
  }
};

// Holds the builders that the tests share. The engine lives in the fixture, so each test starts
// with a new one.
class InfluxDelivery : public ::testing::Test {
 protected:
  // Fills in the 1.x credentials and the 2.x token together, so a test also shows that an
  // operation picks the ones for its own version. The names hold characters that a URL must
  // encode: "solbrane db" has to arrive as solbrane+db, "my org" as my+org and "b&b" as b%26b.
  static AppliedSettings settingsFor(const std::string& endPoint, const std::string& user = "",
                                     const std::string& password = "") {
    AppliedSettings settings;
    settings.values.influxDBIndex = "solbrane db";
    settings.values.influxDBUser = user;
    settings.values.influxDBPwd = password;
    settings.values.influxDBToken = "t0k3n==";
    settings.values.influxDBOrg = "my org";
    settings.values.influxDBBucket = "b&b";
    settings.influxDBhttpMode = "http://";
    settings.influxDBEndPoint = endPoint;
    return settings;
  }

  // Builds one result rich enough for all the line builders: transactions, timings, phases and
  // ping values are all present, whatever the monitor type. The type itself shows up again in the
  // log prefixes, such as [tcp][db check].
  static SampleResult result(std::string monType) {
    SampleResult r;
    r.monType = std::move(monType);
    r.record.Name = "db check";
    r.record.Status = "OK";
    r.record.Location = "Site A";
    // A quote and a line break inside the message put text into the body that cannot be copied
    // through carelessly, so comparing whole bodies also covers such values in transit.
    r.record.Msg = "quote \" and\nbreak";
    r.record.TimestampEpoch = 1700000000000;
    r.record.Value = 12.5;
    r.record.Transactions = NumberMap{{"Login", 2}};
    r.record.FCP = TextMap{{"Login", "15"}};
    r.record.PLT = r.record.DI = r.record.NL = TextMap{};
    return withPing(withPhases(std::move(r), {"1", "2", "3", "4", "5"}),
                    {"1", "2", "0.5", "0.1", "0", "0"});
  }

  TestOutbound outbound_;  // no retries: an unreachable server fails at once
};

// One row for each 1.x operation: what to send, and what must then be seen on the wire and in the
// log.
struct OperationCase {
  std::string name;
  std::string path;  // the kind's route
  std::string monType;
  // Builds the expected lines from the same result that is sent, so the row pins which builder the
  // route uses, not what the builder writes.
  std::function<std::vector<std::string>(const ResultView&)> lines;
  bool formContent;    // whether the request is labelled as a form
  std::string prefix;  // of the outcome lines
  // Timing labels in the order they must be logged. The last one belongs to the operation and is
  // the one the test waits for.
  std::vector<std::string> labels;
};

// The first two operations log under their own name and write one timing. The other four go
// through a common sender, so their outcome prefix is sendDataToInfluxDB with the monitor type,
// and they write two timings. The path with ":dbname" is passed as it stands: it is the route's
// pattern, not a filled-in address. The nslookup row uses the same line builder as the pg row.
std::vector<OperationCase> v1Cases() {
  return {
      {"send2InfluxDB",
       "/solbrane/data2solbrane",
       "monitor",
       influxScenarioLines,
       true,
       "send2InfluxDB - [db check]",
       {"==> send2InfluxDB"}},
      {"sendObj2InfluxDB",
       "/solbrane/data2solbraneUrl",
       "url",
       influxObjLines,
       false,
       "sendObj2InfluxDB - [url][db check]",
       {"==> sendObj2InfluxDB"}},
      {"sendTcp2InfluxDB",
       "/solbrane/:dbname/data2solbrane2",
       "pg",
       influxTcpLines,
       false,
       "sendDataToInfluxDB - [pg][db check]",
       {"==> sendDataToInfluxDB", "==> sendTcp2InfluxDB"}},
      {"sendNslookup2InfluxDB",
       "/solbrane/data2solbraneNslookup",
       "nslookup",
       influxTcpLines,
       false,
       "sendDataToInfluxDB - [nslookup][db check]",
       {"==> sendDataToInfluxDB", "==> sendNslookup2InfluxDB"}},
      {"sendPing2InfluxDB",
       "/solbrane/data2solbranePing",
       "ping",
       influxPingLines,
       false,
       "sendDataToInfluxDB - [ping][db check]",
       {"==> sendDataToInfluxDB", "==> sendPing2InfluxDB"}},
      {"sendApp2InfluxDB",
       "/solbrane/data2solbraneApp",
       "app",
       influxAppLines,
       false,
       "sendDataToInfluxDB - [app][db check]",
       {"==> sendDataToInfluxDB", "==> sendApp2InfluxDB"}},
  };
}

TEST_F(InfluxDelivery, EveryVersion1OperationWritesItsLinesAndTakes204AsSuccess) {
  InfluxPeer influx;
  // One peer serves all the rows, so the request to wait for is numbered across the loop: 1 for
  // the first row, 2 for the second.
  std::size_t sent = 0;
  for (const OperationCase& c : v1Cases()) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, since several rows share the label "==> sendDataToInfluxDB" and
    // their timings would otherwise add up.
    const CaptureLog log;
    const SampleResult r = result(c.monType);
    sendAs(Output::kInfluxDB1, c.path, r, settingsFor(influx.endPoint()), outbound_.engine);
    const PeerRequest request = influx.waitForRequest(++sent);

    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/write?db=solbrane+db");
    // Empty credentials still go out, as an empty user and password.
    EXPECT_EQ(request.header("Authorization"), "Basic Og==");
    // A request without the header reads as an empty string, so "" here means that no content type
    // was sent.
    EXPECT_EQ(request.header("Content-Type"),
              c.formContent ? "application/x-www-form-urlencoded" : "");
    EXPECT_EQ(request.body, influxBody(c.lines(r.view())));

    // The request reaches the peer before the sender has seen the answer and logged it. The
    // operation's own timing is the last line written, so once it is there the outcome and the
    // sender's timing can be checked without waiting.
    ASSERT_TRUE(waitUntil([&] { return linesWith(log, c.labels.back() + " took").size() == 1; }));
    EXPECT_TRUE(log.logged("debug", c.prefix + " Data sent successfully"));
    // The sender's timing comes first, then the operation's.
    std::vector<std::string> timings;
    // Collects labels in log order, so comparing with the row checks order and count at once. A pg
    // result must give "==> sendDataToInfluxDB" and then "==> sendTcp2InfluxDB", each exactly
    // once.
    for (const std::string& line : log.lines()) {
      for (const std::string& label : c.labels) {
        if (line.find(label + " took ") != std::string::npos &&
            line.find("level=trace") != std::string::npos) {
          timings.push_back(label);
        }
      }
    }
    EXPECT_EQ(timings, c.labels);
  }
}

TEST_F(InfluxDelivery, CredentialsAreSentAsBasicAuthentication) {
  InfluxPeer influx;
  sendAs(Output::kInfluxDB1, "/solbrane/data2solbraneApp", result("app"),
         settingsFor(influx.endPoint(), "admin", "s3cret"), outbound_.engine);
  // Basic authentication is the Base64 form of user, colon and password, here admin:s3cret.
  EXPECT_EQ(influx.waitForRequest(1).header("Authorization"), "Basic YWRtaW46czNjcmV0");
}

TEST_F(InfluxDelivery, ARefusedWriteLogsTheServersErrorAndAnUnreachableOneStatusZero) {
  InfluxPeer influx;
  influx.status = 400;
  influx.body = "{\"error\":\"unable to parse 'x': missing fields\"}\n";
  const CaptureLog log;
  const AppliedSettings settings = settingsFor(influx.endPoint());
  sendAs(Output::kInfluxDB1, "/solbrane/data2solbrane", result("monitor"), settings,
         outbound_.engine);
  sendAs(Output::kInfluxDB1, "/solbrane/data2solbraneTcp", result("tcp"), settings,
         outbound_.engine);
  // An answer with status 400 is no transport error, so err stays <nil> and the refusal shows in
  // the status and the response. The peer's body ends in a line break, which the expected text
  // leaves out.
  const std::string answer =
      "with err <nil> - status 400 / response {\"error\":\"unable to parse 'x': missing fields\"}";
  // The two sends may finish in either order, so both messages are awaited in one condition. The
  // check for a missing success line below relies on both outcomes being logged by then.
  EXPECT_TRUE(waitUntil([&] {
    return log.logged("error", "send2InfluxDB - [db check] Failed to send data to the endPoint " +
                                   influx.endPoint() + " " + answer) &&
           log.logged("error",
                      "sendDataToInfluxDB - [tcp][db check] Failed to send data to the endPoint " +
                          influx.endPoint() + " " + answer);
  }));
  EXPECT_FALSE(log.contains("Data sent successfully"));

  const std::string closed = "127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
  sendAs(Output::kInfluxDB1, "/solbrane/data2solbraneUrl", result("url"), settingsFor(closed),
         outbound_.engine);
  // The expected text stops after the URL because the reason that follows comes from the system
  // and differs between platforms.
  const std::string start =
      "sendObj2InfluxDB - [url][db check] Failed to send data to the endPoint " + closed +
      " with err POST http://" + closed + "/write?db=solbrane+db: ";
  ASSERT_TRUE(waitUntil([&] { return log.logged("error", start); }));
  const std::vector<std::string> failure = linesWith(log, "sendObj2InfluxDB - [url]");
  ASSERT_EQ(failure.size(), 1U);
  // With no answer there is no status and no body: 0 stands for the status, and the closing quote
  // follows "response " directly.
  EXPECT_NE(failure[0].find(" - status 0 / response \""), std::string::npos) << failure[0];
}

TEST_F(InfluxDelivery, Version2WritesEveryLineThenAnEmptyRecordWithTheToken) {
  InfluxPeer influx;
  // A user and a password are set on purpose: the request must carry the token all the same.
  const AppliedSettings settings = settingsFor(influx.endPoint(), "admin", "s3cret");
  const CaptureLog log;

  const SampleResult tcp = result("tcp");
  sendAs(Output::kInfluxDB2, "/solbrane/data2solbraneTcp", tcp, settings, outbound_.engine);
  const PeerRequest request = influx.waitForRequest(1);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/v2/write?org=my+org&bucket=b%26b&precision=ns");
  EXPECT_EQ(request.header("Authorization"), "Token t0k3n==");
  const std::vector<std::string> lines = influxTcpLines(tcp.view());
  ASSERT_EQ(lines.size(), 2U);
  // Each line is followed by its own line break and then by the empty record, which is a single
  // line break. Two lines therefore give line, break, break, line, break, break.
  EXPECT_EQ(request.body, lines[0] + "\n\n" + lines[1] + "\n\n");
  EXPECT_TRUE(waitUntil([&] { return log.logged("trace", "==> sendTcp2InfluxDBv2 took"); }));

  // The scenario operation shares its timing label with the 1.x one.
  std::string scenarioBody;
  for (const std::string& line : influxScenarioLines(result("monitor").view())) {
    scenarioBody += line + "\n\n";
  }
  sendAs(Output::kInfluxDB2, "/solbrane/data2solbrane", result("monitor"), settings,
         outbound_.engine);
  EXPECT_EQ(influx.waitForRequest(2).body, scenarioBody);
  EXPECT_TRUE(waitUntil([&] { return log.logged("trace", "==> send2InfluxDB took"); }));

  // A refused write is the client's own report, never an operation's outcome line.
  influx.status = 401;
  sendAs(Output::kInfluxDB2, "/solbrane/data2solbraneApp", result("app"), settings,
         outbound_.engine);
  // The timing comes after the client's report, so waiting for it makes the three checks below
  // final. The last two look for the wording of the 1.x outcome lines.
  EXPECT_TRUE(waitUntil([&] { return log.logged("trace", "==> sendApp2InfluxDBv2 took"); }));
  EXPECT_TRUE(log.logged("error", "status 401"));
  EXPECT_FALSE(log.contains("Data sent successfully"));
  EXPECT_FALSE(log.contains("Failed to send data"));
}

TEST_F(InfluxDelivery, Version2ClientKeepsOneRecordPerLineAndSendsNothingWhenEmpty) {
  InfluxPeer influx;
  const CaptureLog log;
  bool called = false;
  {
    // This client is closed by leaving the block, without a flush after the records. The first
    // flush runs its callback before returning, which is why `called` can be checked on the next
    // line.
    InfluxV2Client client("http://" + influx.endPoint(), "tok", outbound_.engine);
    InfluxV2Client::WriteApi& writer = client.writeApi("o", "b");
    writer.flush([&] { called = true; });
    EXPECT_TRUE(called);  // nothing buffered: done at once
    writer.writeRecord("m v=1 1");
    writer.writeRecord("\n");
    writer.writeRecord("m v=2 2\n");
    // Closed before the flush: what was written is dropped.
  }
  EXPECT_EQ(influx.peer.requestCount(), 0U);

  InfluxV2Client client("http://" + influx.endPoint(), "tok", outbound_.engine);
  InfluxV2Client::WriteApi& writer = client.writeApi("o", "b");
  writer.writeRecord("m v=1 1");
  writer.writeRecord("\n");
  writer.writeRecord("m v=2 2\n");
  writer.flush();
  client.close();  // the flushed write still goes out
  // A record gets a line break only when it lacks one: "m v=1 1" gains one, while "\n" and "m v=2
  // 2\n" stay as they are. The three records join to "m v=1 1\n\nm v=2 2\n".
  EXPECT_EQ(influx.waitForRequest(1).body, "m v=1 1\n\nm v=2 2\n");
}

TEST_F(InfluxDelivery, CreatingTheDatabasePostsAFormQueryAndLogsTheOutcome) {
  InfluxPeer influx;
  influx.status = 200;
  influx.body = R"({"results":[{"statement_id":0}]})";
  const CaptureLog log;

  createDatabaseInfluxDB(settingsFor(influx.endPoint(), "admin", "s3cret"), outbound_.engine);
  const PeerRequest request = influx.waitForRequest(1);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/query");
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.header("Authorization"), "Basic YWRtaW46czNjcmV0");
  // Form encoding of q with CREATE DATABASE "solbrane db": blanks become + and the quotes around
  // the name become %22. The quotes are needed because the name holds a blank.
  EXPECT_EQ(request.body, "q=CREATE+DATABASE+%22solbrane+db%22");
  EXPECT_TRUE(waitUntil([&] {
    return log.logged("debug",
                      "createDatabaseInfluxDB - Successfully created the InfluxDB kestrova DB (" +
                          influx.endPoint() + ")") &&
           log.logged("trace", "==> createDatabaseInfluxDB took");
  }));

  // Only 200 is success.
  influx.status = 204;
  // The same 204 that means success for a write is a failure here, logged with err <nil> because
  // the server did answer.
  createDatabaseInfluxDB(settingsFor(influx.endPoint(), "admin", "s3cret"), outbound_.engine);
  EXPECT_TRUE(waitUntil([&] {
    return log.logged("error",
                      "createDatabaseInfluxDB - Failed to create the InfluxDB kestrova DB (" +
                          influx.endPoint() + ") with err <nil> - status 204");
  }));

  const std::string closed = "127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
  createDatabaseInfluxDB(settingsFor(closed), outbound_.engine);
  EXPECT_TRUE(waitUntil([&] {
    return log.logged(
        "error", "createDatabaseInfluxDB - Failed to create the InfluxDB kestrova DB (" + closed +
                     ") with err POST http://" + closed + "/query: ");
  }));
  const std::vector<std::string> failure = linesWith(log, "(" + closed + ")");
  ASSERT_EQ(failure.size(), 1U);
  // The quote right after the 0 shows that the message ends there: unlike a failed write, this one
  // has no response part.
  EXPECT_NE(failure[0].find(" - status 0\""), std::string::npos) << failure[0];
}

}  // namespace
}  // namespace solbrane
