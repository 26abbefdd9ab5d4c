#include "store/ttl_sweep.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/json_fields.h"
#include "logging/logger.h"
#include "store/layout.h"

namespace solbrane {
namespace json = boost::json;
namespace {

constexpr int64_t kTtlUnitMs = 120'000;  // one ttl unit is two minutes
constexpr JsonFieldTable<dataStruct, 4> kFields({{
    {"name", &dataStruct::Name},
    {"last", &dataStruct::Last},
    {"timestampEpoch", &dataStruct::TimestampEpoch},
    {"ttl", &dataStruct::TTL},
}});
// Between two slices of a sweep: enough for a writer waiting on the write lock to take it first.
constexpr std::chrono::milliseconds kSlicePause{1};

}  // namespace

Result<dataStruct> decodeDataStruct(std::string_view text) {
  dataStruct result;
  // The sweep skips a result that fails, whichever of its keys is wrong.
  const Status decoded = readJson(text, [&result](const json::value& root) {
    return kFields.decodeRoot(root, result, FieldFault::kFailsRecord, "a result");
  });
  if (!decoded.ok()) return decoded.error();
  return result;
}

int64_t parseTtl(std::string_view ttl) {
  // An optional sign, then decimal digits only.
  if (!ttl.empty() && ttl.front() == '+') {
    ttl.remove_prefix(1);
    if (!ttl.empty() && (ttl.front() == '+' || ttl.front() == '-')) return 0;
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(ttl.data(), ttl.data() + ttl.size(), value);
  if (ec != std::errc() || end != ttl.data() + ttl.size()) return 0;
  return value;
}

bool isExpired(const dataStruct& result, int64_t nowMs) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t ttl = parseTtl(result.TTL);
  int64_t lifetime = 0;
  if (__builtin_mul_overflow(ttl, kTtlUnitMs, &lifetime)) lifetime = ttl < 0 ? kMin : kMax;
  int64_t expiry = 0;
  if (__builtin_add_overflow(lifetime, result.TimestampEpoch, &expiry)) {
    expiry = lifetime < 0 ? kMin : kMax;
  }
  return expiry < nowMs;
}

int64_t sweepNowMs(SystemTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() * 1000;
}

namespace {

struct Slice {
  Status status;
  size_t taken = 0;    // keys re-tested, from the front of the list
  size_t deleted = 0;  // of those, still expired and deleted
  std::chrono::nanoseconds held{0};
  std::chrono::nanoseconds worked{0};  // of which before the commit
};

// One write transaction of a sweep: re-tests and deletes keys from the front of `keys` until the
// slice's budget or key count is spent (one key at least).
Slice deleteSlice(Store& store, const BucketPath& path, std::string_view bucket,
                  std::span<const std::string> keys, int64_t nowMs, const SweepSlicing& slicing) {
  Slice slice;
  const size_t most = std::min(keys.size(), std::max<size_t>(slicing.maxKeys, 1));
  auto lockStart = std::chrono::steady_clock::now();  // reset once the lock is held
  slice.status = store.update([&](WriteTx& tx) -> Status {
    slice.taken = 0;
    slice.deleted = 0;
    lockStart = std::chrono::steady_clock::now();
    while (slice.taken < most &&
           (slice.taken == 0 || std::chrono::steady_clock::now() - lockStart < slicing.budget)) {
      const std::string& key = keys[slice.taken++];
      // Re-test under the write lock: a result posted since the scan must survive.
      const Result<std::optional<std::string>> current = tx.get(path, key);
      if (!current.ok()) return current.error();
      if (!current.value()) continue;
      const Result<dataStruct> result = decodeDataStruct(*current.value());
      if (!result.ok() || !isExpired(result.value(), nowMs)) continue;
      logger().trace("sweepClean - [{}] Deleting from DATA KV key {}", bucket, key);
      if (Status gone = tx.remove(path, key); !gone.ok()) return gone;
      ++slice.deleted;
    }
    slice.worked = std::chrono::steady_clock::now() - lockStart;
    return success();
  });
  slice.held = std::chrono::steady_clock::now() - lockStart;  // the commit included
  return slice;
}

}  // namespace

Result<SweepReport> sweepBucket(StoreRegistry& dbs, std::string_view bucket, int64_t nowMs,
                                const SweepSlicing& slicing) {
  Result<std::shared_ptr<Store>> store = dbs.getDB(kSolbraneStore);
  if (!store.ok()) {
    logger().error("sweepClean - [{}] get KV store with error: {}", bucket, store.error().text);
    return store.error();
  }
  SweepReport report;
  const BucketPath path(bucket);
  std::vector<std::string> expired;

  const auto scanStart = std::chrono::steady_clock::now();
  Status scanned = store.value()->view([&](ReadTx& tx) {
    return tx.forEach(path, [&](std::string_view key, std::optional<std::string_view> value) {
      ++report.scanned;
      const Result<dataStruct> result = decodeDataStruct(value.value_or(std::string_view()));
      if (!result.ok()) {
        logger().error("sweepClean - [{}] Failed to unmarshall JSON Perf data with err: {}", bucket,
                       result.error().text);
      } else if (isExpired(result.value(), nowMs)) {
        logger().trace("sweepClean - [{}] Append key {}", bucket, key);
        expired.emplace_back(key);
      }
      return true;
    });
  });
  report.scanTime = std::chrono::steady_clock::now() - scanStart;
  if (!scanned.ok()) return scanned.error();
  report.listed = expired.size();

  size_t next = 0;  // the first key of the next slice
  while (next < expired.size()) {
    if (report.slices > 0) std::this_thread::sleep_for(kSlicePause);
    if (slicing.beforeSlice) slicing.beforeSlice(report.slices);
    const Slice slice =
        deleteSlice(*store.value(), path, bucket,
                    std::span<const std::string>(expired).subspan(next), nowMs, slicing);
    report.writeLockHeld += slice.held;
    report.longestWriteLock = std::max(report.longestWriteLock, slice.held);
    report.longestSliceWork = std::max(report.longestSliceWork, slice.worked);
    ++report.slices;
    if (!slice.status.ok()) return slice.status.error();
    report.deleted += slice.deleted;
    next += slice.taken;
  }
  return report;
}

Status sweepClean(StoreRegistry& dbs, std::string_view bucket, const Clock& clock) {
  Result<SweepReport> report = sweepBucket(dbs, bucket, sweepNowMs(clock.now()));
  if (!report.ok()) return report.error();
  return success();
}

}  // namespace solbrane
