// The stored results of bucket `data` and their expiry. Each stored result carries its own
// time stamp and time-to-live; the minute sweep deletes the expired ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "store/registry.h"

namespace solbrane {

// The fields of a stored result that expiry reads.
struct dataStruct {
  std::string Name;            // "name"
  std::string Last;            // "last"
  int64_t TimestampEpoch = 0;  // "timestampEpoch", milliseconds since 1970 UTC
  std::string TTL;             // "ttl", a decimal count of two-minute periods
};

Result<dataStruct> decodeDataStruct(std::string_view json);

// The time-to-live text as a number of two-minute periods; 0 when it is not a decimal integer
// in the 64-bit range.
int64_t parseTtl(std::string_view ttl);

// Expired when ttl × 120000 + timestampEpoch < nowMs. The sum saturates instead of wrapping,
// so an enormous ttl never makes a result expire early.
bool isExpired(const dataStruct& result, int64_t nowMs);

// "now" of the sweep: the Unix time in whole seconds, times 1000.
int64_t sweepNowMs(SystemTime now);

struct SweepReport {
  size_t scanned = 0;
  size_t listed = 0;   // expired during the scan
  size_t deleted = 0;  // still expired when re-tested under the write lock
  size_t slices = 0;   // write transactions that re-tested and deleted
  std::chrono::nanoseconds scanTime{0};
  std::chrono::nanoseconds writeLockHeld{0};     // all slices together
  std::chrono::nanoseconds longestWriteLock{0};  // the longest slice
  std::chrono::nanoseconds longestSliceWork{0};  // the longest re-test and delete, commit aside
};

// How the deletions are cut into write transactions, so that results posted during a sweep wait
// for one short slice at most rather than for the whole sweep.
struct SweepSlicing {
  // A slice stops taking keys after this much work; its commit comes on top.
  std::chrono::microseconds budget{5000};
  size_t maxKeys = 128;  // keys re-tested per slice at most
  // Runs before each slice's transaction with its index; for tests.
  std::function<void(size_t slice)> beforeSlice = nullptr;
};

// Deletes the expired results of `bucket` in store `solbrane`: scans in a read transaction, then
// re-tests and deletes the listed keys in slices, each its own write transaction, so that a
// result posted meanwhile is never lost. A failing slice undoes its own deletions only and ends
// the run.
Result<SweepReport> sweepBucket(StoreRegistry& dbs, std::string_view bucket, int64_t nowMs,
                                const SweepSlicing& slicing = {});
Status sweepClean(StoreRegistry& dbs, std::string_view bucket, const Clock& clock = systemClock());

}  // namespace solbrane
