/*
 * Runs the metrics collection and its purge against a fake /proc, a store in a temporary directory
 * and a clock set by hand, then compares the stored series with exact text. A test calls collect()
 * for one pass and reads a bucket back with series(). The purge tests skip collection: they seed
 * the store through putSample, with keys that ago() derives from the same start time. Sample keys
 * are milliseconds since the epoch as decimal text, with the part below a second dropped. The
 * remaining tests call the helpers for cores, flags, horizons and keys without a store.
 */
#include "metrics/collection.h"

#include <gtest/gtest.h>

#include "capture_log.h"
#include "fake_clock.h"
#include "metrics_store.h"
#include "proc_fixture.h"
#include "temp_dir.h"

namespace solbrane {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;

// 2023-11-14 22:13:20.250 UTC: the quarter second must not reach the sample time.
const SystemTime kStart{milliseconds(1'700'000'000'250)};
// The key expected for a sample taken at kStart, and the base of the horizon arithmetic further
// down.
constexpr int64_t kStartKey = 1'700'000'000'000;

class Collection : public ::testing::Test {
 protected:
  void collect() { collectMetricsPeriodically(dbs_, reader_, clock_); }
  Series series(std::string_view bucket, std::string_view subbucket = {}) {
    return seriesOf(dbs_, bucket, subbucket);
  }

  const TempDir dbsDir_;
  // Must stay declared after dbsDir_: members are destroyed in reverse order, so the registry goes
  // before its directory does.
  StoreRegistry dbs_{dbsDir_.path()};
  const ProcFixture proc_;
  // The callback takes the place of the pause between the two reads of stat: cpu0 gains 30 busy
  // and 70 idle ticks, cpu1 none. From the second collect() on, the file already holds these
  // numbers, so both reads agree and the measured load is 0 %.
  ProcReader reader_{proc_.root(),
                     [this](milliseconds) { proc_.write("stat", ProcFixture::statText(30, 70)); }};
  FakeClock clock_{kStart};
  const CaptureLog log_;
};

TEST_F(Collection, WritesEveryGroupUnderTheSampleTime) {
  collect();
  const std::string key = std::to_string(kStartKey);
  EXPECT_EQ(series("loadavg", "load1"), (Series{{key, "0.250000"}}));
  EXPECT_EQ(series("loadavg", "load5"), (Series{{key, "0.500000"}}));
  EXPECT_EQ(series("loadavg", "load15"), (Series{{key, "1.750000"}}));
  // Uptime lives under a fixed key, not a time, and 86400.73 is cut to whole seconds before it is
  // formatted.
  EXPECT_EQ(series("uptime"), (Series{{"uptime", "86400.000000"}}));
  EXPECT_EQ(series("cpu", "cpuinfo"), (Series{{"model_name", "Test CPU @ 2.40GHz"},
                                              {"cores", "2"},
                                              {"threads_per_core", "2"},
                                              {"frequency_ghz", "2.40"},
                                              {"cache_size_kb", "512"},
                                              {"flags", "[fpu vme sse2]"}}));
  EXPECT_EQ(series("cpu", "overall"), (Series{{key, "15.000000"}}));  // 30 % and 0 %
  // 8388608 kB / 1024 = 8192 MB. Used is total minus MemAvailable: 8192 - 2048 = 6144 MB, which is
  // 75 % of the total. MemFree and Buffers play no part.
  EXPECT_EQ(series("memory", "total_mb"), (Series{{key, "8192"}}));
  EXPECT_EQ(series("memory", "used_mb"), (Series{{key, "6144"}}));
  EXPECT_EQ(series("memory", "used_percent"), (Series{{key, "75.00"}}));
}

TEST_F(Collection, TwoRunsAMinuteApartGiveKeys60000ApartAndOneUptimeKey) {
  collect();
  clock_.advance(minutes(1));
  proc_.write("uptime", "86460.5 1\n");
  collect();
  const Series overall = series("cpu", "overall");
  ASSERT_EQ(overall.size(), 2u);
  // Both keys have 13 digits, so the map's text order is also time order and begin() holds the
  // earlier sample.
  EXPECT_EQ(std::stoll(overall.rbegin()->first) - std::stoll(overall.begin()->first), 60000);
  // The second run overwrote the single key; 86460.5 is again cut, not rounded.
  EXPECT_EQ(series("uptime"), (Series{{"uptime", "86460.000000"}}));
}

TEST_F(Collection, AFailedReadStoresWhatItGaveAndTheOtherGroupsGoOn) {
  proc_.remove("loadavg");
  proc_.remove("cpuinfo");
  collect();
  EXPECT_TRUE(
      log_.logged("error", "getLoadAverage - Load Average: Not available on this platform."));
  // The averages are still zero after the failed read, and that zero is stored under the sample
  // time all the same.
  EXPECT_EQ(series("loadavg", "load15"), (Series{{std::to_string(kStartKey), "0.000000"}}));
  EXPECT_TRUE(series("cpu", "cpuinfo").empty());  // no description: only overall is written
  // The overall load is computed from stat, which is still there, so a missing cpuinfo does not
  // stop it.
  EXPECT_EQ(series("cpu", "overall").size(), 1u);
  EXPECT_EQ(series("memory", "used_percent").size(), 1u);
}

TEST(ThreadsPerCore, IsZeroWhenTheCoreCountIsUnknown) {
  EXPECT_EQ(threadsPerCore(8, 4), 2);
  // Integer division: 7 / 2 gives 3.
  EXPECT_EQ(threadsPerCore(7, 2), 3);
  // A count of zero or below must be caught before the division.
  EXPECT_EQ(threadsPerCore(8, 0), 0);
  EXPECT_EQ(threadsPerCore(8, -1), 0);
}

TEST(FlagsText, IsABracketedBlankSeparatedList) {
  EXPECT_EQ(flagsText({}), "[]");
  EXPECT_EQ(flagsText({"a"}), "[a]");
  EXPECT_EQ(flagsText({"a", "b"}), "[a b]");
}

TEST(PurgeHorizon, OnlyTheFourRetentionsGiveOne) {
  // The 999 ms must not move the horizon: it is counted back from the whole second.
  const SystemTime now{milliseconds(kStartKey + 999)};
  // 168 h are 604,800,000 ms, so the horizon is 1,699,395,200,000.
  EXPECT_EQ(purgeHorizon(168, now), kStartKey - 168LL * 3'600'000);
  EXPECT_EQ(purgeHorizon(336, now), kStartKey - 336LL * 3'600'000);
  EXPECT_EQ(purgeHorizon(672, now), kStartKey - 672LL * 3'600'000);
  EXPECT_EQ(purgeHorizon(1344, now), kStartKey - 1344LL * 3'600'000);
  // The neighbours of 168, its negative and twice the largest retention all give 0, so nothing is
  // rounded to a supported value.
  for (int64_t other : {0, 24, 167, 169, -168, 2688}) EXPECT_EQ(purgeHorizon(other, now), 0);
}

class Purge : public Collection {
 protected:
  // Goes through sampleTimeOf, so seeded keys have the same form as those a collection writes.
  std::string ago(std::chrono::system_clock::duration age) const {
    return std::to_string(sampleTimeOf(kStart - age));
  }
};

TEST_F(Purge, AWeekAndAMinuteGoesSixDaysStays) {
  const std::string old = ago(hours(168) + minutes(1));
  const std::string recent = ago(hours(144));
  for (const char* sub : {"load1", "load5", "load15"}) {
    putSample(dbs_, "loadavg", sub, old, "1.0");
    putSample(dbs_, "loadavg", sub, recent, "2.0");
  }
  for (const char* sub : {"total_mb", "used_mb", "used_percent"}) {
    putSample(dbs_, "memory", sub, old, "1");
    putSample(dbs_, "memory", sub, recent, "2");
  }
  putSample(dbs_, "cpu", "overall", old, "1.0");
  putSample(dbs_, "cpu", "overall", recent, "2.0");
  // The keys of cpuinfo are names, not times. A purge that walked this bucket would delete them,
  // as it does other keys that are no number.
  putSample(dbs_, "cpu", "cpuinfo", "cores", "4");
  purgeSysMetrics(dbs_, 168, clock_);
  for (const auto& [bucket, sub] :
       {std::pair{"loadavg", "load1"}, std::pair{"loadavg", "load5"},
        std::pair{"loadavg", "load15"}, std::pair{"memory", "total_mb"},
        std::pair{"memory", "used_mb"}, std::pair{"memory", "used_percent"},
        std::pair{"cpu", "overall"}}) {
    const Series left = series(bucket, sub);
    EXPECT_EQ(left.size(), 1u) << bucket << "/" << sub;
    EXPECT_EQ(left.count(recent), 1u) << bucket << "/" << sub;
  }
  EXPECT_EQ(series("cpu", "cpuinfo"), (Series{{"cores", "4"}}));
  // The trace line names the bucket, the sub-bucket and the key that was deleted.
  EXPECT_TRUE(log_.logged("trace",
                          "purgeWithCursor - [cpu][overall] deleting in bucket with "
                          "error at " +
                              old));
  EXPECT_TRUE(log_.logged("trace", "==> purgeSysMetrics took "));
}

TEST_F(Purge, ConsecutiveOldKeysAreAllDeleted) {
  // Deleting must not make the walk skip the key after a deleted one.
  for (int i = 0; i < 20; ++i) {
    // Ages from 200 h down to 199 h 41 min: twenty neighbouring keys, all past the 168 h limit.
    putSample(dbs_, "cpu", "overall", ago(hours(200) + minutes(i)), "1.0");
  }
  putSample(dbs_, "cpu", "overall", ago(minutes(5)), "2.0");
  purgeSysMetrics(dbs_, 168, clock_);
  EXPECT_EQ(series("cpu", "overall").size(), 1u);
}

TEST_F(Purge, ARetentionOf24PurgesNothing) {
  putSample(dbs_, "cpu", "overall", ago(hours(5000)), "1.0");
  // Any purge that ran would delete this key whatever its horizon, so its survival shows that the
  // walk did not start.
  putSample(dbs_, "memory", "used_mb", "not a number", "1");
  purgeSysMetrics(dbs_, 24, clock_);
  EXPECT_EQ(series("cpu", "overall").size(), 1u);
  EXPECT_EQ(series("memory", "used_mb").size(), 1u);
}

TEST_F(Purge, AKeyThatIsNotANumberIsPurged) {
  putSample(dbs_, "memory", "used_mb", "not a number", "1");
  putSample(dbs_, "memory", "used_mb", ago(minutes(1)), "2");
  // Even the longest retention removes the unreadable key, because it cannot be dated; the
  // minute-old sample stays.
  purgeSysMetrics(dbs_, 1344, clock_);
  EXPECT_EQ(series("memory", "used_mb"), (Series{{ago(minutes(1)), "2"}}));
}

TEST_F(Purge, MissingBucketsAreNoError) {
  // Nothing was written in this test, so no bucket exists; the walk still reaches and traces each
  // name without failing.
  EXPECT_TRUE(purgeSysMetricsKVData(dbs_, kStartKey).ok());
  EXPECT_TRUE(log_.logged("trace", "purgeWithCursor - [memory][total_mb]"));
}

TEST(SampleKey, ParsesBase10WithAnOptionalSign) {
  EXPECT_EQ(sampleKeyOf("1700000000000"), 1'700'000'000'000);
  EXPECT_EQ(sampleKeyOf("+5"), 5);
  EXPECT_EQ(sampleKeyOf("-5"), -5);
  EXPECT_EQ(sampleKeyOf(""), std::nullopt);
  EXPECT_EQ(sampleKeyOf("5x"), std::nullopt);
  EXPECT_EQ(sampleKeyOf("+-5"), std::nullopt);
  // Twenty digits exceed the int64_t range, and overflow gives no value rather than a clamped one.
  EXPECT_EQ(sampleKeyOf("99999999999999999999"), std::nullopt);
}

}  // namespace
}  // namespace solbrane
