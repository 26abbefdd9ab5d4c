/*
 * Checks the events built for Splunk as exact text, then sends results through a delivery engine
 * to a peer on the loopback address. Each body case pairs a builder call with its expected text,
 * and the text is also parsed back to prove that it is a sequence of JSON objects. The delivery
 * cases use the same builders to predict what the peer receives, so they check the choice of
 * builder, the request and the log lines rather than the body format. The outcome of a send is
 * awaited through its log lines before anything else is checked.
 */
#include "connectors/splunk.h"

#include <gtest/gtest.h>

#include <boost/json/parser.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// The sample's time stamp of 1700000000000 ms, as Splunk gets it (in ns).
constexpr std::int64_t kStampNs = 1700000000000LL * 1000000;

// Sets only what the body builders share; phases and ping statistics are added by withPhases and
// withPing. The value 1234.5 tells two number forms apart: a summary writes it as the number
// 1234.500000, the details as the text "1234.50".
SampleResult sampleResult(std::string monType) {
  SampleResult r;
  r.monType = std::move(monType);
  r.record.Name = "Shop";
  r.record.Last = "14/11/2023 09:04:58";
  r.timeSent = "2023-11-14 09:05:00";
  r.record.Status = "OK";
  r.record.Location = "Paris north site";
  r.record.Msg = "all good";
  r.record.TimestampEpoch = 1700000000000;
  r.record.Value = 1234.5;
  return r;
}

// What every event of the sample result starts with, up to and including the status.
std::string head(std::string_view index, std::string_view envelope, std::string_view monType) {
  // Leaves both the event object and the object around it open, so the caller appends the
  // remaining fields and closes them with "}} ". The envelope is the text between the index and
  // the "event" key.
  return "{\"index\":\"" + std::string(index) + "\"" + std::string(envelope) +
         "\"event\":{\"name\":\"Shop\",\"monType\":\"" + std::string(monType) +
         "\",\"timestampCreated\":1700000000000000000,\"timeCreated\":\"14/11/2023 09:04:58\","
         "\"timeSent\":\"2023-11-14 09:05:00\",\"status\":\"OK\"";
}
// A scenario event has a bare comma after its index, while the other types have a comma and a
// blank. The bodies are compared as text, so the two heads can't be merged.
std::string scenarioHead() { return head("idx", ",", "monitor"); }
std::string otherHead(std::string_view monType) { return head("idx", ", ", monType); }
const std::string kLocation = ",\"location\":\"Paris north site\"";
// Reads kLocation while it is being initialised, so it must stay below it. Its end closes the
// event and the object around it and adds the blank that separates events.
const std::string kSummaryTail =
    kLocation + ",\"responseTime\":1234.500000,\"msg\":\"all good\"}} ";

// Splits a body into its events, requiring each to be one JSON object followed by exactly one
// space and nothing else around them.
std::vector<boost::json::object> eventsOf(const std::string& body) {
  std::vector<boost::json::object> events;
  std::size_t at = 0;
  while (at < body.size()) {
    // A parser holds one value, so each event gets a new one. write_some stops after a complete
    // value and reports the bytes it used, where write would treat the next event as an error.
    boost::json::parser parser;
    boost::system::error_code error;
    // Consumes one complete value and the white space after it.
    const std::size_t used = parser.write_some(body.data() + at, body.size() - at, error);
    EXPECT_FALSE(error) << body.substr(at);
    // EXPECT does not leave the function, and ASSERT can't be used in one that returns a value.
    // Hence the explicit return: it avoids releasing a value that was not parsed, and the empty
    // list then fails the caller's count.
    if (error) return {};
    const boost::json::value value = parser.release();
    EXPECT_TRUE(value.is_object());
    if (!value.is_object()) return {};
    events.push_back(value.as_object());
    at += used;
    // The used bytes include the white space after the event, so the last two must be "} ". A
    // missing blank would end in "}}" and a doubled one in two blanks. The lower bound on used
    // keeps the look back inside this event.
    EXPECT_TRUE(used >= 2 && body.substr(at - 2, 2) == "} ")
        << "no single blank after event " << events.size();
  }
  return events;
}

// The body is built only when the test calls build, so a failure inside a builder is reported
// under the case's name. The events field is the number of objects expected in the body.
struct BodyCase {
  std::string name;
  std::function<std::string()> build;
  std::string expected;
  std::size_t events;
};

// Scenario results: a summary, then an event per transaction and per page timing.
std::vector<BodyCase> scenarioBodyCases() {
  std::vector<BodyCase> cases;
  cases.push_back({"EmptyScenarioIsOneSummary",
                   [] { return splunkScenarioBody("idx", sampleResult("monitor").view()); },
                   scenarioHead() + kSummaryTail, 1});
  // Four events: the summary, one for each of the two transactions, and one FCP event. The empty
  // FCP text of Search gives no event, and the 1523 of Login is written as a number, without
  // quotes.
  cases.push_back({"ScenarioTransactionsAndFcp",
                   [] {
                     SampleResult r = sampleResult("monitor");
                     r.record.Transactions = NumberMap{{"Login", 1.25}, {"Search", 0.5}};
                     r.record.FCP = TextMap{{"Login", "1523"}, {"Search", ""}};
                     return splunkScenarioBody("idx", r.view());
                   },
                   scenarioHead() + kSummaryTail + scenarioHead() + kLocation +
                       ",\"transactionName\":\"Login\",\"responseTime\":1.250000}} " +
                       scenarioHead() + kLocation +
                       ",\"transactionName\":\"Search\",\"responseTime\":0.500000}} " +
                       scenarioHead() + kLocation +
                       ",\"transactionName\":\"Login\",\"responseTimeFCP\":1523}} ",
                   4});
  // A page timing is copied as it was written if it is a valid JSON number, so 2.5e3 is not turned
  // into 2500. "01" has a leading zero, "n/a" is no number and " 7" starts with a blank, so Cart
  // gets no event. That leaves the summary and Login's PLT, DI and NL events, in this order.
  cases.push_back(
      {"PageTimingKeysAndNonNumbersLeftOut",
       [] {
         SampleResult r = sampleResult("monitor");
         r.record.PLT = TextMap{{"Login", "2.5e3"}, {"Cart", "01"}};
         r.record.DI = TextMap{{"Login", "-0.75"}, {"Cart", "n/a"}};
         r.record.NL = TextMap{{"Login", "0"}, {"Cart", " 7"}};
         return splunkScenarioBody("idx", r.view());
       },
       scenarioHead() + kSummaryTail + scenarioHead() + kLocation +
           ",\"transactionName\":\"Login\",\"responseTimePLT\":2.5e3}} " + scenarioHead() +
           kLocation + ",\"transactionName\":\"Login\",\"responseTimeDI\":-0.75}} " +
           scenarioHead() + kLocation + ",\"transactionName\":\"Login\",\"responseTimeNL\":0}} ",
       4});
  return cases;
}

// Every case: the scenario ones, then those of the other monitor types.
std::vector<BodyCase> bodyCases() {
  std::vector<BodyCase> cases = scenarioBodyCases();
  cases.push_back(
      {"UrlSummaryThenPhases",
       [] {
         return splunkHttpBody(
             "idx", withPhases(sampleResult("url"), {"1.2", "3.4", "5.6", "7.8", "9.0"}).view());
       },
       otherHead("url") + kSummaryTail + otherHead("url") + kLocation +
           ",\"DNSLookup\":\"1.2\",\"TCPConnTime\":\"3.4\",\"TLSHandshake\":\"5.6\","
           "\"ServerTime\":\"7.8\",\"ResponseTime\":\"9.0\",\"msg\":\"all good\"}} ",
       2});
  cases.push_back({"TcpResponseTimeWithTwoDecimals",
                   [] { return splunkTcpBody("idx", sampleResult("tcp").view()); },
                   otherHead("tcp") + kSummaryTail + otherHead("tcp") + kLocation +
                       ",\"ResponseTime\":\"1234.50\",\"msg\":\"all good\"}} ",
                   2});
  // Each statistic has a value of its own, so two swapped fields would show in the text. They are
  // written as quoted texts, which "0%" needs.
  cases.push_back(
      {"PingStatisticsInOrder",
       [] {
         return splunkPingBody(
             "idx", withPing(sampleResult("ping"), {"1", "9", "0.5", "0.1", "0", "0%"}).view());
       },
       otherHead("ping") + kSummaryTail + otherHead("ping") + kLocation +
           ",\"BestTime\":\"1\",\"WorstTime\":\"9\",\"AvgJitter\":\"0.5\",\"StdDevJitter\":"
           "\"0.1\",\"CountFailures\":\"0\",\"DropRate\":\"0%\",\"ResponseTime\":\"1234.50\","
           "\"msg\":\"all good\"}} ",
       2});
  // The sample does carry a location and a value, so their absence here comes from the builder.
  // There is no details event either, hence a count of one.
  cases.push_back({"AppHasNoLocationNorResponseTime",
                   [] { return splunkAppBody("idx", sampleResult("app").view()); },
                   otherHead("app") + ",\"msg\":\"all good\"}} ", 1});
  // The quote, the line break and the backslash of the message must be escaped in both events, or
  // the body would not parse. The nslookup type shares the TCP builder and differs only in the
  // monType written.
  cases.push_back(
      {"MessageEscapedAndEmptyIndex",
       [] {
         SampleResult r = sampleResult("nslookup");
         r.record.Msg = "said \"no\"\nthen \\ left";
         return splunkTcpBody("", r.view());
       },
       head("", ", ", "nslookup") + kLocation +
           ",\"responseTime\":1234.500000,\"msg\":\"said \\\"no\\\"\\nthen \\\\ left\"}} " +
           head("", ", ", "nslookup") + kLocation +
           ",\"ResponseTime\":\"1234.50\",\"msg\":\"said \\\"no\\\"\\nthen \\\\ left\"}} ",
       2});
  return cases;
}

// The text comparison pins the format and the parse proves that it is valid JSON, which a wrong
// expected text could hide. The count is asserted because front() needs at least one event.
// as_int64 also requires the stamp to be a plain integer; 1.7e18 still fits in 64 bits.
TEST(SplunkBodies, AreExactAndParseAsASequenceOfEvents) {
  for (const BodyCase& c : bodyCases()) {
    SCOPED_TRACE(c.name);
    const std::string body = c.build();
    EXPECT_EQ(body, c.expected);
    const auto events = eventsOf(body);
    ASSERT_EQ(events.size(), c.events);
    // Values survive the escaping unchanged.
    EXPECT_EQ(events.front().at("event").at("timestampCreated").as_int64(), kStampNs);
  }
  // Reads the message back through the parser: the quote and the line break must come out as they
  // went in.
  SampleResult app = sampleResult("app");
  app.record.Msg = "said \"no\"\nthen";
  const auto events = eventsOf(splunkAppBody("idx", app.view()));
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].at("event").at("msg").as_string(), "said \"no\"\nthen");
}

// Each text is looked up on its own, so their order in the log is not checked. An empty list gives
// true.
bool allLogged(const CaptureLog& log, std::string_view level,
               const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    if (!log.logged(level, text)) return false;
  }
  return true;
}

PeerAnswer answer(int status, std::string body) {
  return testing::peerAnswer(status, std::move(body));
}

class SplunkDelivery : public ::testing::Test {
 protected:
  // The scheme and the end point are separate settings, and the end point is host and port without
  // a path. The token includes its "Splunk " word, because the tests expect it unchanged in the
  // Authorization header.
  static AppliedSettings settingsFor(std::uint16_t port, std::string token) {
    AppliedSettings settings;
    settings.values.splunkIndex = "main_idx";
    settings.splunkhttpMode = "http://";
    settings.splunkEndPoint = "127.0.0.1:" + std::to_string(port);
    settings.splunkAuthorizationTokenStr = std::move(token);
    return settings;
  }

  // The path must equal a kind's route as registered, placeholders such as ":dbname" included;
  // sendAs reports a test failure if no kind has it.
  void send(std::string_view path, const SampleResult& r, const AppliedSettings& settings) {
    sendAs(Output::kSplunk, path, r, settings, outbound_.engine);
  }

  TestOutbound outbound_;  // no retries: an unreachable collector fails at once
};

// The prefix and labels are kept apart from the name because they can differ: sendObj2Splunk logs
// under send2Splunk.
struct OperationCase {
  std::string name;
  std::string path;  // the kind's route
  SampleResult result;
  std::function<std::string(const ResultView&)> body;  // as the builders make it
  std::string prefix;                                  // of the outcome lines
  std::vector<std::string> labels;
};

// The order matters, since the failure test picks its operations by index. The index lambda binds
// "main_idx", which must match the splunkIndex in settingsFor. The scenario has one transaction
// and one FCP timing, so its body holds three events.
std::vector<OperationCase> operationCases() {
  SampleResult scenario = sampleResult("monitor");
  scenario.record.Transactions = NumberMap{{"Login", 2}};
  scenario.record.FCP = TextMap{{"Login", "15"}};
  const auto index = [](auto build) {
    return [build](const ResultView& v) { return build("main_idx", v); };
  };
  return {
      {"send2Splunk",
       "/solbrane/data2solbrane",
       scenario,
       index(splunkScenarioBody),
       "send2Splunk - [Shop]",
       {"==> send2Splunk"}},
      {"sendObj2Splunk",
       "/solbrane/data2solbraneApi",
       withPhases(sampleResult("api"), {"1", "2", "3", "4", "5"}),
       index(splunkHttpBody),
       "send2Splunk - [Shop]",
       {"==> send2Splunk"}},
      {"sendTcp2Splunk",
       "/solbrane/:dbname/data2solbrane2",
       sampleResult("postgres"),
       index(splunkTcpBody),
       "sendDataToSplunk - [postgres][Shop]",
       {"==> sendTcp2Splunk", "==> sendDataToSplunk"}},
      {"sendNslookup2Splunk",
       "/solbrane/data2solbraneNslookup",
       sampleResult("nslookup"),
       index(splunkTcpBody),
       "sendDataToSplunk - [nslookup][Shop]",
       {"==> sendNslookup2Splunk", "==> sendDataToSplunk"}},
      {"sendPing2Splunk",
       "/solbrane/data2solbranePing",
       withPing(sampleResult("ping"), {"1", "2", "3", "4", "5", "6"}),
       index(splunkPingBody),
       "sendDataToSplunk - [ping][Shop]",
       {"==> sendPing2Splunk", "==> sendDataToSplunk"}},
      {"sendApp2Splunk",
       "/solbrane/data2solbraneApp",
       sampleResult("app"),
       index(splunkAppBody),
       "sendDataToSplunk - [app][Shop]",
       {"==> sendApp2Splunk", "==> sendDataToSplunk"}},
  };
}

TEST_F(SplunkDelivery, EveryOperationPostsItsEventsAndLogsSuccess) {
  LoopbackPeer peer([](const PeerRequest&) { return answer(200, "{}"); });
  for (const OperationCase& c : operationCases()) {
    SCOPED_TRACE(c.name);
    // The first two operations share their prefix and label, so with one log for the whole loop
    // the second would find the first one's lines and not wait for its own.
    const CaptureLog log;
    const std::size_t before = peer.requestCount();
    send(c.path, c.result, settingsFor(peer.port(), "Splunk 0d1e-token"));

    std::vector<std::string> timings;
    timings.reserve(c.labels.size());
    // The duration after "took " varies from run to run, so only the fixed part is looked for.
    for (const std::string& label : c.labels) timings.push_back(label + " took ");
    ASSERT_TRUE(waitUntil([&] {
      return log.logged("debug", c.prefix + " Data sent successfully") &&
             allLogged(log, "trace", timings);
    }));
    EXPECT_FALSE(log.logged("error", "Failed to send data"));
    // The peer serves all the operations, so the count is taken relative to the one before the
    // send. It also makes sure that back() has a request to return.
    ASSERT_EQ(peer.requestCount(), before + 1);
    const PeerRequest request = peer.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/services/collector");
    EXPECT_EQ(request.header("Authorization"), "Splunk 0d1e-token");
    // No type of our own: the client's default for a text body.
    EXPECT_EQ(request.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(request.body, c.body(c.result.view()));
  }
}

TEST_F(SplunkDelivery, AnyOtherStatusIsAFailureWithTheTrimmedAnswer) {
  struct FailureCase {
    int status;
    std::string answer;
    std::size_t operation;  // index into operationCases()
  };
  // The 201 case shows that a status other than 200 fails even if the answer says "Success". The
  // indices choose the scenario, the TCP and the app operation; the blanks around two of the
  // answers must be gone from the log line.
  const std::vector<FailureCase> failures = {
      {201, "  {\"text\":\"Success\",\"code\":0}  ", 0},
      {403, " {\"text\":\"Invalid token\",\"code\":4} ", 2},
      {400, "No data", 5},
  };
  const auto operations = operationCases();
  for (const FailureCase& f : failures) {
    const OperationCase& c = operations[f.operation];
    SCOPED_TRACE(c.name + " " + std::to_string(f.status));
    LoopbackPeer peer([&f](const PeerRequest&) { return answer(f.status, f.answer); });
    const CaptureLog log;
    const AppliedSettings settings = settingsFor(peer.port(), "Splunk bad");
    send(c.path, c.result, settings);

    // With an answer received there is no transport error, so "<nil>" stands in its place. The 403
    // case thus ends in "with err <nil> - status 403 / response " and the trimmed answer.
    const std::string line = c.prefix + " Failed to send data to the endPoint " +
                             settings.splunkEndPoint + " with err <nil> - status " +
                             std::to_string(f.status) + " / response " +
                             std::string(trimSpaces(f.answer));
    ASSERT_TRUE(waitUntil([&] {
      return log.logged("error", line) && log.logged("trace", c.labels.back() + " took ");
    }));
    EXPECT_FALSE(log.logged("debug", "Data sent successfully"));
    EXPECT_EQ(peer.requestCount(), 1U);
  }
}

// The error text of a refused connection depends on the platform, so the test matches what stands
// before and after it and leaves the text itself open.
TEST_F(SplunkDelivery, UnreachableCollectorLogsTheTransportError) {
  const CaptureLog log;
  const AppliedSettings settings = settingsFor(testing::closedLoopbackPort(), "Splunk t");
  send("/solbrane/data2solbranePing", sampleResult("ping"), settings);

  const std::string prefix =
      "sendDataToSplunk - [ping][Shop] Failed to send data to the endPoint " +
      settings.splunkEndPoint + " with err ";
  ASSERT_TRUE(waitUntil([&] {
    return log.logged("error", prefix) &&
           allLogged(log, "trace", {"==> sendDataToSplunk took ", "==> sendPing2Splunk took "});
  }));
  // Keeps the last error line, or stays empty if there is none, in which case the first check
  // below fails.
  std::string failure;
  for (const std::string& line : log.lines()) {
    if (line.find("level=error") != std::string::npos) failure = line;
  }
  // The message is quoted in the line: it ends with the empty answer and the closing quote.
  EXPECT_NE(failure.find(" - status 0 / response \""), std::string::npos) << failure;
  // Neither the mark for no error nor an empty error text may appear; an empty one would leave two
  // blanks before the dash.
  EXPECT_EQ(failure.find("with err <nil>"), std::string::npos) << failure;
  EXPECT_EQ(failure.find("with err  - status"), std::string::npos) << failure;
}

}  // namespace
}  // namespace solbrane
