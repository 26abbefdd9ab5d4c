#include "metrics/queries.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "core/number_text.h"
#include "logging/logger.h"
#include "metrics/collection.h"
#include "store/layout.h"

namespace solbrane {
namespace {

std::optional<double> valueOf(std::string_view text) { return wholeNumber<double>(text); }

// Sample keys are written as 13 decimal digits (Unix milliseconds from 2001 to 2286), whose byte
// order is their time order; only then can a walk start at a time rather than at the first key.
constexpr size_t kSampleKeyDigits = 13;
constexpr int64_t kSampleKeyLimit = 10'000'000'000'000;  // 10^13

bool isLaidOutKey(std::string_view key) {
  return key.size() == kSampleKeyDigits &&
         std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Walks `path` from its first key at or after time `from` when its keys keep the sample layout,
// and from its first key otherwise. A key off the layout met on the way calls `restart` and
// walks again from the first key, so the caller sees exactly what the whole walk gives. Not
// detected: an off-layout key sorted between the first key and the seek point.
Status walkSeries(ReadTx& tx, const BucketPath& path, int64_t from,
                  const std::function<void()>& restart, const ReadTx::Visitor& visit) {
  bool laidOut = from >= 0 && from < kSampleKeyLimit;
  if (laidOut) {
    Status first = tx.forEach(path, [&](std::string_view key, auto) {
      laidOut = isLaidOutKey(key);
      return false;
    });
    if (!first.ok()) return first;
  }
  if (laidOut) {
    const std::string seek = fmt::format("{:013d}", from);
    bool offLayout = false;
    Status sought = tx.forEachFrom(
        path, seek, [&](std::string_view key, std::optional<std::string_view> value) {
          if (!isLaidOutKey(key)) {
            offLayout = true;
            return false;
          }
          return visit(key, value);
        });
    if (!sought.ok() || !offLayout) return sought;
    restart();
  }
  return tx.forEach(path, visit);
}

// The last-hour values of one series. `missing` is the error of a missing bucket and of a
// missing nested bucket, empty when a missing series is just empty.
Result<std::vector<double>> lastHour(StoreRegistry& dbs, std::string_view bucket,
                                     std::string_view subbucket, int64_t timestampSearch,
                                     std::string_view missingBucket,
                                     std::string_view missingSubbucket,
                                     std::string_view failureLine) {
  Result<std::shared_ptr<Store>> store = dbs.getDB(kMetricsStore);
  if (!store.ok()) return store.error();
  const int64_t from = timestampSearch - kLastHourMs;
  std::vector<double> values;
  std::optional<Error> missing;
  const Status read = store.value()->view([&](ReadTx& tx) -> Status {
    for (const auto& [path, error] : {std::pair{BucketPath{bucket}, missingBucket},
                                      std::pair{BucketPath{bucket, subbucket}, missingSubbucket}}) {
      Result<bool> exists = tx.bucketExists(path);
      if (!exists.ok()) return exists.error();
      if (!exists.value()) {
        if (!error.empty()) missing = Error{std::string(error)};
        return success();
      }
    }
    return walkSeries(
        tx, BucketPath{bucket, subbucket}, from, [&] { values.clear(); },
        [&](std::string_view key, std::optional<std::string_view> value) {
          const std::optional<int64_t> time = sampleKeyOf(key);
          if (!time) return false;
          if (*time < from) return true;
          const std::optional<double> number = value ? valueOf(*value) : std::nullopt;
          if (!number) return false;
          values.push_back(*number);
          return true;
        });
  });
  if (!read.ok()) {
    logger().error("{}: {}", failureLine, read.error().text);
    return read.error();
  }
  if (missing) return *missing;
  return values;
}

void appendPoint(std::string& out, std::string_view x, std::string_view y) {
  out += R"({"x":)";
  out += x;
  out += R"(,"y":)";
  out += y;
  out += '}';
}

}  // namespace

Result<std::vector<double>> getLoadavg15Values(StoreRegistry& dbs, int64_t timestampSearch) {
  return lastHour(dbs, buckets::kLoadavg, metric_buckets::kLoad15, timestampSearch, "", "",
                  "getLoadavg15Values - Error retrieving the loadavg15 metric values from the "
                  "database within the last hour");
}

Result<std::vector<double>> getCpuValues(StoreRegistry& dbs, int64_t timestampSearch) {
  return lastHour(dbs, buckets::kCpu, metric_buckets::kOverall, timestampSearch,
                  "cpu bucket not found", "cpu overall bucket not found",
                  "getCpuValues - Error retrieving the cpu metric values from the database "
                  "within the last hour");
}

Result<std::vector<double>> getMemUsedValues(StoreRegistry& dbs, int64_t timestampSearch) {
  return lastHour(dbs, buckets::kMemory, metric_buckets::kUsedPercent, timestampSearch,
                  "memory bucket not found", "memory used_percent bucket not found",
                  "getMemUsedValues - Error retrieving the mem metric values from the database "
                  "within the last hour");
}

double averageOf(const std::vector<double>& values) {
  if (values.empty()) return 0;
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

Result<std::string> getDataSysMetrics(StoreRegistry& dbs, std::string_view bucket,
                                      std::string_view subbucket, int64_t startTime,
                                      int64_t endTime) {
  Result<std::shared_ptr<Store>> store = dbs.getDB(kMetricsStore);
  if (!store.ok()) return store.error();
  const std::string start = std::to_string(startTime);
  std::string series = "[";
  const Status read = store.value()->view([&](ReadTx& tx) -> Status {
    series.resize(1);  // a retried read starts again
    const BucketPath path{bucket, subbucket};
    for (const BucketPath& needed : {BucketPath{bucket}, path}) {
      Result<bool> exists = tx.bucketExists(needed);
      if (!exists.ok()) return exists.error();
      if (!exists.value()) return success();
    }
    bool first = true;
    const auto restart = [&] {
      series.resize(1);
      first = true;
    };
    return walkSeries(tx, path, startTime, restart,
                      [&](std::string_view key, std::optional<std::string_view> value) {
                        const int64_t time = sampleKeyOf(key).value_or(0);
                        if (time < startTime || time >= endTime) return true;
                        if (first) {
                          appendPoint(series, start, "0");
                          series += ',';
                          first = false;
                        }
                        if (value) {
                          appendPoint(series, key, *value);
                          series += ',';
                        }
                        return true;
                      });
  });
  if (!read.ok()) return read.error();
  appendPoint(series, std::to_string(endTime), "0");
  series += ']';
  return series;
}

}  // namespace solbrane
