// The 1.x operations against a real InfluxDB server, started by the test on free loopback ports
// with authentication on, and read back through its query API.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_log.h"
#include "connectors/influx.h"
#include "connectors/influx_lines.h"
#include "connectors/integration_check.h"
#include "core/number_text.h"
#include "core/text.h"
#include "outbound/client.h"
#include "outbound/delivery_engine.h"
#include "sample_result.h"
#include "settings/applied.h"
#include "support/loopback_peer.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace solbrane {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInfluxd = "/usr/bin/influxd";
constexpr const char* kUser = "admin";
constexpr const char* kPassword = "s3cret";
constexpr const char* kDatabase = "solbrane results";  // needs quoting and query escaping

std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A column value as text: strings quoted, numbers in their shortest form.
std::string valueText(const boost::json::value& v) {
  if (v.is_string()) return "\"" + std::string(v.as_string()) + "\"";
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_uint64()) return std::to_string(v.as_uint64());
  if (v.is_double()) return shortestReal(v.as_double());
  return "?";
}

using Row = std::map<std::string, std::string>;  // column -> value text, nulls left out

class RealInfluxDB : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kInfluxd))
        << kInfluxd << " is missing: these tests need a real InfluxDB 1.x server; install the "
        << "Debian package influxdb (the project's set-up script does)";

    const std::uint16_t rpcPort = testing::closedLoopbackPort();
    std::uint16_t httpPort = testing::closedLoopbackPort();
    while (httpPort == rpcPort) httpPort = testing::closedLoopbackPort();
    endPoint_ = "127.0.0.1:" + std::to_string(httpPort);
    start(rpcPort, httpPort);
    ASSERT_TRUE(waitForPing()) << "influxd did not answer /ping on " << endPoint_ << ":\n"
                               << readAll(dir_.path() / "influxd.out");

    // Allowed without credentials while the server has no user at all.
    const OutboundOutcome created =
        call("POST", "/query",
             "q=" + influxQueryEscape(std::string("CREATE USER ") + kUser + " WITH PASSWORD '" +
                                      kPassword + "' WITH ALL PRIVILEGES"),
             false);
    ASSERT_TRUE(created.ok()) << created.error().text;
    ASSERT_EQ(created.value().status, 200) << created.value().body;

    settings_.values.influxDBEnabled = "true";
    settings_.values.influxDBVersion = "1.x";
    settings_.values.influxDBUser = kUser;
    settings_.values.influxDBPwd = kPassword;
    settings_.values.influxDBIndex = kDatabase;
    settings_.influxDBhttpMode = "http://";
    settings_.influxDBEndPoint = endPoint_;
  }

  void TearDown() override { stop(); }

  ~RealInfluxDB() override { stop(); }

  void start(std::uint16_t rpcPort, std::uint16_t httpPort) {
    const std::filesystem::path& root = dir_.path();
    const std::filesystem::path config = root / "influxd.conf";
    {
      std::ofstream out(config);
      out << "reporting-disabled = true\n"
          << "bind-address = \"127.0.0.1:" << rpcPort << "\"\n"
          << "[meta]\n  dir = \"" << (root / "meta").string() << "\"\n"
          << "[data]\n  dir = \"" << (root / "data").string() << "\"\n"
          << "  wal-dir = \"" << (root / "wal").string() << "\"\n"
          << "  query-log-enabled = false\n"
          << "[monitor]\n  store-enabled = false\n"
          << "[continuous_queries]\n  enabled = false\n"
          << "[http]\n  enabled = true\n"
          << "  bind-address = \"127.0.0.1:" << httpPort << "\"\n"
          << "  auth-enabled = true\n  log-enabled = false\n"
          << "[logging]\n  level = \"error\"\n  suppress-logo = true\n";
    }
    // Everything the child needs is ready before the fork: it only redirects and executes.
    const std::string configText = config.string();
    const std::string outText = (root / "influxd.out").string();
    std::vector<char*> argv = {const_cast<char*>(kInfluxd), const_cast<char*>("-config"),
                               const_cast<char*>(configText.c_str()), nullptr};
    const int output = ::open(outText.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(output, 0);
    ASSERT_GE(input, 0);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Dies with the test process, even when it is killed before its clean-up.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      ::dup2(input, STDIN_FILENO);
      ::dup2(output, STDOUT_FILENO);
      ::dup2(output, STDERR_FILENO);
      ::execv(kInfluxd, argv.data());
      ::_exit(127);
    }
    ::close(output);
    ::close(input);
    ASSERT_GT(pid_, 0) << "fork failed";
  }

  // SIGTERM, then SIGKILL when it has not ended within a bound.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = 0;
  }

  bool exited() const {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_;
  }

  bool waitForPing() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (exited()) {
        pid_ = 0;
        return false;
      }
      const OutboundOutcome ping = call("GET", "/ping", "", false);
      if (ping.ok() && ping.value().status == 204) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  OutboundOutcome call(const std::string& method, const std::string& target, std::string body,
                       bool authenticate) const {
    OutboundRequest request;
    request.method = method;
    request.url = "http://" + endPoint_ + target;
    if (!body.empty()) request.headers = {"Content-Type: application/x-www-form-urlencoded"};
    request.body = std::move(body);
    if (authenticate) request.basicAuth = BasicCredentials{kUser, kPassword};
    return outbound_.engine.call(std::move(request));
  }

  // The series of one statement, by measurement name.
  std::map<std::string, std::vector<Row>> query(const std::string& statement) const {
    const OutboundOutcome answer = call(
        "GET",
        "/query?db=" + influxQueryEscape(kDatabase) + "&epoch=ns&q=" + influxQueryEscape(statement),
        "", true);
    std::map<std::string, std::vector<Row>> series;
    EXPECT_TRUE(answer.ok() && answer.value().status == 200)
        << (answer.ok() ? answer.value().body : answer.error().text);
    if (!answer.ok()) return series;
    boost::system::error_code failure;
    const boost::json::value parsed = boost::json::parse(answer.value().body, failure);
    EXPECT_FALSE(failure) << answer.value().body;
    const auto* results = parsed.is_object() ? parsed.as_object().if_contains("results") : nullptr;
    if (results == nullptr || !results->is_array() || results->as_array().empty()) return series;
    const auto* all = results->as_array()[0].as_object().if_contains("series");
    if (all == nullptr) return series;
    for (const boost::json::value& one : all->as_array()) {
      const boost::json::object& s = one.as_object();
      const boost::json::array& columns = s.at("columns").as_array();
      std::vector<Row>& rows = series[std::string(s.at("name").as_string())];
      for (const boost::json::value& values : s.at("values").as_array()) {
        Row row;
        for (std::size_t i = 0; i < columns.size(); ++i) {
          const boost::json::value& v = values.as_array()[i];
          if (!v.is_null()) row[std::string(columns[i].as_string())] = valueText(v);
        }
        rows.push_back(std::move(row));
      }
    }
    return series;
  }

  TempDir dir_;
  pid_t pid_ = 0;
  std::string endPoint_;
  AppliedSettings settings_;

  void send(std::string_view path, const SampleResult& r) const {
    sendAs(Output::kInfluxDB1, path, r, settings_, outbound_.engine);
  }
  mutable TestOutbound outbound_;  // no retries: a failure shows at once
};

SampleResult resultOf(std::string monType, double value) {
  SampleResult r;
  r.monType = std::move(monType);
  r.record.Name = "db check";
  r.record.Last = "2023-11-14 22:13:20";
  r.timeSent = "2023-11-14 22:13:21";
  r.record.Status = "OK";
  r.record.Location = "Site A";
  r.record.Msg = "said \"fine\"\nand left";
  r.record.TimestampEpoch = 1700000000000;
  r.record.Value = value;
  return r;
}

// The summary row of every kind but scenarios and applications; tag and field "status" share a
// name, so the server shows the second one as "status_1".
Row summaryRow(const std::string& type, const std::string& responseTime) {
  return {{"time", "1700000000000000000"}, {"name", "\"db check\""},
          {"location", "\"Site A\""},      {"status", "\"OK\""},
          {"status_1", "\"OK\""},          {"type", "\"" + type + "\""},
          {"responseTime", responseTime}};
}

Row detailRow(std::map<std::string, std::string> fields) {
  Row row = {{"time", "1700000000000000000"},
             {"name", "\"db check\""},
             {"location", "\"Site A\""},
             {"status", "\"OK\""}};
  row.merge(fields);
  return row;
}

Row scenarioRow(const std::string& transaction, const std::string& responseTime) {
  return {{"time", "1700000000000000000"},
          {"name", "\"Shop flow\""},
          {"location", "\"Paris La Defense\""},
          {"status", "\"KO\""},
          {"transactionName", "\"" + transaction + "\""},
          {"responseTime", responseTime}};
}

TEST_F(RealInfluxDB, EveryKindOfResultIsStoredWithItsTagsFieldsAndNanosecondTime) {
  const CaptureLog log(LogLevel::Debug);
  // Before the database exists the server refuses the write and names the missing database.
  send("/solbrane/data2solbraneApp", resultOf("app", 0));
  ASSERT_TRUE(waitUntil([&] {
    return log.logged(
        "error", "sendDataToInfluxDB - [app][db check] Failed to send data to the endPoint " +
                     endPoint_ +
                     " with err <nil> - status 404 / response {\"error\":\"database not found: "
                     "\\\"solbrane results\\\"\"}");
  })) << ::testing::PrintToString(log.lines());

  createDatabaseInfluxDB(settings_, outbound_.engine);
  ASSERT_TRUE(waitUntil([&] {
    return log.logged("debug",
                      "createDatabaseInfluxDB - Successfully created the InfluxDB kestrova DB (" +
                          endPoint_ + ")");
  })) << ::testing::PrintToString(log.lines());

  SampleResult scenario = resultOf("monitor", 1234.5);
  scenario.record.Name = "Shop flow";
  scenario.record.Status = "KO";
  scenario.record.Location = "Paris La Defense";
  scenario.record.Transactions = NumberMap{{"Login", 2.5}};
  scenario.record.FCP = TextMap{{"Login", "1523"}, {"Cart", ""}};
  scenario.record.PLT = TextMap{{"Login", "2000.5"}};
  scenario.record.DI = TextMap{};
  scenario.record.NL = TextMap{{"Login", "12"}};
  send("/solbrane/data2solbrane", scenario);
  send("/solbrane/data2solbraneUrl", withPhases(resultOf("url", 10), {"1", "2", "3", "4", "5"}));
  send("/solbrane/data2solbraneTcp", resultOf("tcp", 12.5));
  send("/solbrane/:dbname/data2solbrane2", resultOf("pg", 3.25));
  send("/solbrane/data2solbraneNslookup", resultOf("nslookup", 0.5));
  send("/solbrane/data2solbranePing",
       withPing(resultOf("ping", 20), {"1.5", "30", "2", "0.25", "0", "0"}));
  send("/solbrane/data2solbraneApp", resultOf("app", 0));

  const std::vector<std::string> successes = {
      "send2InfluxDB - [Shop flow] Data sent successfully",
      "sendObj2InfluxDB - [url][db check] Data sent successfully",
      "sendDataToInfluxDB - [tcp][db check] Data sent successfully",
      "sendDataToInfluxDB - [pg][db check] Data sent successfully",
      "sendDataToInfluxDB - [nslookup][db check] Data sent successfully",
      "sendDataToInfluxDB - [ping][db check] Data sent successfully",
      "sendDataToInfluxDB - [app][db check] Data sent successfully",
  };
  ASSERT_TRUE(waitUntil([&] {
    for (const std::string& line : successes) {
      if (!log.logged("debug", line)) return false;
    }
    return true;
  })) << ::testing::PrintToString(log.lines());

  const std::map<std::string, std::vector<Row>> expected = {
      {"ScenarioResponseTime",
       {{{"time", "1700000000000000000"},
         {"name", "\"Shop flow\""},
         {"location", "\"Paris La Defense\""},
         {"status", "\"KO\""},
         {"status_1", "\"KO\""},
         {"type", "\"scenario\""},
         {"responseTime", "1234.5"}}}},
      {"ScenarioTransResponseTime", {scenarioRow("Login", "2.5")}},
      {"ScenarioFCPResponseTime", {scenarioRow("Login", "1523")}},  // the empty entry left out
      {"ScenarioPLTResponseTime", {scenarioRow("Login", "2000.5")}},
      {"ScenarioNLResponseTime", {scenarioRow("Login", "12")}},
      {"urlResponseTime", {summaryRow("url", "10")}},
      {"urlDetailedResponseTime",
       {detailRow({{"DNSLookup", "1"},
                   {"TCPConnTime", "2"},
                   {"TLSHandshake", "3"},
                   {"ServerTime", "4"},
                   {"ResponseTime", "5"}})}},
      {"tcpResponseTime", {summaryRow("tcp", "12.5")}},
      {"tcpDetailedResponseTime", {detailRow({{"ResponseTime", "12.5"}})}},
      {"pgResponseTime", {summaryRow("pg", "3.25")}},
      {"pgDetailedResponseTime", {detailRow({{"ResponseTime", "3.25"}})}},
      {"nslookupResponseTime", {summaryRow("nslookup", "0.5")}},
      {"nslookupDetailedResponseTime", {detailRow({{"ResponseTime", "0.5"}})}},
      {"pingResponseTime", {summaryRow("ping", "20")}},
      {"pingDetailedResponseTime",
       {detailRow({{"BestTime", "1.5"},
                   {"WorstTime", "30"},
                   {"AvgJitter", "2"},
                   {"StdDevJitter", "0.25"},
                   {"CountFailures", "0"},
                   {"DropRate", "0"},
                   {"ResponseTime", "20"}})}},
      {"appResponseTime",
       {{{"time", "1700000000000000000"},
         {"name", "\"db check\""},
         {"status", "\"OK\""},
         {"status_1", "\"OK\""},
         {"type", "\"app\""}}}},
  };
  std::vector<Row> measurements;
  for (const auto& [measurement, rows] : expected) {
    SCOPED_TRACE(measurement);
    measurements.push_back({{"name", "\"" + measurement + "\""}});
    const auto stored = query("SELECT * FROM \"" + measurement + "\"");
    ASSERT_EQ(stored.count(measurement), 1U);
    EXPECT_EQ(stored.at(measurement), rows);
  }
  // Nothing else: no line for the empty page-timing entry, none for the empty DI map.
  EXPECT_EQ(query("SHOW MEASUREMENTS")["measurements"], measurements);

  // Bare numbers are stored as reals; "status" is the only text field. Applications carry no
  // location tag.
  for (const auto& [measurement, keys] : query("SHOW FIELD KEYS")) {
    SCOPED_TRACE(measurement);
    for (const Row& key : keys) {
      const std::string& name = key.at("fieldKey");
      EXPECT_EQ(key.at("fieldType"), name == "\"status\"" ? "\"string\"" : "\"float\"") << name;
    }
  }
  const std::map<std::string, std::vector<Row>> tags = query("SHOW TAG KEYS");
  ASSERT_EQ(tags.count("appResponseTime"), 1U);
  std::set<std::string> appTags;
  for (const Row& key : tags.at("appResponseTime")) appTags.insert(key.at("tagKey"));
  EXPECT_EQ(appTags, (std::set<std::string>{"\"name\"", "\"status\"", "\"type\""}));
}

// The integration check's 1.x probe, answered by the real server: accepted with the right
// credentials, refused (401) with a wrong password.
TEST_F(RealInfluxDB, IntegrationCheckProbeIsAcceptedOnlyWithTheRightPassword) {
  const IntegrationCheckServices services{
      .settings = [] { return std::make_shared<const AppliedSettings>(); },
      .deliveries = outbound_.engine,
      .setRetryPolicy = [](RetryPolicy) {},  // the client keeps the fixture's policy
  };
  const std::string port = endPoint_.substr(endPoint_.find(':') + 1);
  const auto body = [&](std::string_view password) {
    return R"({"integratedTool":"InfluxDB","influxDBVersion":"1.x","influxDBServer":"127.0.0.1",)"
           R"("influxDBPort":")" +
           port + R"(","influxDBUser":")" + kUser + R"(","influxDBPwd":")" + std::string(password) +
           R"(","influxDBSSL":"false"})";
  };
  const CaptureLog log(LogLevel::Debug);
  const IntegrationCheckAnswer accepted = testIntegration(body(kPassword), services);
  EXPECT_EQ(accepted.status, HttpStatus::ok);
  EXPECT_EQ(accepted.text, " Successfully connect to InfluxDB endPoint " + endPoint_);

  const IntegrationCheckAnswer refused = testIntegration(body("wrong"), services);
  EXPECT_EQ(refused.status, HttpStatus::internal_server_error);
  EXPECT_EQ(refused.text, " Could not reach InfluxDB endPoint " + endPoint_);
  EXPECT_TRUE(log.logged("error", "testIntegration - Could not reach the endPoint InfluxDB (" +
                                      endPoint_ + ") with err <nil> - status 401"));
}

}  // namespace
}  // namespace solbrane
