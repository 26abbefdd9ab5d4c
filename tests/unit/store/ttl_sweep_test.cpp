/*
 * Checks how stored results expire and are removed, from the bottom up: decoding the expiry fields
 * of a result's JSON, reading its ttl text, deciding on expiry at a given time, and sweeping a
 * bucket. The sweep tests share a fixture with a new store in a temporary folder, fill it with
 * results and compare the report with the keys that are left. A sweep first lists the expired keys
 * and then deletes them in slices, testing each key again, so the hook before a slice lets a test
 * look at or change the store between those steps.
 */
#include "store/ttl_sweep.h"

#include <gtest/gtest.h>

#include "../capture_log.h"
#include "../temp_dir.h"
#include "json_texts.h"
#include "status/counters.h"
#include "status/loss_lines.h"
#include "store/key_ops.h"
#include "store/layout.h"
#include "store/queries.h"
#include "store/result_writes.h"

namespace solbrane {
namespace {

// A whole number of seconds, so cutting off the milliseconds leaves it unchanged. Passing a fixed
// time instead of reading the clock lets cases sit exactly on a boundary.
constexpr int64_t kNow = 1'700'000'000'000;  // ms
constexpr int64_t kMinute = 60'000;

TEST(DecodeDataStruct, ReadsTheExpiryFieldsStrictly) {
  // Field names match in any of the letter cases used here: "Name" and "LAST" reach their fields,
  // as "name" does further down. Fields the struct does not hold are skipped.
  const dataStruct full =
      decodeDataStruct(R"({"Name":"n","LAST":"ok","timestampEpoch":1700000000000,)"
                       R"("ttl":"5","other":[1,{}]})")
          .value();
  EXPECT_EQ(full.Name, "n");
  EXPECT_EQ(full.Last, "ok");
  EXPECT_EQ(full.TimestampEpoch, 1700000000000);
  EXPECT_EQ(full.TTL, "5");
  // A bare null, or null in a field, is no error and leaves the default: 0 for the time stamp, an
  // empty text for the ttl.
  EXPECT_EQ(decodeDataStruct("null").value().TimestampEpoch, 0);
  EXPECT_EQ(decodeDataStruct(R"({"timestampEpoch":null,"ttl":null})").value().TTL, "");
  EXPECT_EQ(decodeDataStruct(R"({"timestampEpoch":-0})").value().TimestampEpoch, 0);

  // A time stamp must be a plain integer that fits int64_t: a string, an exponent, a fraction and
  // 9223372036854775808, one above the maximum, are all refused. So are wrong types in the text
  // fields, an array, trailing characters and incomplete JSON.
  for (const char* refused :
       {R"({"timestampEpoch":"1700000000000"})", R"({"timestampEpoch":1.7e12})",
        R"({"timestampEpoch":1700000000000.0})", R"({"timestampEpoch":9223372036854775808})",
        R"({"ttl":5})", R"({"name":true})", "[]", R"({"a":1} x)", "", "{"}) {
    EXPECT_FALSE(decodeDataStruct(refused).ok()) << refused;
  }
}

TEST(DecodeDataStruct, AcceptsWhatIngestionAccepted) {
  for (const JsonText& text : awkwardTexts()) {
    // 1e400 is too large for a double, but it stands in a field nobody reads, so it must not cost
    // the result its expiry fields.
    const Result<dataStruct> decoded =
        decodeDataStruct(R"({"name":)" + text.literal + R"(,"ttl":"2","x":1e400})");
    ASSERT_TRUE(decoded.ok()) << text.literal << ": " << decoded.error().text;
    EXPECT_EQ(decoded.value().Name, text.decoded);
    EXPECT_EQ(decoded.value().TTL, "2");
  }
  // The deep value is skipped, yet the field after it must still be read: a nesting limit would
  // make such a result impossible to expire.
  const Result<dataStruct> deep =
      decodeDataStruct(R"({"ui":)" + nestedJson(1'000) + R"(,"timestampEpoch":5})");
  ASSERT_TRUE(deep.ok()) << deep.error().text;
  EXPECT_EQ(deep.value().TimestampEpoch, 5);
}

// One optional sign and then digits only. Blanks, fractions, double signs and numbers too large
// for int64_t give 0 instead of an error.
TEST(ParseTtl, AcceptsSignedDecimalIntegersOnly) {
  const struct {
    const char* text;
    int64_t value;
  } cases[] = {{"5", 5},  {"-3", -3}, {"+7", 7},   {"007", 7},
               {"", 0},   {"5.5", 0}, {"five", 0}, {" 5", 0},
               {"5 ", 0}, {"+-5", 0}, {"++5", 0},  {"99999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(parseTtl(c.text), c.value) << c.text;
}

// A ttl of "5" lives 5 × 2 = 10 minutes, or 600'000 ms, and expires one millisecond after that.
// The largest int64_t times 120'000 does not fit in 64 bits, so the extreme ttl values check that
// the result still lives, or is still expired, as its sign says.
TEST(IsExpired, LivesTtlTimesTwoMinutesAfterItsTimeStamp) {
  const struct {
    int64_t timestamp;
    const char* ttl;
    int64_t now;
    bool expired;
  } cases[] = {
      {kNow, "5", kNow + 10 * kMinute, false},  // exactly at the end: not yet
      {kNow, "5", kNow + 10 * kMinute + 1, true},
      {kNow, "0", kNow, false},
      {kNow, "0", kNow + 1, true},
      {kNow, "soon", kNow + 1, true},                          // not a number counts as 0
      {0, "5", kNow, true},                                    // no time stamp
      {kNow + 60 * kMinute, "1", kNow + 61 * kMinute, false},  // from the future
      {kNow, "9223372036854775807", kNow + 1, false},          // never wraps round
      {kNow, "-9223372036854775808", kNow, true},
  };
  for (const auto& c : cases) {
    dataStruct result;
    result.TimestampEpoch = c.timestamp;
    result.TTL = c.ttl;
    EXPECT_EQ(isExpired(result, c.now), c.expired) << c.ttl << " at " << c.now - c.timestamp;
  }
}

// Cut, not rounded: 999 ms would otherwise move the time to the next second.
TEST(SweepNowMs, DropsTheMilliseconds) {
  EXPECT_EQ(sweepNowMs(SystemTime(std::chrono::milliseconds(kNow + 999))), kNow);
}

class Sweep : public testing::Test {
 protected:
  void SetUp() override { createBuckets(dbs_, kStartupBuckets); }

  void store(const std::string& name, const std::string& body) {
    ASSERT_TRUE(createKey(dbs_, kSolbraneStore, buckets::kData, name, body).ok());
  }
  // The name is pasted in without escaping, so it must hold no quotes or backslashes.
  static std::string result(const std::string& name, int64_t timestamp, const char* ttl) {
    return R"({"name":")" + name + R"(","timestampEpoch":)" + std::to_string(timestamp) +
           R"(,"ttl":")" + ttl + R"("})";
  }

  TempDir root_;
  StoreRegistry dbs_{root_.path()};
};

// "old" is 11 minutes old with a life of 10, and "zero" is one second old with no life at all, so
// these two are listed. The two undecodable bodies count as scanned but not as listed.
TEST_F(Sweep, DeletesExpiredResultsAndKeepsTheRest) {
  store("fresh", result("fresh", kNow, "5"));
  store("old", result("old", kNow - 11 * kMinute, "5"));
  store("zero", result("zero", kNow - 1000, "0"));
  store("undecodable", R"({"timestampEpoch":"1"})");
  store("not json", "garbage");

  const CaptureLog log;
  const SweepReport report = sweepBucket(dbs_, buckets::kData, kNow).value();
  EXPECT_EQ(report.scanned, 5u);
  EXPECT_EQ(report.listed, 2u);
  EXPECT_EQ(report.deleted, 2u);
  EXPECT_EQ(getAllKeys(dbs_, kSolbraneStore, buckets::kData).value(),
            (std::vector<std::string>{"fresh", "not json", "undecodable"}));
  EXPECT_TRUE(log.contains("level=trace msg=\"sweepClean - [data] Append key old\""));
  EXPECT_TRUE(
      log.contains("level=trace msg=\"sweepClean - [data] Deleting from DATA KV key zero\""));
  EXPECT_TRUE(log.contains(
      "level=error msg=\"sweepClean - [data] Failed to unmarshall JSON Perf data with err: "));

  // Undecodable results are reported again on every sweep and never deleted.
  EXPECT_EQ(sweepBucket(dbs_, buckets::kData, kNow + 1000 * kMinute).value().deleted, 1u);
  // After 1'000 minutes "fresh" has outlived its 10 and is the one deleted, which leaves the two
  // undecodable results.
  EXPECT_EQ(getAllKeys(dbs_, kSolbraneStore, buckets::kData).value().size(), 2u);
}

TEST_F(Sweep, DeletesAnExpiredResultWithDeepNestingOrAwkwardText) {
  // substr(1) drops the opening brace of the result, so its fields continue the object begun
  // before it.
  store("deep", R"({"ui":)" + nestedJson(1'000) + "," + result("deep", kNow - 1000, "0").substr(1));
  store("latin", "{\"msg\":\"caf\xe9 \\ud83d\"," + result("latin", kNow - 1000, "0").substr(1));
  const SweepReport report = sweepBucket(dbs_, buckets::kData, kNow).value();
  EXPECT_EQ(report.deleted, 2u);
  EXPECT_TRUE(getAllKeys(dbs_, kSolbraneStore, buckets::kData).value().empty());
}

TEST_F(Sweep, AnEmptyBucketIsNoError) {
  const SweepReport report = sweepBucket(dbs_, buckets::kData, kNow).value();
  EXPECT_EQ(report.scanned, 0u);
  EXPECT_TRUE(sweepClean(dbs_, buckets::kData).ok());
}

TEST_F(Sweep, AStoreThatCannotOpenSkipsTheRun) {
  const TempDir other;
  StoreRegistry broken(other.path() / "missing folder");
  const CaptureLog log;
  EXPECT_FALSE(sweepClean(broken, buckets::kData).ok());
  EXPECT_TRUE(log.contains("sweepClean - [data] get KV store with error: "));
}

TEST_F(Sweep, DeletesInSlicesEachCommittedOnItsOwn) {
  store("fresh", result("fresh", kNow, "5"));
  // Ten expired keys in slices of at most 3 make 3 + 3 + 3 + 1, hence 4 slices. With no time
  // budget a slice still has to make progress, hence 10.
  const struct {
    SweepSlicing slicing;
    size_t slices;
  } cases[] = {
      {{.maxKeys = 3}, 4},
      {{.maxKeys = 10}, 1},
      {{.budget = std::chrono::microseconds(0)}, 10},  // one key per slice at least
  };
  for (const auto& c : cases) {
    // The body's name "o" differs from every key, so the deletions must go by the key in the
    // bucket.
    for (int i = 0; i < 10; ++i) store("old" + std::to_string(i), result("o", kNow - kMinute, "0"));
    SweepSlicing slicing = c.slicing;
    std::vector<size_t> leftBeforeSlice;
    // With slices of 3 the hook sees 11, 8, 5 and 2 keys, "fresh" included. Deletions held back to
    // a common commit at the end would show 11 each time.
    slicing.beforeSlice = [&](size_t) {
      leftBeforeSlice.push_back(getAllKeys(dbs_, kSolbraneStore, buckets::kData).value().size());
    };
    const SweepReport report = sweepBucket(dbs_, buckets::kData, kNow, slicing).value();
    EXPECT_EQ(report.slices, c.slices);
    EXPECT_EQ(report.deleted, 10u);
    EXPECT_EQ(getAllKeys(dbs_, kSolbraneStore, buckets::kData).value(),
              std::vector<std::string>{"fresh"});
    // Each slice's deletions are committed before the next slice begins.
    ASSERT_EQ(leftBeforeSlice.size(), c.slices);
    for (size_t i = 1; i < leftBeforeSlice.size(); ++i) {
      EXPECT_LT(leftBeforeSlice[i], leftBeforeSlice[i - 1]);
    }
  }
}

TEST_F(Sweep, KeepsAResultRepostedBetweenTheScanAndItsSlice) {
  for (const char* name : {"a", "b", "c", "d", "e"}) store(name, result(name, 0, "0"));
  SweepSlicing slicing{.maxKeys = 2};
  // Slices are numbered from 0 and hold a b, c d and e, so the hook for 1 runs just before "c" is
  // tested again. "d", in the same slice, is still deleted.
  slicing.beforeSlice = [&](size_t slice) {
    if (slice == 1) store("c", result("c", kNow, "5"));  // "c" is re-tested in the second slice
  };
  const SweepReport report = sweepBucket(dbs_, buckets::kData, kNow, slicing).value();
  // listed keeps what the scan found, so it stays at 5 although only 4 are deleted.
  EXPECT_EQ(report.listed, 5u);
  EXPECT_EQ(report.deleted, 4u);
  EXPECT_EQ(report.slices, 3u);
  EXPECT_EQ(getAllValues(dbs_, kSolbraneStore, buckets::kData).value(),
            "[" + result("c", kNow, "5") + "]");
}

TEST_F(Sweep, StoresThroughTheGroupWriterOnlyIntoAnExistingBucket) {
  {
    // The counters and the loss lines are handed to the writer, so they are declared first and
    // outlive it.
    StoreCounters counters;
    LossLines losses([](const std::string&) {});
    GroupCommitWriter writer = makeResultWriter(dbs_, counters, losses);
    updateDATAnTTLKVs(writer, buckets::kData, "n1", result("n1", kNow, "5"));
    updateDATAnTTLKVs(writer, buckets::kData, "", result("", kNow, "5"));  // refused alone
    updateDATAnTTLKVs(writer, "no such bucket", "n2", "{}");
    updateDATAnTTLKVs(writer, buckets::kData, "n1", result("n1", kNow + 1, "6"));
    writer.flush();
  }
  // Of two puts to the same key the later one wins, and the refused name between them affects
  // neither.
  EXPECT_EQ(getAllValues(dbs_, kSolbraneStore, buckets::kData).value(),
            "[" + result("n1", kNow + 1, "6") + "]");
  EXPECT_EQ(getBucketNames(dbs_, kSolbraneStore).value(),
            (std::vector<std::string>{"data", "jwt", "setting", "ttl", "user"}));
}

}  // namespace
}  // namespace solbrane
