/*
 * Posts connection values to the integration check as JSON and compares its answer, its log and
 * the requests it makes for Splunk, Zabbix, Elastic, Canopsis and InfluxDB. Each tool has a set of
 * default values aimed at a loopback peer, and a case changes only the members it is about. The
 * check returns after its probe is finished, so the answer and the log can be read at once. The
 * exception is the index creation that follows a successful Elastic probe: it runs in the
 * background and has to be awaited or left out of the count. The last tests call the decoding and
 * listing helpers directly.
 */
#include "connectors/integration_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "capture_log.h"
#include "connectors/connection_probes.h"
#include "core/file_io.h"
#include "outbound/client.h"
#include "outbound/delivery_engine.h"
#include "outbound/rest_client.h"
#include "outbound/test_certificates.h"
#include "outbound/trust_store.h"
#include "settings/applied.h"
#include "support/loopback_peer.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace solbrane {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackPeer;
using testing::PeerAnswer;
using testing::PeerRequest;

// A probe target: its own client and engine, the applied Elasticsearch credentials, and the retry
// policies the test asked for, recorded instead of set so that an unreachable peer costs no waits.
struct TestUnderTest {
  // The order of the members matters: the engine asks for `client` through `this`, and the
  // services use the engine and `policies`. The lambdas keep the object's address, so it must stay
  // where it was built.
  std::shared_ptr<OutboundClient> client = std::make_shared<OutboundClient>();
  // The client is looked up through the lambda and not stored in the engine, so a test can assign
  // another one to `client` before calling run, as the HTTPS test does.
  DeliveryEngine engine{{}, [this] { return client; }};
  std::vector<RetryPolicy> policies;
  IntegrationCheckServices services{
      .settings =
          [] {
            // These values differ from the posted ones on purpose. The credentials tell whether a
            // request used the applied settings or the body, and the end point "elsewhere:9200" is
            // none of the test peers, so a request sent there would be missed by the peer.
            auto applied = std::make_shared<AppliedSettings>();
            applied->values.elasticUser = "applied-user";
            applied->values.elasticPwd = "applied-pwd";
            applied->elastichttpMode = "http://";
            applied->elasticEndPoint = "elsewhere:9200";
            return std::shared_ptr<const AppliedSettings>(applied);
          },
      .deliveries = engine,
      .setRetryPolicy = [this](RetryPolicy policy) { policies.push_back(policy); },
  };

  // Goes through JSON text because that is what testIntegration takes. A body that is no object
  // has to be passed to testIntegration directly.
  IntegrationCheckAnswer run(const boost::json::object& body) {
    return testIntegration(boost::json::serialize(body), services);
  }
};

PeerAnswer reply(int status, std::string body) {
  PeerAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

std::string endPointOf(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string basic(std::string_view userAndPassword) {
  // The two pairs the tests use, encoded once by hand.
  if (userAndPassword == "elastic:changeme") return "Basic ZWxhc3RpYzpjaGFuZ2VtZQ==";
  if (userAndPassword == "applied-user:applied-pwd")
    return "Basic YXBwbGllZC11c2VyOmFwcGxpZWQtcHdk";
  if (userAndPassword == "root:root") return "Basic cm9vdDpyb290";
  if (userAndPassword == "admin:s3cret") return "Basic YWRtaW46czNjcmV0";
  // No Basic header equals "?", so a pair that is missing from the list makes the comparison fail
  // instead of passing by accident.
  return "?";
}

// The values of a tool, on the peer's port.
boost::json::object defaultValues(std::string_view tool, std::uint16_t port) {
  // Ports are posted as text: the decoder reads a JSON number as an empty value, as the test of
  // unreadable bodies shows.
  const std::string portText = std::to_string(port);
  if (tool == "Splunk") {
    // The quotes in the index name let the wire test see that they are escaped in the request
    // body.
    return {{"integratedTool", "Splunk"},
            {"splunkCollectorServer", "127.0.0.1"},
            {"splunkCollectorPort", portText},
            {"splunkIndex", "main \"idx\""},
            {"splunkSSL", "false"},
            {"splunkAuthorizationToken", "hec-token"}};
  }
  if (tool == "Zabbix") {
    return {{"integratedTool", "Zabbix"}, {"zabbixServer", "127.0.0.1"}, {"zabbixPort", portText},
            {"zabbixUser", "Admin"},      {"zabbixPwd", "zabbix"},       {"zabbixVersion", "6.x"},
            {"zabbixSSL", "false"}};
  }
  if (tool == "Elastic") {
    return {{"integratedTool", "Elastic"}, {"elasticServer", "127.0.0.1"},
            {"elasticPort", portText},     {"elasticUser", "elastic"},
            {"elasticPwd", "changeme"},    {"elasticSSL", "false"}};
  }
  if (tool == "Canopsis") {
    return {{"integratedTool", "Canopsis"}, {"canopsisServer", "127.0.0.1"},
            {"canopsisPort", portText},     {"canopsisUser", "root"},
            {"canopsisPwd", "root"},        {"canopsisSSL", "false"}};
  }
  // Reached for any name not handled above, so a misspelt tool would get InfluxDB values. The 2.x
  // token and organisation are included although the version is 1.x, so a case can switch versions
  // by changing influxDBVersion alone.
  return {
      {"integratedTool", "InfluxDB"}, {"influxDBServer", "127.0.0.1"}, {"influxDBPort", portText},
      {"influxDBUser", "admin"},      {"influxDBPwd", "s3cret"},       {"influxDBSSL", "false"},
      {"influxDBVersion", "1.x"},     {"influxDBToken", "v2-token"},   {"influxDBOrg", "my org"}};
}

// The values of a tool with `changes` applied: a null value removes the member.
boost::json::object valuesFor(std::string_view tool, std::uint16_t port,
                              const boost::json::object& changes = {}) {
  boost::json::object values = defaultValues(tool, port);
  for (const auto& change : changes) {
    // Null is taken as a request to remove, so this helper cannot post a member whose value is
    // null. Any other value replaces the default or is added.
    if (change.value().is_null()) {
      values.erase(change.key());
    } else {
      values[change.key()] = change.value();
    }
  }
  return values;
}

// One answer of the peer and what the check must make of it. `answerStatus` is what the peer
// sends, `status` is what the caller of the check gets, and the two often differ: a 403 from
// Splunk comes out as an internal server error.
struct OutcomeCase {
  std::string name;
  boost::json::object extra;  // values replacing the tool's defaults
  int answerStatus;
  std::string answerBody;
  HttpStatus status;
  std::string text;  // "%s" is the end point
  std::string level;
  std::string line;  // "%s" is the end point
};

// Replaces only the first "%s" and returns a text without one unchanged, which suits log fragments
// such as "with err <nil> - status 201".
std::string withEndPoint(std::string text, const std::string& endPoint) {
  const std::size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, endPoint);
  return text;
}

// Runs each case with its own peer, client, engine and log, so no request or log line of one case
// can count for another. The texts are compared whole, including the blank they start with, while
// the log needs only the expected part.
void expectOutcomes(std::string_view tool, const std::vector<OutcomeCase>& cases) {
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(std::string(tool) + ": " + c.name);
    LoopbackPeer peer([&c](const PeerRequest&) { return reply(c.answerStatus, c.answerBody); });
    TestUnderTest under;
    CaptureLog log;
    const IntegrationCheckAnswer answer = under.run(valuesFor(tool, peer.port(), c.extra));
    const std::string endPoint = endPointOf(peer.port());
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.text, withEndPoint(c.text, endPoint));
    EXPECT_TRUE(log.logged(c.level, withEndPoint(c.line, endPoint)));
    EXPECT_TRUE(log.logged("trace", "==> testIntegration took"));
    // One probe; a successful Elastic probe also starts the index creation, whose request may
    // reach the peer at any moment.
    std::size_t probes = 0;
    for (const PeerRequest& request : peer.requests()) {
      // Skips the index request by its target. Counting all requests would give 1 or 2 for the
      // same successful Elastic case, depending on timing.
      if (request.target != "/kestrova") ++probes;
    }
    EXPECT_EQ(probes, 1U);
  }
}

// Only status 200 counts as reached: the 201 case fails although it is a success in HTTP terms.
// The body plays no part in the text that is returned.
TEST(IntegrationCheck, SplunkOutcomes) {
  expectOutcomes(
      "Splunk",
      {{"accepted",
        {},
        200,
        R"({"text":"Success","code":0})",
        HttpStatus::ok,
        " Successfully connect to Splunk endPoint %s",
        "debug",
        "testIntegration - Successfully connect to Splunk endPoint %s"},
       {"bad token",
        {},
        403,
        R"({"text":"Invalid token","code":4})",
        HttpStatus::internal_server_error,
        " Could not reach Splunk endPoint %s",
        "error",
        "testIntegration - Could not reach the endPoint Splunk (%s) with err <nil> - status 403"},
       {"created is not 200",
        {},
        201,
        "",
        HttpStatus::internal_server_error,
        " Could not reach Splunk endPoint %s",
        "error",
        "with err <nil> - status 201"}});
}

TEST(IntegrationCheck, ZabbixOutcomes) {
  // Zabbix reports a failed login with status 200 and an error object, so this body must lead to a
  // different message from an unreachable server.
  const std::string refused =
      R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params.",)"
      R"("data":"Incorrect user name or password or account is temporarily blocked."},"id":0})";
  // Three outcomes: 200 with a result is a success, 200 with an error is "Connection error", and
  // another status is "Could not reach". In the second case the whole body is logged as the err,
  // without the line break the peer put after it.
  expectOutcomes(
      "Zabbix",
      {{"logged in",
        {},
        200,
        R"({"jsonrpc":"2.0","result":"0424bd59b8076741","id":0})",
        HttpStatus::ok,
        " Successfully connect to Zabbix endPoint %s",
        "debug",
        "testIntegration - Successfully connect to Zabbix endPoint %s"},
       {"wrong password",
        {},
        200,
        refused + "\n",
        HttpStatus::internal_server_error,
        " Zabbix endPoint %s: Connection error",
        "error",
        "testIntegration - EndPoint Zabbix (%s) reached with err " + refused + " - status 200"},
       {"front end missing",
        {},
        404,
        "<html>error</html>",
        HttpStatus::internal_server_error,
        " Could not reach Zabbix endPoint %s",
        "error",
        "testIntegration - Could not reach the endPoint Zabbix (%s) with err <nil> - status 404"}});
}

// The status alone decides. The licence body says false in the successful case, and the check
// still reports a connection.
TEST(IntegrationCheck, ElasticOutcomes) {
  expectOutcomes("Elastic", {{"licensed",
                              {},
                              200,
                              R"({"eligible_to_start_basic":false})",
                              HttpStatus::ok,
                              " Successfully connect to Elastic endPoint %s",
                              "debug",
                              "testIntegration - Successfully connect to Elastic endPoint %s"},
                             {"bad credentials",
                              {},
                              401,
                              R"({"error":"security_exception"})",
                              HttpStatus::internal_server_error,
                              " Could not reach Elastic endPoint %s",
                              "error",
                              "testIntegration - Could not reach the endPoint Elastic (%s) with "
                              "err <nil> - status 401"}});
}

// Status 200 is answered with ok even when the health text is not found, so callers must read the
// text to learn the outcome. The match is on the exact spelling with a blank: {"overall": true
// passes, {"overall":true} does not. Any other status wins over the body, as the 500 case with a
// healthy body shows.
TEST(IntegrationCheck, CanopsisOutcomes) {
  expectOutcomes(
      "Canopsis",
      {{"healthy",
        {},
        200,
        "  {\"overall\": true, \"services\": []}\n",
        HttpStatus::ok,
        " Successfully connect to Canopsis endPoint %s",
        "debug",
        "testIntegration - Successfully connect to Canopsis endPoint %s"},
       {"unhealthy",
        {},
        200,
        R"({"overall": false})",
        HttpStatus::ok,
        " Could not connect to Canopsis endPoint %s",
        "error",
        "testIntegration - Could not connect to Canopsis endPoint %s"},
       {"health text without the blank",
        {},
        200,
        R"({"overall":true})",
        HttpStatus::ok,
        " Could not connect to Canopsis endPoint %s",
        "error",
        "testIntegration - Could not connect to Canopsis endPoint %s"},
       {"server error",
        {},
        500,
        R"({"overall": true})",
        HttpStatus::internal_server_error,
        " Could not reach Canopsis endPoint %s",
        "error",
        "testIntegration - Could not reach the endPoint Canopsis (%s) with err <nil> - status "
        "500"}});
}

TEST(IntegrationCheck, InfluxDBOutcomes) {
  // The wanted organisation comes second in the list, so a check that looked only at the first
  // entry would fail.
  const std::string listed =
      R"({"links":{"self":"/api/v2/orgs"},"orgs":[{"id":"0a1b","name":"other"},)"
      R"({"id":"9c8d","name":"my org","description":""}]})";
  // For 1.x the status decides. For 2.x the organisation must also be in the listing, so a 200
  // that names only "other" is a failure. The 2.x failures share one message with the organisation
  // and no status, whether the answer was 200, 404 or 401.
  expectOutcomes(
      "InfluxDB",
      {{"1.x answered",
        {},
        200,
        R"({"results":[{"statement_id":0}]})",
        HttpStatus::ok,
        " Successfully connect to InfluxDB endPoint %s",
        "debug",
        "testIntegration - Successfully connect to InfluxDB endPoint %s"},
       {"1.x refused",
        {},
        401,
        R"({"error":"authorization failed"})",
        HttpStatus::internal_server_error,
        " Could not reach InfluxDB endPoint %s",
        "error",
        "testIntegration - Could not reach the endPoint InfluxDB (%s) with err <nil> - status "
        "401"},
       {"2.x organisation listed",
        {{"influxDBVersion", "2.x"}},
        200,
        listed,
        HttpStatus::ok,
        " Successfully connect to InfluxDB endPoint %s - org my org",
        "debug",
        "testIntegration - Successfully connect to InfluxDB endPoint %s - org my org"},
       {"2.x organisation not listed",
        {{"influxDBVersion", "2.x"}},
        200,
        R"({"links":{},"orgs":[{"name":"other"}]})",
        HttpStatus::internal_server_error,
        " Could not reach InfluxDB endPoint %s - org my org",
        "error",
        "testIntegration - Could not reach the endPoint InfluxDB (%s) - org my org"},
       {"2.x organisation unknown",
        {{"influxDBVersion", "2.x"}},
        404,
        R"({"code":"not found","message":"organization name \"my org\" not found"})",
        HttpStatus::internal_server_error,
        " Could not reach InfluxDB endPoint %s - org my org",
        "error",
        "testIntegration - Could not reach the endPoint InfluxDB (%s) - org my org"},
       {"2.x bad token",
        {{"influxDBVersion", "2.x"}},
        401,
        R"({"code":"unauthorized","message":"unauthorized access"})",
        HttpStatus::internal_server_error,
        " Could not reach InfluxDB endPoint %s - org my org",
        "error",
        "testIntegration - Could not reach the endPoint InfluxDB (%s) - org my org"}});
}

// What each tool's probe puts on the wire.
struct WireCase {
  // `extra` is applied to the tool's defaults, which is how a second row for the same tool selects
  // another version.
  std::string tool;
  boost::json::object extra;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // "" value: the header is absent
  std::string body;
};

TEST(IntegrationCheck, EachProbeSendsItsOwnRequest) {
  // Zabbix 6.x names the login field "username" and 5.x names it "user"; the rest of the body is
  // the same. Bodies are compared byte for byte, so the blanks inside the JSON and in "q=SHOW
  // DATABASES" are part of what is expected.
  const std::vector<WireCase> cases{
      {"Splunk",
       {},
       "POST",
       "/services/collector",
       {{"Authorization", "Splunk hec-token"}},
       R"({"index":"main \"idx\"", "event":"Kestrova HEC connexion successful"})"},
      {"Zabbix",
       {},
       "POST",
       "/api_jsonrpc.php",
       {{"Content-Type", "application/json-rpc"}, {"Authorization", ""}},
       R"({ "params": { "username": "Admin", "password": "zabbix" }, "jsonrpc": "2.0", )"
       R"("method": "user.login", "id": 0 })"},
      {"Zabbix",
       {{"zabbixVersion", "5.x"}},
       "POST",
       "/api_jsonrpc.php",
       {{"Content-Type", "application/json-rpc"}},
       R"({ "params": { "user": "Admin", "password": "zabbix" }, "jsonrpc": "2.0", )"
       R"("method": "user.login", "id": 0 })"},
      {"Elastic",
       {},
       "GET",
       "/_license/basic_status",
       {{"Content-Type", "application/json"}, {"Authorization", basic("elastic:changeme")}},
       ""},
      {"Canopsis",
       {},
       "GET",
       "/api/v2/healthcheck/",
       {{"Content-Type", "application/json"}, {"Authorization", basic("root:root")}},
       ""},
      {"InfluxDB",
       {},
       "POST",
       "/query",
       {{"Content-Type", "application/x-www-form-urlencoded"},
        {"Authorization", basic("admin:s3cret")}},
       "q=SHOW DATABASES"},
      {"InfluxDB",
       {{"influxDBVersion", "2.x"}},
       "GET",
       "/api/v2/orgs?org=my+org",
       {{"Authorization", "Token v2-token"}},
       ""},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.target);
    // The answer is 500 so that no probe succeeds. A successful Elastic probe would add the index
    // request and break the count of one.
    LoopbackPeer peer([](const PeerRequest&) { return reply(500, ""); });
    TestUnderTest under;
    (void)under.run(valuesFor(c.tool, peer.port(), c.extra));
    const std::vector<PeerRequest> seen = peer.requests();
    // Asserted and not merely expected, because the lines below read the first element.
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, c.target);
    // An absent header reads as an empty string, so the row with an empty Authorization checks
    // that Zabbix gets no such header.
    for (const auto& [name, value] : c.headers) EXPECT_EQ(seen[0].header(name), value) << name;
    EXPECT_EQ(seen[0].body, c.body);
  }
}

TEST(IntegrationCheck, ReachedElasticGetsItsIndexWithTheAppliedCredentials) {
  // The probe is a GET and gets 200; the index creation is a PUT and gets 400. The answer must
  // still be ok, so a refused index does not count against the connection.
  LoopbackPeer peer(
      [](const PeerRequest& request) { return reply(request.method == "PUT" ? 400 : 200, "{}"); });
  TestUnderTest under;
  const IntegrationCheckAnswer answer = under.run(valuesFor("Elastic", peer.port()));
  ASSERT_EQ(answer.status, HttpStatus::ok);
  // The index request is sent in the background and may arrive after run has returned. Once two
  // requests are there, the second one is the PUT.
  ASSERT_TRUE(waitUntil([&] { return peer.requestCount() == 2; }));
  const PeerRequest created = peer.requests()[1];
  EXPECT_EQ(created.method, "PUT");
  // The request came to this peer, so its address is the posted one and not the applied
  // "elsewhere:9200". Its credentials are the applied ones, not the posted elastic:changeme.
  EXPECT_EQ(created.target, "/kestrova");
  EXPECT_EQ(created.header("Authorization"), basic("applied-user:applied-pwd"));
  EXPECT_EQ(created.header("Content-Type"), "application/json");
  EXPECT_EQ(created.body, R"({"mappings":{"properties":{"timestampCreated":{"type":"date"}}}})");
}

TEST(IntegrationCheck, RefusedElasticGetsNoIndex) {
  LoopbackPeer peer([](const PeerRequest&) { return reply(401, "{}"); });
  TestUnderTest under;
  EXPECT_EQ(under.run(valuesFor("Elastic", peer.port())).status, HttpStatus::internal_server_error);
  // A request that must not come cannot be awaited, so the test gives it 200 ms to show up before
  // counting.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(peer.requestCount(), 1U);
}

TEST(IntegrationCheck, NoAnswerIsUnreachableWithStatusZero) {
  // Nothing listens on this port, so each connection fails before there is any HTTP status, and
  // the log shows 0 in its place.
  const std::uint16_t port = testing::closedLoopbackPort();
  for (const std::string tool : {"Splunk", "Zabbix", "Elastic", "Canopsis", "InfluxDB"}) {
    SCOPED_TRACE(tool);
    TestUnderTest under;
    CaptureLog log;
    const IntegrationCheckAnswer answer = under.run(valuesFor(tool, port));
    EXPECT_EQ(answer.status, HttpStatus::internal_server_error);
    EXPECT_EQ(answer.text, " Could not reach " + tool + " endPoint " + endPointOf(port));
    // The expected text ends at "with err " because the rest is the system's own wording.
    EXPECT_TRUE(log.logged("error", "testIntegration - Could not reach the endPoint " + tool +
                                        " (" + endPointOf(port) + ") with err "));
    EXPECT_TRUE(log.logged("error", " - status 0"));
  }
}

TEST(IntegrationCheck, NamesThatAreNoToolAnswerEmptyWithoutProbing) {
  LoopbackPeer peer([](const PeerRequest&) { return reply(200, ""); });
  // Each body fails to name a tool in its own way: wrong case, no name at all (the null makes
  // valuesFor remove the member), an unknown InfluxDB version and an empty one. All of them carry
  // the peer's port, so a probe sent by mistake would be counted.
  const std::vector<boost::json::object> bodies{
      valuesFor("Splunk", peer.port(), {{"integratedTool", "splunk"}}),
      valuesFor("Splunk", peer.port(), {{"integratedTool", nullptr}}),
      valuesFor("InfluxDB", peer.port(), {{"influxDBVersion", "3.x"}}),
      valuesFor("InfluxDB", peer.port(), {{"influxDBVersion", ""}}),
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(boost::json::serialize(body));
    TestUnderTest under;
    const IntegrationCheckAnswer answer = under.run(body);
    EXPECT_EQ(answer.status, HttpStatus::ok);
    EXPECT_EQ(answer.text, "");
    // The policy is set before the tool is looked at.
    EXPECT_EQ(under.policies, (std::vector<RetryPolicy>{{2, 5s}}));
  }
  // Checked after the loop, so the one count covers all four bodies.
  EXPECT_EQ(peer.requestCount(), 0U);
}

// Uses a real client slot in place of the recorder, to show that the policy reaches the client
// that later requests will use.
TEST(IntegrationCheck, SetsTwoRetriesFiveSecondsApartOnTheClient) {
  ClientSlot clients;
  DeliveryEngine engine{clients};
  const IntegrationCheckServices services{
      .settings = [] { return std::make_shared<const AppliedSettings>(); },
      .deliveries = engine,
      .setRetryPolicy = [&clients](RetryPolicy policy) { clients.setRetryPolicy(policy); }};
  // "none" is no tool, so no probe is made and the new retry policy costs the test no waiting
  // time.
  EXPECT_EQ(testIntegration(R"({"integratedTool":"none"})", services).text, "");
  EXPECT_EQ(clients.current()->retryPolicy(), (RetryPolicy{2, 5s}));
}

TEST(IntegrationCheck, OnlyTheExactTextTrueMeansHttps) {
  // A peer in plain HTTP: "True" must reach it, "true" must not.
  LoopbackPeer peer([](const PeerRequest&) { return reply(200, ""); });
  TestUnderTest under;
  auto body = valuesFor("Splunk", peer.port());
  body["splunkSSL"] = "True";
  EXPECT_EQ(under.run(body).status, HttpStatus::ok);
  // The check now speaks TLS to a peer that expects plain HTTP. The connection fails, no second
  // request is counted, and the total below stays at the one from "True".
  body["splunkSSL"] = "true";
  CaptureLog log;
  EXPECT_EQ(under.run(body).status, HttpStatus::internal_server_error);
  EXPECT_EQ(peer.requestCount(), 1U);
}

TEST(IntegrationCheck, InfluxDBWithSslProbesOverHttps) {
  TempDir dir;
  const testing::TestCertificate made =
      testing::makeTestCertificate(dir.path(), "influx", "IP:127.0.0.1");
  // Without a certificate the peer could not speak TLS, so the test stops here with a clear cause.
  ASSERT_FALSE(made.certificate.empty());
  LoopbackPeer peer([](const PeerRequest&) { return reply(200, R"({"results":[]})"); },
                    testing::PeerTls{made.certificate, made.privateKey});
  TestUnderTest under;
  TrustPool pool;
  ASSERT_EQ(appendCertificates(pool, readWholeFile(made.certificate).value()), 1U);
  // Puts in a client that trusts the test certificate. It has to happen before run, since the
  // engine fetches the client through the lambda when it needs it.
  under.client = trustingClient(std::move(pool));
  const IntegrationCheckAnswer answer =
      under.run(valuesFor("InfluxDB", peer.port(), {{"influxDBSSL", "true"}}));
  EXPECT_EQ(answer.status, HttpStatus::ok) << answer.text;
  ASSERT_EQ(peer.requestCount(), 1U);
  EXPECT_EQ(peer.requests()[0].target, "/query");
}

TEST(IntegrationCheck, SecretsStayOutOfTheLog) {
  // Zabbix must get a successful login here, because only then does a session value come back that
  // could leak into the log. The other two tools get 403, which takes them through their failure
  // messages.
  LoopbackPeer peer([](const PeerRequest& request) {
    if (request.target == "/api_jsonrpc.php") {
      return reply(200, R"({"jsonrpc":"2.0","result":"zbx-session-secret","id":0})");
    }
    return reply(403, "");
  });
  TestUnderTest under;
  CaptureLog log;
  ASSERT_EQ(under.run(valuesFor("Zabbix", peer.port())).status, HttpStatus::ok);
  (void)under.run(valuesFor("Splunk", peer.port()));
  (void)under.run(valuesFor("InfluxDB", peer.port(), {{"influxDBVersion", "2.x"}}));
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("zbx-session-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("hec-token"), std::string::npos) << line;
    EXPECT_EQ(line.find("v2-token"), std::string::npos) << line;
    // The password is the plain word zabbix, so it is looked for together with a closing quote, as
    // it stands in the login body. The tool's name has a capital Z and does not match.
    EXPECT_EQ(line.find("zabbix\""), std::string::npos) << line;
  }
}

TEST(IntegrationCheck, UnreadableBodiesAreLoggedAndReadAsFarAsTheyGo) {
  TestUnderTest under;
  {
    CaptureLog log;
    // Calls testIntegration directly, since run can only post a valid JSON object. Text that
    // cannot be parsed leaves no tool name, so the answer is the same as for an unknown tool: ok
    // and empty.
    const IntegrationCheckAnswer answer = testIntegration("not json", under.services);
    EXPECT_EQ(answer.status, HttpStatus::ok);
    EXPECT_EQ(answer.text, "");
    EXPECT_TRUE(log.logged("error", "testIntegration - Failed to unmarshall JSON data with err "));
    EXPECT_TRUE(log.logged("debug", "testIntegration - integratedTool "));
  }
  // Values that could be read are kept even though an error is reported. The tool name survives,
  // while the port given as a number and the index given as null both read as empty.
  const DecodedConnectionValues partly = decodeConnectionValues(
      R"({"integratedTool":"Splunk","splunkCollectorPort":8088,"splunkIndex":null})");
  ASSERT_TRUE(partly.error.has_value());
  EXPECT_EQ(partly.values.get("integratedTool"), "Splunk");
  EXPECT_EQ(partly.values.get("splunkCollectorPort"), "");
  EXPECT_EQ(partly.values.get("splunkIndex"), "");
  // A bare null is accepted as a body without values, but an array is an error.
  EXPECT_FALSE(decodeConnectionValues("null").error.has_value());
  EXPECT_TRUE(decodeConnectionValues("[1]").error.has_value());
}

// The name must belong to an entry of an "orgs" array. An object in its place, an empty list and
// text that is not JSON all give false, so a caller needs no separate check for a malformed
// answer. An empty name does not match an empty list either.
TEST(IntegrationCheck, OrganisationListings) {
  EXPECT_TRUE(listsOrganization(R"({"orgs":[{"name":"a"},{"name":"b"}]})", "b"));
  EXPECT_FALSE(listsOrganization(R"({"orgs":[{"name":"a"}]})", "b"));
  EXPECT_FALSE(listsOrganization(R"({"orgs":[]})", ""));
  EXPECT_FALSE(listsOrganization(R"({"orgs":{"name":"b"}})", "b"));
  EXPECT_FALSE(listsOrganization("not json", "b"));
}

}  // namespace
}  // namespace solbrane
