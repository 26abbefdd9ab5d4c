/*
 * Drives the averages route and the graph route through a real router, over stores in a temporary
 * directory and a clock that stands still. Each test writes samples with putSample, calls get and
 * compares the body as exact text, so number formats and the order of points are part of what is
 * checked. The averages route looks back from the fake clock, while the graph route takes its
 * window from the path. The captured log tells a missing bucket from an empty result.
 */
#include "api/metrics_routes.h"

#include <gtest/gtest.h>

#include "capture_log.h"
#include "fake_clock.h"
#include "metrics/metrics_store.h"
#include "temp_dir.h"

namespace solbrane {
namespace {

using std::chrono::milliseconds;

// Milliseconds since the epoch. Sample keys are this number less an age, written in decimal; they
// all have 13 digits, so their text order is also their time order.
constexpr int64_t kNow = 1'700'000'000'000;

class MetricsRoutes : public ::testing::Test {
 protected:
  MetricsRoutes() {
    // No check is added to this group, so the guarded handlers run without any signed-in claims.
    Router::Group guarded = router_.group("/");
    addMetricRoutes(router_, guarded, dbs_, clock_);
  }

  // A route may answer at once or hand back a deferred answer; the latter is run here on the
  // test's own thread, so tests see a finished response either way.
  HttpResponse get(const std::string& target) {
    HandlerOutcome outcome = router_.dispatch(HttpRequest{HttpVerb::get, target, 11});
    if (auto* ready = std::get_if<HttpResponse>(&outcome)) return std::move(*ready);
    return std::get<DeferredAnswer>(outcome)();
  }

  // Declared ahead of the registry that takes its path: members are built in this order and
  // destroyed in reverse.
  const TempDir root_;
  StoreRegistry dbs_{root_.path()};
  // The extra 400 ms put a sample at kNow - 3'600'000 slightly more than an hour behind this
  // clock, yet AveragesTheLastHourOnly expects it to count.
  FakeClock clock_{SystemTime(milliseconds(kNow + 400))};
  Router router_;
  const CaptureLog log_;
};

TEST_F(MetricsRoutes, NoSamplesGiveZeroAverages) {
  const HttpResponse answer = get("/api/metrics");
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer.body(), "{0.000000, 0.000000, 0.000000}");
  // The missing CPU and memory buckets are errors; the missing load bucket is an empty list.
  EXPECT_TRUE(log_.logged("error", "apiMetrics - Failed to compute last hour avg cpuValues"));
  EXPECT_TRUE(log_.logged("error", "apiMetrics - Failed to compute last hour avg memUsedValues"));
  EXPECT_FALSE(log_.logged("error", "avg loadavg15Values"));
  EXPECT_TRUE(log_.logged("trace", "==> apiMetrics took "));
}

// CPU is (10 + 20) / 2 = 15, since the 90.0 is two hours old. The body lists CPU, memory and load
// in that order.
TEST_F(MetricsRoutes, AveragesTheLastHourOnly) {
  putSample(dbs_, "cpu", "overall", std::to_string(kNow - 7'200'000), "90.0");
  putSample(dbs_, "cpu", "overall", std::to_string(kNow - 600'000), "10.0");
  putSample(dbs_, "cpu", "overall", std::to_string(kNow - 60'000), "20.0");
  putSample(dbs_, "memory", "used_percent", std::to_string(kNow - 3'600'000), "57.00");
  putSample(dbs_, "loadavg", "load15", std::to_string(kNow), "0.050000");
  EXPECT_EQ(get("/api/metrics").body(), "{15.000000, 57.000000, 0.050000}");
}

// The walk stops at "bad" and keeps what it has: 10 / 1 = 10. Skipping the bad value instead would
// give (10 + 50) / 2 = 30.
TEST_F(MetricsRoutes, AKeyOrValueThatDoesNotParseEndsTheWalkQuietly) {
  putSample(dbs_, "cpu", "overall", std::to_string(kNow - 60'000), "10.0");
  putSample(dbs_, "cpu", "overall", std::to_string(kNow - 50'000), "bad");
  putSample(dbs_, "cpu", "overall", std::to_string(kNow - 40'000), "50.0");
  EXPECT_EQ(get("/api/metrics").body().substr(0, 11), "{10.000000,");
}

TEST_F(MetricsRoutes, AnEmptyWindowGivesTheEndPointOnly) {
  const HttpResponse answer = get("/api/reportSysMetricsGraph/1000/2000");
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer.body(), R"({"cpu":[{"x":2000,"y":0}],"mem":[{"x":2000,"y":0}]})");
  EXPECT_TRUE(log_.logged("trace", "==> reportSysMetricsGraph took "));
}

TEST_F(MetricsRoutes, TheWindowSeriesHasZeroPointsAtBothEnds) {
  putSample(dbs_, "cpu", "overall", "0000000060000", "5.000000");
  putSample(dbs_, "cpu", "overall", "0000000120000", "7.000000");
  putSample(dbs_, "cpu", "overall", "0000000180000", "9.000000");  // at the end: outside
  // Past the end of the window, so the memory series has no sample and gets the closing point
  // alone; the opening zero point comes only with at least one sample.
  putSample(dbs_, "memory", "used_percent", "0000000500000", "50.00");
  EXPECT_EQ(get("/api/reportSysMetricsGraph/0/180000").body(),
            R"({"cpu":[{"x":0,"y":0},{"x":0000000060000,"y":5.000000},)"
            R"({"x":0000000120000,"y":7.000000},{"x":180000,"y":0}],)"
            R"("mem":[{"x":180000,"y":0}]})");
}

// The sample at 60000 is kept, so that x appears twice, first as the opening zero. The one at
// 120000 is dropped, and its x appears only as the closing zero.
TEST_F(MetricsRoutes, StartIsInsideEndIsOutside) {
  putSample(dbs_, "cpu", "overall", "60000", "5.000000");
  putSample(dbs_, "cpu", "overall", "120000", "7.000000");
  EXPECT_EQ(get("/api/reportSysMetricsGraph/60000/120000").body(),
            R"({"cpu":[{"x":60000,"y":0},{"x":60000,"y":5.000000},{"x":120000,"y":0}],)"
            R"("mem":[{"x":120000,"y":0}]})");
  // Parameters that do not parse count as 0.
  EXPECT_EQ(get("/api/reportSysMetricsGraph/x/y").body(),
            R"({"cpu":[{"x":0,"y":0}],"mem":[{"x":0,"y":0}]})");
}

TEST_F(MetricsRoutes, AKeyOffTheLayoutAfterTheSeekPointGivesTheWholeWalk) {
  putSample(dbs_, "cpu", "overall", "1700000000000", "1.000000");
  putSample(dbs_, "cpu", "overall", "1700000060000", "2.000000");
  putSample(dbs_, "cpu", "overall", "2", "3.000000");  // sorts after the 13-digit keys
  // The walk passes 1700000060000, which lies at the end and is left out, and still reaches "2",
  // whose number is inside the window.
  EXPECT_EQ(get("/api/reportSysMetricsGraph/0/1700000060000").body(),
            R"({"cpu":[{"x":0,"y":0},{"x":1700000000000,"y":1.000000},{"x":2,"y":3.000000},)"
            R"({"x":1700000060000,"y":0}],"mem":[{"x":1700000060000,"y":0}]})");
  // Now "2" lies before the start and is left out, while both long keys fit below the end.
  EXPECT_EQ(get("/api/reportSysMetricsGraph/1700000000000/1700000060001").body(),
            R"({"cpu":[{"x":1700000000000,"y":0},{"x":1700000000000,"y":1.000000},)"
            R"({"x":1700000060000,"y":2.000000},{"x":1700000060001,"y":0}],)"
            R"("mem":[{"x":1700000060001,"y":0}]})");
}

TEST_F(MetricsRoutes, ABadKeyBeforeTheLastHourStillEndsTheWalk) {
  // The whole walk stops at the first key that does not parse, wherever it lies.
  putSample(dbs_, "cpu", "overall", "+bad", "1.0");
  // '+' sorts before the digits, so "+bad" is met first and this good sample is never reached.
  putSample(dbs_, "cpu", "overall", std::to_string(kNow - 60'000), "20.0");
  EXPECT_EQ(get("/api/metrics").body().substr(0, 10), "{0.000000,");
}

}  // namespace
}  // namespace solbrane
