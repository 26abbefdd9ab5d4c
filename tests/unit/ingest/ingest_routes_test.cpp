/*
 * Posts results to the ingestion routes through an in-memory router and checks which output
 * operations each route starts, what lands in the store and how often the settings are read. The
 * outputs all point at one loopback peer that answers 200, and the operations are recognised by
 * the timing lines they log. Deliveries may still be running when the answer returns, so the tests
 * wait on the captured log or on the peer's request count, and flush the store before reading it.
 * The outputs are off until a test switches them on, which it must do before posting.
 */
#include "ingest/ingest_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture_log.h"
#include "core/time_text.h"
#include "fake_clock.h"
#include "outbound/client.h"
#include "status/counters.h"
#include "status/loss_lines.h"
#include "store/key_ops.h"
#include "store/layout.h"
#include "support/loopback_peer.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace solbrane {
namespace {

using testing::LoopbackPeer;
using testing::PeerAnswer;
using testing::PeerRequest;

// The "Name" value is the key under which the tests read the stored body back.
constexpr std::string_view kBody =
    R"({"Name":"probe 1","Status":"OK","Location":"Lab","TimestampEpoch":1700000000000,"Value":2})";

// The timing labels of the captured lines ("==> send2Splunk took 2ms" gives "send2Splunk"),
// but those of the routes themselves.
std::multiset<std::string> operationLabels(const CaptureLog& log) {
  // A multiset keeps duplicates, so an operation that runs twice where once is expected makes the
  // comparison fail.
  std::multiset<std::string> labels;
  for (const std::string& line : log.lines()) {
    const auto start = line.find("msg=\"==> ");
    const auto end = line.find(" took ");
    if (start == std::string::npos || end == std::string::npos) continue;
    // The marker searched for above is 9 characters long, so the label starts at start + 9 and has
    // end - start - 9 characters. Lines lacking either marker were skipped before this, which
    // keeps both positions valid.
    std::string label = line.substr(start + 9, end - start - 9);
    if (!label.starts_with("data2solbrane")) labels.insert(std::move(label));
  }
  return labels;
}

// The routes without a server: every output switched on and pointed at one loopback peer that
// accepts everything, a store, result files and a delivery loop of their own, and a fake clock.
class IngestionRoutes : public ::testing::Test {
 protected:
  // The buckets must exist before a result is posted, since the routes write into them. Each call
  // of the settings function is counted, which lets a test see how many snapshots one request
  // takes.
  IngestionRoutes() {
    createBuckets(dbs_, kStartupBuckets);
    Router::Group group = router_.group("/");
    addIngestionRoutes(group, IngestionServices{
                                  .settings =
                                      [this] {
                                        ++snapshots_;
                                        return settings_;
                                      },
                                  .store = store_,
                                  .lines = lines_,
                                  .deliveries = deliveries_,
                                  .clients = clients_,
                                  .clock = clock_,
                              });
  }

  // The version only selects the InfluxDB operations; the other outputs take no notice of it in
  // the expected labels. Every end point gets the peer's actual port, so nothing leaves the
  // machine.
  void switchEveryOutputOn(std::string influxVersion) {
    AppliedSettings s;
    for (std::string* on : {&s.values.influxDBEnabled, &s.values.splunkEnabled,
                            &s.values.elasticEnabled, &s.values.canopsisEnabled}) {
      *on = "true";
    }
    s.values.influxDBVersion = std::move(influxVersion);
    const std::string endPoint = "127.0.0.1:" + std::to_string(peer_.port());
    for (std::string* end :
         {&s.influxDBEndPoint, &s.splunkEndPoint, &s.elasticEndPoint, &s.canopsisEndPoint}) {
      *end = endPoint;
    }
    // The settings are replaced as a whole and never edited in place, so work that still holds the
    // earlier pointer goes on with the earlier values.
    settings_ = std::make_shared<const AppliedSettings>(std::move(s));
  }

  // A deferred answer is run right here on the test's thread, so the handler has finished when
  // this returns, though the deliveries it started may not have.
  HttpResponse post(const std::string& target, std::string_view body = kBody) {
    HttpRequest request{HttpVerb::post, target, 11};
    request.body() = std::string(body);
    HandlerOutcome outcome = router_.dispatch(std::move(request));
    if (auto* ready = std::get_if<HttpResponse>(&outcome)) return std::move(*ready);
    return std::get<DeferredAnswer>(outcome)();
  }

  // Members are built from top to bottom and destroyed in reverse, and later ones take earlier
  // ones: store_ needs dbs_, counters_ and losses_, lines_ needs the clock and housekeeping_, and
  // deliveries_ needs clients_. Keep that order when adding one. The directory stands first so
  // that it outlives the databases opened in it.
  const TempDir root_;
  StoreRegistry dbs_{root_.path()};
  // This is the same moment as the body's TimestampEpoch: 1'700'000'000 seconds here,
  // 1700000000000 milliseconds there.
  FakeClock clock_{SystemTime(std::chrono::seconds(1'700'000'000))};
  StatusCounters counters_;
  LossLines losses_{[](const std::string&) {}};
  GroupCommitWriter store_{
      dbs_, std::string(kSolbraneStore), "updateDATAnTTLKVs", {}, counters_.store, losses_};
  BackgroundQueue housekeeping_;
  ResultLineSink lines_{clock_, counters_, losses_, housekeeping_};
  ClientSlot clients_;
  DeliveryEngine deliveries_{clients_};
  LoopbackPeer peer_{[](const PeerRequest&) {
    PeerAnswer answer;
    answer.status = 200;
    return answer;
  }};
  std::shared_ptr<const AppliedSettings> settings_ = std::make_shared<const AppliedSettings>();
  // Counts calls of the settings function since the fixture was built; a fresh fixture for each
  // test starts it at zero.
  std::atomic<int> snapshots_{0};
  Router router_;
};

// One route and the labels it must log. For InfluxDB 2.x only one label is kept, as it replaces
// all the InfluxDB labels of the 1.x set.
struct KindCase {
  std::string target;
  std::multiset<std::string> version1;  // the operations with InfluxDB 1.x
  std::string version2;                 // the InfluxDB operation with 2.x instead
};

// Which operations each kind of result triggers, by the labels of their timing lines.
const std::vector<KindCase> kKindCases = {
    {"/solbrane/data2solbrane",
     {"send2InfluxDB", "send2Splunk", "send2Elastic", "send2Canopsis"},
     "send2InfluxDB"},
    {"/solbrane/data2solbraneUrl",
     {"sendObj2InfluxDB", "send2Splunk", "sendObj2Elastic", "sendObj2Canopsis"},
     "sendObj2InfluxDBv2"},
    {"/solbrane/data2solbraneApi",
     {"sendObj2InfluxDB", "send2Splunk", "sendObj2Elastic", "sendObj2Canopsis"},
     "sendObj2InfluxDBv2"},
    {"/solbrane/data2solbraneTcp",
     {"sendDataToInfluxDB", "sendTcp2InfluxDB", "sendDataToSplunk", "sendTcp2Splunk",
      "sendDataToElastic", "sendTcp2Elastic", "sendTcp2Canopsis"},
     "sendTcp2InfluxDBv2"},
    {"/solbrane/mysql/data2solbrane2",
     {"sendDataToInfluxDB", "sendTcp2InfluxDB", "sendDataToSplunk", "sendTcp2Splunk",
      "sendDataToElastic", "sendTcp2Elastic", "sendTcp2Canopsis"},
     "sendTcp2InfluxDBv2"},
    {"/solbrane/data2solbranePing",
     {"sendDataToInfluxDB", "sendPing2InfluxDB", "sendDataToSplunk", "sendPing2Splunk",
      "sendDataToElastic", "sendPing2Elastic", "sendTcp2Canopsis"},
     "sendPing2InfluxDBv2"},
    {"/solbrane/data2solbraneNslookup",
     {"sendDataToInfluxDB", "sendNslookup2InfluxDB", "sendDataToSplunk", "sendNslookup2Splunk",
      "sendDataToElastic", "sendNslookup2Elastic", "sendTcp2Canopsis"},
     "sendNslookup2InfluxDBv2"},
    {"/solbrane/data2solbraneApp",
     {"sendDataToInfluxDB", "sendApp2InfluxDB", "sendDataToSplunk", "sendApp2Splunk",
      "sendDataToElastic", "sendApp2Elastic", "sendTcp2Canopsis"},
     "sendApp2InfluxDBv2"},
};

// Waits until the captured labels are `expected`, then a little longer for any stray one.
void expectLabels(const CaptureLog& log, const std::multiset<std::string>& expected) {
  EXPECT_TRUE(waitUntil([&] { return operationLabels(log) == expected; }))
      << ::testing::PrintToString(operationLabels(log));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(operationLabels(log), expected);
}

TEST_F(IngestionRoutes, EveryKindTriggersExactlyItsOperationsOfEveryOutput) {
  switchEveryOutputOn("1.x");
  for (const KindCase& c : kKindCases) {
    SCOPED_TRACE(c.target);
    // A new log for each case starts with no labels. Since expectLabels waits for the full set
    // before the next post, lines from one kind do not spill into the next.
    const CaptureLog log;
    ASSERT_EQ(post(c.target).result(), HttpStatus::ok);
    expectLabels(log, c.version1);
  }
  switchEveryOutputOn("2.x");
  for (const KindCase& c : kKindCases) {
    SCOPED_TRACE(c.target + " with InfluxDB 2.x");
    // The 2.x set is derived from the 1.x one. For data2solbraneTcp the loop drops
    // sendDataToInfluxDB and sendTcp2InfluxDB from seven labels, leaving five, and adding
    // sendTcp2InfluxDBv2 makes six.
    std::multiset<std::string> expected;
    for (const std::string& label : c.version1) {
      if (label.find("InfluxDB") == std::string::npos) expected.insert(label);
    }
    expected.insert(c.version2);
    const CaptureLog log;
    ASSERT_EQ(post(c.target).result(), HttpStatus::ok);
    expectLabels(log, expected);
  }
}

TEST_F(IngestionRoutes, ARequestTakesOneSettingsSnapshotAndStoresTheBodyAsPosted) {
  switchEveryOutputOn("1.x");
  const CaptureLog log;
  const HttpResponse answer = post("/solbrane/data2solbraneTcp");
  EXPECT_EQ(answer.result(), HttpStatus::ok);
  // The request stores the result and feeds four outputs, yet reads the settings once, so a change
  // of settings in the middle cannot give its parts different values.
  EXPECT_EQ(snapshots_.load(), 1);
  // Writes are committed in groups, so without the flush the read below could come before the
  // result is in the database.
  store_.flush();
  const Result<std::string> stored = getThisKey(dbs_, kSolbraneStore, buckets::kData, "probe 1");
  ASSERT_TRUE(stored.ok()) << stored.error().text;
  // The comparison is byte for byte: the body is kept as received, not parsed and written out
  // again with other spacing or key order.
  EXPECT_EQ(stored.value(), kBody);
  // The outputs send the fake clock's local time as the time of arrival.
  EXPECT_TRUE(waitUntil([&] { return peer_.requestCount() == 4; }));
  for (const PeerRequest& request : peer_.requests()) {
    // This path is Splunk's event collector, and only its requests are checked for the time. The
    // clock stands still, so the text computed here equals the one computed during the post.
    if (request.target == "/services/collector") {
      EXPECT_NE(request.body.find(localDateTime(clock_.now())), std::string::npos) << request.body;
    }
  }
}

TEST_F(IngestionRoutes, WithEveryOutputOffAResultIsOnlyStored) {
  const HttpResponse answer = post("/solbrane/data2solbraneApp");
  EXPECT_EQ(answer.result(), HttpStatus::ok);
  store_.flush();
  EXPECT_TRUE(getThisKey(dbs_, kSolbraneStore, buckets::kData, "probe 1").ok());
  // There is no event to wait for when nothing should be sent, so the test gives a stray delivery
  // time to arrive before it counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(peer_.requestCount(), 0U);
}

}  // namespace
}  // namespace solbrane
