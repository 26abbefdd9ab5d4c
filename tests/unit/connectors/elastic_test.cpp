#include "connectors/elastic.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "capture_log.h"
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

SampleResult resultOf(std::string monType, std::string name) {
  SampleResult r;
  r.monType = std::move(monType);
  r.record.Name = std::move(name);
  r.record.Last = "2023-11-14T09:05:00+01:00";
  r.timeSent = "2023-11-14 09:05:00";
  r.record.Status = "OK";
  r.record.Location = "Paris La Defense";
  r.record.Msg = "say \"hi\"\nbye";
  r.record.TimestampEpoch = 1700000000000;
  r.record.Value = 1234.5;
  return r;
}

SampleResult withTransactions(SampleResult r, NumberMap transactions) {
  r.record.Transactions = std::move(transactions);
  return r;
}

struct BodyCase {
  const char* what;
  std::function<std::string()> build;
  std::string expected;
};

TEST(ElasticBodies, PinEveryDocumentByteForByte) {
  const SampleResult monitor = resultOf("monitor", "Home");
  SampleResult ping = resultOf("ping", "gateway");
  ping.record.Value = 12.5;
  SampleResult app = resultOf("app", "backup job");
  app.record.Msg = "done";

  const std::vector<BodyCase> cases = {
      {"scenario without transactions: two lines",
       [&] { return elasticScenarioBody(monitor.view()); },
       R"({ "index" : {"_id" : "monitor_Home_1700000000000" } }
{"name":"Home","monType":"monitor","timestampCreated":1700000000000,"timeCreated":"2023-11-14T09:05:00+01:00","timeSent":"2023-11-14 09:05:00","status":"OK","location":"Paris La Defense","responseTime":1234.500000,"msg":"say \"hi\"\nbye"}
)"},
      {"scenario with two transactions",
       [&] {
         return elasticScenarioBody(
             withTransactions(monitor, {{"login", 1500000}, {"search", 1234.5}}).view());
       },
       R"({ "index" : {"_id" : "monitor_Home_1700000000000" } }
{"name":"Home","monType":"monitor","timestampCreated":1700000000000,"timeCreated":"2023-11-14T09:05:00+01:00","timeSent":"2023-11-14 09:05:00","status":"OK","location":"Paris La Defense","responseTime":1234.500000,"msg":"say \"hi\"\nbye"}
{ "index" : {"_id" : "monitor_Home_login_1700000000000" } }
{ "name":"Home","monType":"monitor","timestampCreated":1700000000000,"timeCreated":"2023-11-14T09:05:00+01:00","timeSent":"2023-11-14 09:05:00","status":"OK","location":"Paris La Defense","transactionName":"login","responseTime":1.5e+06}
{ "index" : {"_id" : "monitor_Home_search_1700000000000" } }
{ "name":"Home","monType":"monitor","timestampCreated":1700000000000,"timeCreated":"2023-11-14T09:05:00+01:00","timeSent":"2023-11-14 09:05:00","status":"OK","location":"Paris La Defense","transactionName":"search","responseTime":1234.5}
)"},
      {"scenario with page timings: numbers only, after the transactions",
       [&] {
         SampleResult r = withTransactions(monitor, {{"pay", 1200}, {"tiny", 0.00002}});
         r.record.FCP = TextMap{{"pay", "1523"}, {"tiny", ""}};
         r.record.PLT = TextMap{{"pay", "2.5e3"}};
         r.record.DI = TextMap{{"pay", "n/a"}};
         r.record.NL = TextMap{{"pay", "-0.5"}};
         return elasticScenarioBody(r.view());
       },
       R"({ "index" : {"_id" : "monitor_Home_1700000000000" } }
{"name":"Home","monType":"monitor","timestampCreated":1700000000000,"timeCreated":"2023-11-14T09:05:00+01:00","timeSent":"2023-11-14 09:05:00","status":"OK","location":"Paris La Defense","responseTime":1234.500000,"msg":"say \"hi\"\nbye"}
{ "index" : {"_id" : "monitor_Home_pay_1700000000000" } }
{ "name":"Home","monType":"monitor","timestampCreated":1700000000000,"timeCreated":"2023-11-14T09:05:00+01:00","timeSent":"2023-11-14 09:05:00","status":"OK","location":"Paris La Defense","transactionName":"pay","responseTime":1200}
{ "index" : {"_id" : "monitor_Home_tiny_1700000000000" } }
{ "name":"Home","monType":"monitor","timestampCreated":1700000000000,"timeCreated":"2023-11-14T09:05:00+01:00","timeSent":"2023-11-14 09:05:00","status":"OK","location":"Paris La Defense","transactionName":"tiny","responseTime":2e-05}
{ "index" : {"_id" : "monitor_Home_pay_1700000000000_FCP" } }
{ "name":"Home","monType":"monitor","timestampCreated":1700000000000,"timeCreated":"2023-11-14T09:05:00+01:00","timeSent":"2023-11-14 09:05:00","status":"OK","location":"Paris La Defense","transactionName":"pay","responseTimeFCP":1523}
{ "index" : {"_id" : "monitor_Home_pay_1700000000000_PLT" } }
{ "name":"Home","monType":"monitor","timestampCreated":1700000000000,"timeCreated":"2023-11-14T09:05:00+01:00","timeSent":"2023-11-14 09:05:00","status":"OK","location":"Paris La Defense","transactionName":"pay","responseTimePLT":2.5e3}
{ "index" : {"_id" : "monitor_Home_pay_1700000000000_NL" } }
{ "name":"Home","monType":"monitor","timestampCreated":1700000000000,"timeCreated":"2023-11-14T09:05:00+01:00","timeSent":"2023-11-14 09:05:00","status":"OK","location":"Paris La Defense","transactionName":"pay","responseTimeNL":-0.5}
)"},
      {"URL: summary then phases under the same identity",
       [] {
         return elasticHttpBody(
             withPhases(resultOf("url", "Home"), {"12.5", "30", "45.25", "100", "187.75"}).view());
       },
       R"({ "index" : {"_id" : "url_Home_1700000000000" } }
{"name":"Home","monType":"url","timestampCreated":1700000000000,"timeCreated":"2023-11-14T09:05:00+01:00","timeSent":"2023-11-14 09:05:00","status":"OK","location":"Paris La Defense","responseTime":1234.500000,"msg":"say \"hi\"\nbye"}
{ "index" : {"_id" : "url_Home_1700000000000" } }
{"name":"Home","monType":"url","timestampCreated":1700000000000,"timeCreated":"2023-11-14T09:05:00+01:00","timeSent":"2023-11-14 09:05:00","status":"OK","location":"Paris La Defense","DNSLookup":"12.5","TCPConnTime":"30","TLSHandshake":"45.25","ServerTime":"100","ResponseTime":"187.75","msg":"say \"hi\"\nbye"}
)"},
      {"TCP: response time as a quoted two-decimal text",
       [] { return elasticResponseTimeBody(resultOf("tcp", "db").view()); },
       R"({ "index" : {"_id" : "tcp_db_1700000000000" } }
{"name":"db","monType":"tcp","timestampCreated":1700000000000,"timeCreated":"2023-11-14T09:05:00+01:00","timeSent":"2023-11-14 09:05:00","status":"OK","location":"Paris La Defense","responseTime":1234.500000,"msg":"say \"hi\"\nbye"}
{ "index" : {"_id" : "tcp_db_1700000000000" } }
{"name":"db","monType":"tcp","timestampCreated":1700000000000,"timeCreated":"2023-11-14T09:05:00+01:00","timeSent":"2023-11-14 09:05:00","status":"OK","location":"Paris La Defense","ResponseTime":"1234.50","msg":"say \"hi\"\nbye"}
)"},
      {"ping: the six statistics, then the response time",
       [&] {
         return elasticPingBody(withPing(ping, {"1.2", "3.4", "0.5", "0.25", "0", "0%"}).view());
       },
       R"({ "index" : {"_id" : "ping_gateway_1700000000000" } }
{"name":"gateway","monType":"ping","timestampCreated":1700000000000,"timeCreated":"2023-11-14T09:05:00+01:00","timeSent":"2023-11-14 09:05:00","status":"OK","location":"Paris La Defense","responseTime":12.500000,"msg":"say \"hi\"\nbye"}
{ "index" : {"_id" : "ping_gateway_1700000000000" } }
{"name":"gateway","monType":"ping","timestampCreated":1700000000000,"timeCreated":"2023-11-14T09:05:00+01:00","timeSent":"2023-11-14 09:05:00","status":"OK","location":"Paris La Defense","BestTime":"1.2","WorstTime":"3.4","AvgJitter":"0.5","StdDevJitter":"0.25","CountFailures":"0","DropRate":"0%","ResponseTime":"12.50","msg":"say \"hi\"\nbye"}
)"},
      {"application: one document, no location, no response time",
       [&] { return elasticAppBody(app.view()); },
       R"({ "index" : {"_id" : "app_backup job_1700000000000" } }
{"name":"backup job","monType":"app","timestampCreated":1700000000000,"timeCreated":"2023-11-14T09:05:00+01:00","timeSent":"2023-11-14 09:05:00","status":"OK","msg":"done"}
)"},
  };
  for (const BodyCase& c : cases) {
    EXPECT_EQ(c.build(), c.expected) << c.what;
  }
}

// Index of the first line from the `from`th on that holds `text`, or the line count.
std::size_t lineIndex(const CaptureLog& log, std::string_view text, std::size_t from) {
  const auto lines = log.lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return lines.size();
}

LoopbackPeer::Handler answering(int status, std::string body) {
  return [status, body = std::move(body)](const PeerRequest&) {
    PeerAnswer answer;
    answer.status = status;
    answer.body = body;
    return answer;
  };
}

// Requests go through the test's own delivery loop on a fresh client (no retries), with
// Elasticsearch credentials of the test's choosing.
class ElasticDelivery : public ::testing::Test {
 protected:
  void SetUp() override { useCredentials("elastic", "s3cr:et"); }

  void useCredentials(const std::string& user, const std::string& password) {
    settings_.values.elasticUser = user;
    settings_.values.elasticPwd = password;
  }

  void towards(std::uint16_t port) {
    settings_.elastichttpMode = "http://";
    settings_.elasticEndPoint = "127.0.0.1:" + std::to_string(port);
  }

  void send(std::string_view path, const SampleResult& r) {
    sendAs(Output::kElastic, path, r, settings_, outbound_.engine);
  }

  TestOutbound outbound_;
  AppliedSettings settings_;
  const CaptureLog log_;
};

struct OperationCase {
  const char* what;
  std::string path;  // the kind's route
  SampleResult result;
  std::function<std::string(const ResultView&)> body;
  std::string successLine;
  std::vector<std::string> timingLabels;  // in the order they are logged
};

TEST_F(ElasticDelivery, EveryOperationPostsItsBulkBodyAndLogsItsLines) {
  LoopbackPeer peer(answering(201, R"({"took":3,"errors":false,"items":[]})"));
  towards(peer.port());
  const std::vector<OperationCase> cases = {
      {"scenario",
       "/solbrane/data2solbrane",
       withTransactions(resultOf("monitor", "S"), {{"login", 1500000}}),
       elasticScenarioBody,
       "send2Elastic - [S] Data sent successfully",
       {"==> send2Elastic"}},
      {"url",
       "/solbrane/data2solbraneUrl",
       withPhases(resultOf("url", "S"), {"1", "2", "3", "4", "5"}),
       elasticHttpBody,
       "sendObj2Elastic - [url][S] Data sent successfully",
       {"==> sendObj2Elastic"}},
      {"tcp",
       "/solbrane/data2solbraneTcp",
       resultOf("tcp", "S"),
       elasticResponseTimeBody,
       "sendDataToElastic - [tcp][S] Data sent successfully",
       {"==> sendDataToElastic", "==> sendTcp2Elastic"}},
      {"nslookup",
       "/solbrane/data2solbraneNslookup",
       resultOf("nslookup", "S"),
       elasticResponseTimeBody,
       "sendDataToElastic - [nslookup][S] Data sent successfully",
       {"==> sendDataToElastic", "==> sendNslookup2Elastic"}},
      {"ping",
       "/solbrane/data2solbranePing",
       withPing(resultOf("ping", "S"), {"1", "2", "3", "4", "0", "0%"}),
       elasticPingBody,
       "sendDataToElastic - [ping][S] Data sent successfully",
       {"==> sendDataToElastic", "==> sendPing2Elastic"}},
      {"app",
       "/solbrane/data2solbraneApp",
       resultOf("app", "S"),
       elasticAppBody,
       "sendDataToElastic - [app][S] Data sent successfully",
       {"==> sendDataToElastic", "==> sendApp2Elastic"}},
      {"database",
       "/solbrane/:dbname/data2solbrane2",
       resultOf("db2", "S"),
       elasticResponseTimeBody,
       "sendDataToElastic - [db2][S] Data sent successfully",
       {"==> sendDataToElastic", "==> sendTcp2Elastic"}},
  };

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const OperationCase& c = cases[i];
    const std::size_t from = log_.lines().size();
    send(c.path, c.result);
    ASSERT_TRUE(waitUntil([&] { return log_.logged("debug", c.successLine, from); })) << c.what;
    const std::string lastLabel = c.timingLabels.back() + " took ";
    ASSERT_TRUE(waitUntil([&] { return log_.logged("trace", lastLabel, from); })) << c.what;
    if (c.timingLabels.size() == 2) {
      EXPECT_LT(lineIndex(log_, c.timingLabels[0] + " took ", from),
                lineIndex(log_, lastLabel, from))
          << c.what;
    }

    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), i + 1) << c.what;
    const PeerRequest& request = requests.back();
    EXPECT_EQ(request.method, "POST") << c.what;
    EXPECT_EQ(request.target, "/kestrova/_doc/_bulk") << c.what;
    EXPECT_EQ(request.header("Content-Type"), "application/json") << c.what;
    EXPECT_EQ(request.header("Authorization"), "Basic ZWxhc3RpYzpzM2NyOmV0") << c.what;
    EXPECT_EQ(request.body, c.body(c.result.view())) << c.what;
  }
  EXPECT_FALSE(log_.logged("error", "Failed to send data"));
}

TEST_F(ElasticDelivery, EmptyCredentialsAreStillSentAndItemErrorsInA200AreSuccess) {
  useCredentials("", "");
  LoopbackPeer peer(answering(
      200, R"({"took":1,"errors":true,"items":[{"index":{"status":400,"error":{"type":"x"}}}]})"));
  towards(peer.port());
  send("/solbrane/data2solbrane", resultOf("monitor", "Home"));
  ASSERT_TRUE(waitUntil([&] { return log_.logged("trace", "==> send2Elastic took "); }));
  EXPECT_TRUE(log_.logged("debug", "send2Elastic - [Home] Data sent successfully"));
  ASSERT_EQ(peer.requestCount(), 1U);
  EXPECT_EQ(peer.requests()[0].header("Authorization"), "Basic Og==");
}

TEST_F(ElasticDelivery, ARefusedRequestLogsTheStatusAndTheTrimmedAnswer) {
  LoopbackPeer peer(answering(400, R"(  {"error":{"type":"parse_exception"},"status":400}  )"));
  towards(peer.port());
  send("/solbrane/data2solbraneUrl", resultOf("url", "Home"));
  ASSERT_TRUE(waitUntil([&] { return log_.logged("trace", "==> sendObj2Elastic took "); }));
  EXPECT_TRUE(log_.logged(
      "error",
      "sendObj2Elastic - [url][Home] Failed to send data to the endPoint " +
          settings_.elasticEndPoint +
          R"( with err <nil> - status 400 / response {"error":{"type":"parse_exception"},"status":400})"));
  EXPECT_FALSE(log_.logged("debug", "Data sent successfully"));
}

TEST_F(ElasticDelivery, AnUnreachableServerIsStatusZeroWithAnEmptyAnswer) {
  towards(testing::closedLoopbackPort());
  send("/solbrane/data2solbranePing", resultOf("ping", "Home"));
  ASSERT_TRUE(waitUntil([&] { return log_.logged("trace", "==> sendPing2Elastic took "); }));
  const std::string prefix =
      "sendDataToElastic - [ping][Home] Failed to send data to the endPoint " +
      settings_.elasticEndPoint + " with err ";
  ASSERT_TRUE(log_.logged("error", prefix));
  EXPECT_FALSE(log_.logged("error", prefix + "<nil>"));
  EXPECT_TRUE(log_.contains(R"( - status 0 / response ")"));  // the answer text is empty
}

TEST_F(ElasticDelivery, IndexCreationPutsTheMappingAndLogsOnlyItsTiming) {
  LoopbackPeer peer(
      answering(400, R"({"error":{"type":"resource_already_exists_exception"},"status":400})"));
  towards(peer.port());
  createIndexKestrova(settings_, outbound_.engine);
  ASSERT_TRUE(waitUntil([&] { return log_.logged("trace", "==> createIndexKestrova took "); }));
  ASSERT_EQ(peer.requestCount(), 1U);
  const PeerRequest request = peer.requests()[0];
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.target, "/kestrova");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), "Basic ZWxhc3RpYzpzM2NyOmV0");
  EXPECT_EQ(request.body, R"({"mappings":{"properties":{"timestampCreated":{"type":"date"}}}})");
  for (const std::string& line : log_.lines()) {
    if (line.find("level=error") != std::string::npos ||
        line.find("level=debug") != std::string::npos) {
      EXPECT_EQ(line.find("kestrova"), std::string::npos) << line;
    }
  }
  EXPECT_FALSE(log_.logged("error", "resource_already_exists_exception"));
}

}  // namespace
}  // namespace solbrane
