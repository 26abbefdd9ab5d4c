// Results that wait for a busy peer travel together in one request: the peer must receive
// exactly the bodies it would have received one by one, joined as its format wants, and every
// result must still get its own outcome lines.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "capture_log.h"
#include "connectors/result_output.h"
#include "connectors/sample_result.h"
#include "support/loopback_peer.h"
#include "wait_until.h"

namespace solbrane {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackPeer;
using testing::PeerAnswer;
using testing::PeerRequest;

AppliedSettings everyOutputAt(std::uint16_t port) {
  AppliedSettings s;
  const std::string endPoint = "127.0.0.1:" + std::to_string(port);
  s.splunkEndPoint = s.elasticEndPoint = s.influxDBEndPoint = s.canopsisEndPoint = endPoint;
  s.splunkAuthorizationTokenStr = "Splunk t0k3n";
  s.values.splunkIndex = "main";
  s.values.elasticUser = "elastic";
  s.values.elasticPwd = "pw";
  s.values.influxDBIndex = "solbrane";
  s.values.influxDBToken = "t0k3n";
  s.values.influxDBOrg = "org";
  s.values.influxDBBucket = "bucket";
  s.values.canopsisUser = "root";
  return s;
}

SampleResult named(const std::string& name, const std::string& monType) {
  SampleResult r;
  r.record.Name = name;
  r.record.Status = "OK";
  r.record.Location = "Paris";
  r.record.Msg = "fine";
  r.record.Value = 12.5;
  r.record.TimestampEpoch = 1'700'000'000'000;
  r.monType = monType;
  r.timeSent = "2023-11-14 22:13:20";
  return r;
}

struct Posted {
  std::string path;
  SampleResult result;
};

// Three kinds of result, sent after a first one that keeps the peer's only slot busy.
std::vector<Posted> waitingResults() {
  return {
      {"/solbrane/data2solbraneUrl",
       withPhases(named("second", "url"), {"1.5", "2", "3", "4", "5"})},
      {"/solbrane/data2solbranePing",
       withPing(named("third", "ping"), {"1", "2", "3", "4", "0", "0"})},
      {"/solbrane/data2solbraneApp", named("fourth", "app")},
  };
}

// The peer answers at once with 200 until `busy`; then it holds the first request for a while
// and refuses the others with 400 "bad batch".
class Peer {
 public:
  Peer()
      : peer_([this](const PeerRequest&) {
          PeerAnswer answer;
          if (!busy) return answer;
          if (busyRequests_++ == 0) {
            answer.delay = 400ms;
          } else {
            answer.status = 400;
            answer.body = "bad batch";
          }
          return answer;
        }) {}
  LoopbackPeer& loopback() { return peer_; }
  std::atomic<bool> busy{false};

 private:
  std::atomic<int> busyRequests_{0};
  LoopbackPeer peer_;
};

class BatchedOutputs : public ::testing::TestWithParam<Output> {};

TEST_P(BatchedOutputs, CarryTheBodiesSentAloneAndLogEachResultsOutcome) {
  const Output output = GetParam();
  Peer peer;
  const AppliedSettings settings = everyOutputAt(peer.loopback().port());
  DeliveryLimits limits;
  limits.inFlightPerPeer = 1;
  DeliveryEngine engine(limits, [] { return std::make_shared<OutboundClient>(); });

  // Alone, while the peer keeps up: the reference bodies.
  std::string joined;
  for (const Posted& p : waitingResults()) {
    const std::size_t before = peer.loopback().requestCount();
    sendAs(output, p.path, p.result, settings, engine);
    ASSERT_TRUE(waitUntil([&] { return peer.loopback().requestCount() == before + 1; }));
    joined += peer.loopback().requests().back().body;
  }
  const PeerRequest alone = peer.loopback().requests().back();
  ASSERT_TRUE(waitUntil([&] { return engine.stats().inFlight == 0; }));

  const CaptureLog log;
  peer.busy = true;
  const std::size_t before = peer.loopback().requestCount();
  sendAs(output, "/solbrane/data2solbraneUrl", named("first", "url"), settings, engine);
  for (const Posted& p : waitingResults()) sendAs(output, p.path, p.result, settings, engine);
  ASSERT_TRUE(waitUntil([&] { return engine.stats().inFlight == 0; }));

  const auto requests = peer.loopback().requests();
  ASSERT_EQ(requests.size(), before + 2);
  const PeerRequest& batch = requests.back();
  // Each body already ends the way the next may start: lines with a line feed, events with
  // their own closing text.
  EXPECT_EQ(batch.body, joined);
  EXPECT_EQ(batch.target, alone.target);
  const auto withoutLength = [](std::vector<std::pair<std::string, std::string>> headers) {
    std::erase_if(headers, [](const auto& h) { return h.first == "Content-Length"; });
    return headers;
  };
  EXPECT_EQ(withoutLength(batch.headers), withoutLength(alone.headers));

  // Every result of the batch has its own failure line, with the batch's status and answer.
  std::size_t failureLines = 0;
  for (const std::string& line : log.lines()) {
    failureLines += line.find("status 400 / ") != std::string::npos &&
                    line.find("bad batch") != std::string::npos;
  }
  EXPECT_EQ(failureLines, 3U);
  if (output != Output::kInfluxDB2) {  // whose lines name the write, not the result
    for (const char* name : {"[second]", "[third]", "[fourth]"}) {
      EXPECT_TRUE(log.logged("error", std::string(name) + " Failed to send data")) << name;
    }
  }
  const OutputTally tally = engine.outputTallies().at(std::string(outputName(output)));
  EXPECT_EQ(tally.batches, 1U);
  EXPECT_EQ(tally.largestBatch, 3U);
  EXPECT_EQ(tally.failed, 3U);
  EXPECT_EQ(tally.delivered, 4U);  // three alone, and the first of the busy time
}

INSTANTIATE_TEST_SUITE_P(Outputs, BatchedOutputs,
                         ::testing::Values(Output::kSplunk, Output::kElastic, Output::kInfluxDB1,
                                           Output::kInfluxDB2),
                         [](const auto& output) { return std::string(outputName(output.param)); });

TEST(BatchedOutputs, CanopsisEventsStayOneARequestInTheirOrder) {
  Peer peer;
  peer.busy = true;
  const AppliedSettings settings = everyOutputAt(peer.loopback().port());
  DeliveryLimits limits;
  limits.inFlightPerPeer = 1;
  DeliveryEngine engine(limits, [] { return std::make_shared<OutboundClient>(); });
  sendAs(Output::kCanopsis, "/solbrane/data2solbraneUrl", named("first", "url"), settings, engine);
  for (const Posted& p : waitingResults()) {
    sendAs(Output::kCanopsis, p.path, p.result, settings, engine);
  }
  ASSERT_TRUE(waitUntil([&] { return engine.stats().inFlight == 0; }));
  const auto requests = peer.loopback().requests();
  ASSERT_EQ(requests.size(), 4U);
  const std::vector<std::string> names = {"first", "second", "third", "fourth"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_NE(requests[i].body.find("\"component\":\"" + names[i] + "\""), std::string::npos)
        << requests[i].body;
  }
  EXPECT_EQ(engine.outputTallies().at("canopsis").batches, 0U);
}

}  // namespace
}  // namespace solbrane
