/*
 * Checks the JSON events built for Canopsis and how they are delivered, logged and ordered. The
 * first tests compare event texts directly. The delivery tests send a result through sendAs to a
 * peer on the loopback interface, wait for the "took" log line that closes the operation, and only
 * then look at the requests and the log. A scenario yields one event for its result and one for
 * each transaction, and a failed event does not hold back those after it.
 */
#include "connectors/canopsis.h"

#include <gtest/gtest.h>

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

// Stops inside the component string, so whatever is appended must begin with the component's value
// and its closing quote.
const std::string kHead =
    R"({"connector":"Kestrova","connector_name":"Kestrova solbrane","source_type":"api",)"
    R"("event_type":"check","component":")";

// A result with every value filled, so that the events show which of them reach Canopsis.
SampleResult sampleResult() {
  SampleResult r;
  r.monType = "monitor";
  r.record.Name = "checkout";
  r.record.Last = "2023-11-14T09:04:59";
  r.timeSent = "2023-11-14 09:05:00";
  r.record.Status = "OK";
  r.record.Location = "Paris North Gate";
  r.record.Msg = "all good";
  r.record.TimestampEpoch = 1700000000000;
  r.record.Value = 1234.5;
  return r;
}

// Counts lines and not occurrences, so a line holding the text twice counts once.
std::size_t countLines(const CaptureLog& log, std::string_view text) {
  std::size_t count = 0;
  for (const std::string& line : log.lines()) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

struct ResultCase {
  std::string name;
  std::string status;
  std::string msg;
  std::string event;
};

// OK, MINOR, MAJOR and ERROR give states 0 to 3 with the record's message as output. Any other
// status, including lower-case ok and an empty one, gives state 1 and a sentence naming the
// scenario and the status, and the message is dropped. The name serves as both component and
// resource.
TEST(CanopsisEvents, ResultEventTakesStateAndOutputFromTheStatus) {
  const std::vector<ResultCase> cases{
      {"checkout", "OK", "all good",
       kHead + R"(checkout","resource":"checkout","state":0,"output":"all good"})"},
      {"checkout", "MINOR", "slow",
       kHead + R"(checkout","resource":"checkout","state":1,"output":"slow"})"},
      {"checkout", "MAJOR", "slower",
       kHead + R"(checkout","resource":"checkout","state":2,"output":"slower"})"},
      {"checkout", "ERROR", "broken",
       kHead + R"(checkout","resource":"checkout","state":3,"output":"broken"})"},
      {"checkout", "CRITICAL", "not sent",
       kHead + R"(checkout","resource":"checkout","state":1,)"
               R"("output":"scenario checkout finished with status CRITICAL"})"},
      {"checkout", "ok", "not sent",
       kHead + R"(checkout","resource":"checkout","state":1,)"
               R"("output":"scenario checkout finished with status ok"})"},
      {"checkout", "", "not sent",
       kHead + R"(checkout","resource":"checkout","state":1,)"
               R"("output":"scenario checkout finished with status "})"},
      {"checkout", "OK", "said \"hi\"\nthen left",
       kHead + R"(checkout","resource":"checkout","state":0,"output":"said \"hi\"\nthen left"})"},
      {"shop \"A\"", "DOWN\t", "not sent",
       kHead + R"(shop \"A\"","resource":"shop \"A\"","state":1,)"
               R"("output":"scenario shop \"A\" finished with status DOWN\t"})"},
  };
  for (const ResultCase& c : cases) {
    SampleResult r = sampleResult();
    r.record.Name = c.name;
    r.record.Status = c.status;
    r.record.Msg = c.msg;
    // quoteText makes an empty status or one with a tab visible in the failure message.
    EXPECT_EQ(canopsisResultEvent(r.record), c.event) << "status " << quoteText(c.status);
  }
}

struct TransactionCase {
  std::string transaction;
  double value;
  std::string event;
};

// The component stays the scenario while the resource names the transaction, and the state is 1
// whatever the duration. Durations carry no trailing zeros, so 1200 stays 1200, and 1500000 is
// written as 1.5e+06.
TEST(CanopsisEvents, TransactionEventIsMinorWithTheDurationInShortestForm) {
  const std::string head = kHead + R"(checkout","resource":")";
  const std::vector<TransactionCase> cases{
      {"login", 1234.5,
       head + R"(login","state":1,"output":"scenario checkout finished successfully - )"
              R"(transaction login took 1234.5 sec."})"},
      {"pay", 1200,
       head + R"(pay","state":1,"output":"scenario checkout finished successfully - )"
              R"(transaction pay took 1200 sec."})"},
      {"step \"2\"", 1.5e6,
       head + R"(step \"2\"","state":1,"output":"scenario checkout finished successfully - )"
              R"(transaction step \"2\" took 1.5e+06 sec."})"},
  };
  for (const TransactionCase& c : cases) {
    EXPECT_EQ(canopsisTransactionEvent("checkout", c.transaction, c.value), c.event)
        << c.transaction;
  }
}

// Sends to a LoopbackPeer with the Canopsis credentials of the test.
class CanopsisDelivery : public ::testing::Test {
 protected:
  // The Authorization header expected in the tests depends on these two values, so they can only
  // be changed together with it.
  void SetUp() override { useCredentials("ops", "s3cret"); }

  void useCredentials(const std::string& user, const std::string& password) {
    settings_.values.canopsisUser = user;
    settings_.values.canopsisPwd = password;
  }

  // A peer's port is known only once it exists, so this comes after the peer is created and before
  // send. The endpoint carries no scheme, and log lines show it in that form.
  void towards(std::uint16_t port) {
    settings_.canopsishttpMode = "http://";
    settings_.canopsisEndPoint = "127.0.0.1:" + std::to_string(port);
  }

  // Does not wait for delivery. A caller has to wait for the operation's log line before reading
  // requests, or it may see too few of them.
  void send(std::string_view path, const SampleResult& r) {
    sendAs(Output::kCanopsis, path, r, settings_, outbound_.engine);
  }

  // Status and body are captured by value because the peer calls the handler after the arguments
  // here are gone.
  static LoopbackPeer::Handler answering(int status, const std::string& body) {
    return [status, body](const PeerRequest&) {
      PeerAnswer answer;
      answer.status = status;
      answer.body = body;
      return answer;
    };
  }

  AppliedSettings settings_;
  TestOutbound outbound_;  // no retries: a dead peer fails at once
};

TEST_F(CanopsisDelivery, ScenarioSendsItsEventThenEachTransactionInOrder) {
  const CaptureLog log;
  const LoopbackPeer peer(answering(200, "{}"));
  towards(peer.port());
  SampleResult r = sampleResult();
  r.record.Status = "ERROR";
  r.record.Msg = "step 2 failed";
  r.record.Transactions = NumberMap{{"login", 2.5}, {"pay", 1200}};
  send("/solbrane/data2solbrane", r);

  // The line is written once the last transaction has its outcome, so all three requests have
  // arrived by then.
  ASSERT_TRUE(waitUntil([&] { return log.contains("==> send2Canopsis took"); }));
  const std::vector<PeerRequest> requests = peer.requests();
  ASSERT_EQ(requests.size(), 3U);
  for (const PeerRequest& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v2/event");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Basic b3BzOnMzY3JldA==");
  }
  // Indexing the requests checks their order too: the result first, then login, then pay. The
  // ERROR status sets state 3 in the result event only; the transaction events keep state 1 and
  // their own sentence.
  EXPECT_EQ(requests[0].body,
            kHead + R"(checkout","resource":"checkout","state":3,"output":"step 2 failed"})");
  EXPECT_EQ(requests[1].body, kHead + R"(checkout","resource":"login","state":1,"output":)"
                                      R"("scenario checkout finished successfully - )"
                                      R"(transaction login took 2.5 sec."})");
  EXPECT_EQ(requests[2].body, kHead + R"(checkout","resource":"pay","state":1,"output":)"
                                      R"("scenario checkout finished successfully - )"
                                      R"(transaction pay took 1200 sec."})");
  EXPECT_TRUE(log.logged("debug", "send2Canopsis - [checkout] Data sent successfully"));
  EXPECT_TRUE(
      log.logged("debug", "send2Canopsis - [checkout] Transaction login data sent successfully"));
  EXPECT_TRUE(
      log.logged("debug", "send2Canopsis - [checkout] Transaction pay data sent successfully"));
  // The duration is logged once for the whole scenario, not once for each event.
  EXPECT_EQ(countLines(log, "==> send2Canopsis took"), 1U);
}

TEST_F(CanopsisDelivery, RefusedEventsAreLoggedAndTheFollowingOnesStillSent) {
  const CaptureLog log;
  // The result event is refused, the first transaction too, the second accepted.
  const LoopbackPeer peer([](const PeerRequest& request) {
    PeerAnswer answer;
    // The resource tells the events apart. The result event has the scenario's name there and so
    // falls through to the last branch.
    if (request.body.find("\"resource\":\"login\"") != std::string::npos) {
      answer.status = 404;
      // The blanks and line feed around the answer are there to be trimmed: the log line expected
      // below ends in "response no such route".
      answer.body = "  no such route \n";
    } else if (request.body.find("\"resource\":\"pay\"") != std::string::npos) {
      answer.status = 201;
    } else {
      answer.status = 400;
      answer.body = "\n bad event\t";
    }
    return answer;
  });
  towards(peer.port());
  SampleResult r = sampleResult();
  r.record.Transactions = NumberMap{{"login", 2.5}, {"pay", 1200}};
  send("/solbrane/data2solbrane", r);

  ASSERT_TRUE(waitUntil([&] { return log.contains("==> send2Canopsis took"); }));
  EXPECT_EQ(peer.requestCount(), 3U);
  // The peer did answer, so the error is written as <nil> and the status and response carry the
  // reason. Compare the unreachable peer below, where an error takes its place.
  EXPECT_TRUE(
      log.logged("error", "send2Canopsis - [checkout] Failed to send data to the endPoint " +
                              settings_.canopsisEndPoint +
                              " with err <nil> - status 400 / response bad event"));
  EXPECT_TRUE(log.logged("error",
                         "send2Canopsis - [checkout] Failed to send transaction login data to the "
                         "endPoint " +
                             settings_.canopsisEndPoint +
                             " with err <nil> - status 404 / response no such route"));
  EXPECT_TRUE(
      log.logged("debug", "send2Canopsis - [checkout] Transaction pay data sent successfully"));
}

struct AnswerCase {
  int status;
  std::string body;
  std::string line;  // after "<prefix> "
  std::string level;
};

TEST_F(CanopsisDelivery, SingleEventOperationsAcceptOnly200And201) {
  const std::vector<AnswerCase> cases{
      {200, "{}", "Data sent successfully", "debug"},
      {201, "", "Data sent successfully", "debug"},
      {400, " \n{\"error\":\"bad\"} \n",
       "Failed to send data to the endPoint {} with err <nil> - status 400 / response "
       "{\"error\":\"bad\"}",
       "error"},
  };
  for (const AnswerCase& c : cases) {
    // Each case has its own log and peer; otherwise lines left by an earlier case would satisfy
    // the waits at once.
    const CaptureLog log;
    const LoopbackPeer peer(answering(c.status, c.body));
    towards(peer.port());
    SampleResult r = sampleResult();
    std::string line = c.line;
    // The table is written before any peer has a port, so {} marks where the endpoint goes. The
    // success lines have no such mark and are used unchanged.
    if (const auto at = line.find("{}"); at != std::string::npos) {
      line.replace(at, 2, settings_.canopsisEndPoint);
    }

    r.monType = "url";
    send("/solbrane/data2solbraneUrl", r);
    // Waiting here keeps the two operations apart: the url result has finished before the app
    // result is sent.
    ASSERT_TRUE(waitUntil([&] { return log.contains("==> sendObj2Canopsis took"); }));
    EXPECT_TRUE(log.logged(c.level, "sendObj2Canopsis - [url][checkout] " + line)) << c.status;

    // Every kind but scenarios and HTTP results is logged under the TCP name.
    r.monType = "app";
    send("/solbrane/data2solbraneApp", r);
    ASSERT_TRUE(waitUntil([&] { return log.contains("==> sendTcp2Canopsis took"); }));
    EXPECT_TRUE(log.logged(c.level, "sendTcp2Canopsis - [app][checkout] " + line)) << c.status;

    const std::vector<PeerRequest> requests = peer.requests();
    // sampleResult has no transactions, so each of the two sends makes exactly one request. Both
    // carry the same event, since the kind of result affects the log line and not the body.
    ASSERT_EQ(requests.size(), 2U);
    for (const PeerRequest& request : requests) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.target, "/api/v2/event");
      EXPECT_EQ(request.header("Content-Type"), "application/json");
      EXPECT_EQ(request.header("Authorization"), "Basic b3BzOnMzY3JldA==");
      EXPECT_EQ(request.body,
                kHead + R"(checkout","resource":"checkout","state":0,"output":"all good"})");
    }
  }
}

TEST_F(CanopsisDelivery, EmptyCredentialsAreStillSent) {
  // Replaces the values set in SetUp, and must come before send, which passes the settings on.
  useCredentials("", "");
  const CaptureLog log;
  const LoopbackPeer peer(answering(200, ""));
  towards(peer.port());
  send("/solbrane/data2solbraneTcp", sampleResult());
  ASSERT_TRUE(waitUntil([&] { return log.contains("==> sendTcp2Canopsis took"); }));
  ASSERT_EQ(peer.requestCount(), 1U);
  EXPECT_EQ(peer.requests()[0].header("Authorization"), "Basic Og==");
}

TEST_F(CanopsisDelivery, UnreachableCanopsisGivesStatusZeroForEveryEvent) {
  const CaptureLog log;
  // Nothing listens on this port, so no connection is made and there is no HTTP status to report.
  towards(testing::closedLoopbackPort());
  SampleResult r = sampleResult();
  r.record.Transactions = NumberMap{{"login", 2.5}};
  // One transaction is enough to show that it is still tried after the result event has failed.
  send("/solbrane/data2solbrane", r);
  ASSERT_TRUE(waitUntil([&] { return log.contains("==> send2Canopsis took"); }));

  const std::string where = " to the endPoint " + settings_.canopsisEndPoint + " with err ";
  const std::string noAnswer = " - status 0 / response \"";  // the line's closing quote
  std::size_t resultLines = 0;
  std::size_t transactionLines = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("level=error") == std::string::npos) continue;
    // The wording of a connection error depends on the system, so the line is checked in parts:
    // the endpoint, an error other than <nil>, and an ending with status 0 and an empty response.
    // Captured lines include their line feed, hence the "\n" in the ending.
    const bool failed = line.find(where) != std::string::npos &&
                        line.find("with err <nil>") == std::string::npos &&
                        line.ends_with(noAnswer + "\n");
    // "Failed to send data" does not occur in the transaction's message, so one line can raise
    // only one of the two counters.
    if (failed && line.find("[checkout] Failed to send data") != std::string::npos) {
      ++resultLines;
    }
    if (failed &&
        line.find("[checkout] Failed to send transaction login data") != std::string::npos) {
      ++transactionLines;
    }
  }
  // Exactly one line each also shows that a failed event is neither tried nor reported twice,
  // which depends on the engine being set up without retries.
  EXPECT_EQ(resultLines, 1U);
  EXPECT_EQ(transactionLines, 1U);
}

}  // namespace
}  // namespace solbrane
