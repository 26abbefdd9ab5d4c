/*
 * Samples the machine's figures into the metrics store and deletes samples that have passed their
 * retention. A collection run takes one timestamp, reads each group through the system reader and
 * hands it to that group's update function, which writes it in a transaction of its own. Samples
 * go into nested buckets under the timestamp as decimal text, while uptime and the processor
 * description use fixed keys. The purge turns the retention into a horizon on the same time scale
 * and compares the stored keys with it, so both sides depend on the key format staying the same.
 */
#include "metrics/collection.h"

#include <numeric>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/number_text.h"
#include "logging/logger.h"
#include "logging/time_track.h"
#include "store/layout.h"

namespace solbrane {
namespace {

// A right shift by 20 divides by 1048576 and rounds down: 8589934592 bytes give 8192.
constexpr int kMibShift = 20;

std::string sixDecimals(double value) { return fmt::format("{:.6f}", value); }

Result<std::shared_ptr<Store>> metricsStore(StoreRegistry& dbs) { return dbs.getDB(kMetricsStore); }

// Creates bucket/subbucket (and bucket) when missing and puts key = value in it.
Status putSeries(WriteTx& tx, std::string_view bucket, std::string_view subbucket,
                 std::string_view key, std::string_view value) {
  const BucketPath path{bucket, subbucket};
  // The nested bucket has to exist before the put; a failure here is returned and nothing is put.
  if (Status made = tx.createBucketIfNotExists(path); !made.ok()) return made;
  return tx.put(path, key, value);
}

// Runs one group's transaction; the error line names the group.
void logStep(const Status& status, std::string_view line) {
  // The failure ends here as a log line, which is what lets a collection run go on to its next
  // group.
  if (!status.ok()) logger().error("{}: {}", line, status.error().text);
}

}  // namespace

int64_t sampleTimeOf(SystemTime now) {
  // The floor drops the fraction of the second, so keys end in 000: 1709284500.789 s becomes
  // 1709284500000.
  return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count() * 1000;
}

std::optional<int64_t> sampleKeyOf(std::string_view key) {
  // An optional sign, then decimal digits only.
  if (!key.empty() && key.front() == '+') {
    key.remove_prefix(1);
    // Once the plus is stripped, "+-5" would reach the parser as "-5"; a second sign is refused
    // here instead.
    if (!key.empty() && key.front() == '-') return std::nullopt;
  }
  return wholeNumber<int64_t>(key);
}

int64_t threadsPerCore(int64_t logicalCpus, int64_t cores) {
  // The guard also keeps a zero core count from dividing by zero. 16 logical CPUs over 8 cores
  // give 2, and 20 over 14 give 1.
  return cores > 0 ? logicalCpus / cores : 0;
}

std::string flagsText(const std::vector<std::string>& flags) {
  return fmt::format("[{}]", fmt::join(flags, " "));
}

Status updateLoadAverage(StoreRegistry& dbs, const LoadAverages& avg, int64_t timestamp) {
  Result<std::shared_ptr<Store>> store = metricsStore(dbs);
  if (!store.ok()) return store.error();
  // The key is built once, outside the transaction, so the three averages share it and a repeated
  // run of the body writes to the same keys.
  const std::string key = std::to_string(timestamp);
  return store.value()->update([&](WriteTx& tx) -> Status {
    if (Status made = tx.createBucketIfNotExists(buckets::kLoadavg); !made.ok()) return made;
    if (Status put =
            putSeries(tx, buckets::kLoadavg, metric_buckets::kLoad1, key, sixDecimals(avg.load1));
        !put.ok()) {
      return put;
    }
    if (Status put =
            putSeries(tx, buckets::kLoadavg, metric_buckets::kLoad5, key, sixDecimals(avg.load5));
        !put.ok()) {
      return put;
    }
    return putSeries(tx, buckets::kLoadavg, metric_buckets::kLoad15, key, sixDecimals(avg.load15));
  });
}

Status updateUptime(StoreRegistry& dbs, uint64_t seconds) {
  Result<std::shared_ptr<Store>> store = metricsStore(dbs);
  if (!store.ok()) return store.error();
  return store.value()->update([&](WriteTx& tx) -> Status {
    if (Status made = tx.createBucketIfNotExists(buckets::kUptime); !made.ok()) return made;
    // The key is the bucket's own name rather than a time, so uptime is a single current value and
    // not a series.
    return tx.put(buckets::kUptime, buckets::kUptime, sixDecimals(static_cast<double>(seconds)));
  });
}

Status updateCPUInfo(StoreRegistry& dbs, const std::vector<CpuDescription>& cpuInfo,
                     int64_t cpuThreads, SystemReader& reader, int64_t timestamp) {
  Result<std::shared_ptr<Store>> store = metricsStore(dbs);
  if (!store.ok()) return store.error();
  // Measured before the transaction: holding the write lock through a one-second pause would
  // stall every other writer of the store. Only this group's figures are in it either way.
  std::vector<double> busy;
  if (Status measured = reader.cpuBusyPercents(kCpuMeasure, busy); !measured.ok()) {
    logger().error("getCPUInfo - CPU use: {}", measured.error().text);
  }
  // A failed measurement does not end the group: whatever figures are in the vector are averaged,
  // and an empty one gives 0.0 instead of dividing zero by zero. Figures of 10 and 30 are stored
  // as "20.000000".
  const double overall = busy.empty() ? 0.0
                                      : std::accumulate(busy.begin(), busy.end(), 0.0) /
                                            static_cast<double>(busy.size());
  const std::string key = std::to_string(timestamp);
  return store.value()->update([&](WriteTx& tx) -> Status {
    if (Status made = tx.createBucketIfNotExists(buckets::kCpu); !made.ok()) return made;
    const BucketPath info{buckets::kCpu, metric_buckets::kCpuInfo};
    for (const CpuDescription& cpu : cpuInfo) {
      // Made inside the loop, so an empty list of descriptions does not create this bucket and
      // only the use figure is written.
      if (Status made = tx.createBucketIfNotExists(info); !made.ok()) return made;
      // The keys carry no CPU index, so every description in the list is put under the same six
      // names. 3400 MHz is stored as "3.40" and a cache of 8388608 bytes as "8192".
      const std::pair<std::string_view, std::string> fields[] = {
          {"model_name", cpu.modelName},
          {"cores", std::to_string(cpu.cores)},
          {"threads_per_core", std::to_string(threadsPerCore(cpuThreads, cpu.cores))},
          {"frequency_ghz", fmt::format("{:.2f}", cpu.mhz / 1000.0)},
          {"cache_size_kb", std::to_string(cpu.cacheSizeBytes / 1024)},
          {"flags", flagsText(cpu.flags)},
      };
      for (const auto& [name, value] : fields) {
        if (Status put = tx.put(info, name, value); !put.ok()) return put;
      }
    }
    return putSeries(tx, buckets::kCpu, metric_buckets::kOverall, key, sixDecimals(overall));
  });
}

Status updateMemoryInfo(StoreRegistry& dbs, const MemoryFigures& memInfo, int64_t timestamp) {
  Result<std::shared_ptr<Store>> store = metricsStore(dbs);
  if (!store.ok()) return store.error();
  const std::string key = std::to_string(timestamp);
  const uint64_t totalMb = memInfo.totalBytes >> kMibShift;
  // Both figures are unsigned, so subtracting a larger available figure would wrap to a huge
  // number; used memory is 0 in that case.
  const uint64_t usedBytes = memInfo.totalBytes >= memInfo.availableBytes
                                 ? memInfo.totalBytes - memInfo.availableBytes
                                 : 0;
  return store.value()->update([&](WriteTx& tx) -> Status {
    if (Status made = tx.createBucketIfNotExists(buckets::kMemory); !made.ok()) return made;
    if (Status put =
            putSeries(tx, buckets::kMemory, metric_buckets::kTotalMb, key, std::to_string(totalMb));
        !put.ok()) {
      return put;
    }
    if (Status put = putSeries(tx, buckets::kMemory, metric_buckets::kUsedMb, key,
                               std::to_string(usedBytes >> kMibShift));
        !put.ok()) {
      return put;
    }
    // The percentage is the reader's own figure, not one worked out from the used and total values
    // above.
    return putSeries(tx, buckets::kMemory, metric_buckets::kUsedPercent, key,
                     fmt::format("{:.2f}", memInfo.usedPercent));
  });
}

void collectMetricsPeriodically(StoreRegistry& dbs, SystemReader& reader, const Clock& clock) {
  // Taken once, before the CPU measurement pauses the run, so the load, processor and memory
  // samples of one run share a key.
  const int64_t timestamp = sampleTimeOf(clock.now());

  LoadAverages load;
  if (!reader.loadAverages(load).ok()) {
    logger().error("getLoadAverage - Load Average: Not available on this platform.");
  }
  logStep(updateLoadAverage(dbs, load, timestamp),
          "updateLoadAverage - Error storing Load Average");

  // A failed read is logged but the group is still stored, so the variables handed to the readers
  // start from a defined value.
  uint64_t uptime = 0;
  if (Status read = reader.uptimeSeconds(uptime); !read.ok()) {
    logger().error("getUptime - {}", read.error().text);
  }
  logStep(updateUptime(dbs, uptime), "updateUptime - Error storing uptime");

  std::vector<CpuDescription> cpus;
  if (Status read = reader.cpuDescriptions(cpus); !read.ok()) {
    logger().error("getCPUInfo - {}", read.error().text);
    cpus.clear();  // only the use figure is written then
  }
  // If this stays 0, threads_per_core is stored as 0 as well.
  int64_t threads = 0;
  if (Status read = reader.logicalCpus(threads); !read.ok()) {
    logger().error("getCPUInfo - {}", read.error().text);
  }
  logStep(updateCPUInfo(dbs, cpus, threads, reader, timestamp),
          "updateCPUInfo - Error storing CPU Info");

  MemoryFigures memory;
  if (Status read = reader.memory(memory); !read.ok()) {
    logger().error("getMemoryInfo - {}", read.error().text);
  }
  logStep(updateMemoryInfo(dbs, memory, timestamp), "updateMemoryInfo - Error storing Memory Info");
}

int64_t purgeHorizon(int64_t retentionHours, SystemTime now) {
  switch (retentionHours) {
    case 168:
    case 336:
    case 672:
    case 1344:
      // Goes through the same rounding as the sample keys, so the two compare directly: a
      // retention of 168 hours gives a horizon 604800000 below the current sample time.
      return sampleTimeOf(now - std::chrono::hours(retentionHours));
    default:
      return 0;
  }
}

Status purgeWithCursor(WriteTx& tx, std::string_view bucket, std::string_view subbucket,
                       int64_t timeEpoch) {
  logger().trace("purgeWithCursor - [{}][{}]", bucket, subbucket);
  const BucketPath path{bucket, subbucket};
  Result<bool> exists = tx.bucketExists(path);
  if (!exists.ok()) return exists.error();
  // A series that was never written has nothing to purge, so its absence counts as success and the
  // remaining series are still handled.
  if (!exists.value()) return success();
  // The keys are listed first and deleted after the walk, so no deletion can move the walk.
  std::vector<std::string> old;
  Status walked = tx.forEach(path, [&](std::string_view key, std::optional<std::string_view>) {
    // The comparison is strict, so a sample exactly at the horizon stays. A key that does not
    // parse counts as 0 and goes with any positive horizon. The key is copied because it is used
    // after the walk has ended.
    if (sampleKeyOf(key).value_or(0) < timeEpoch) old.emplace_back(key);
    return true;
  });
  if (!walked.ok()) return walked;
  for (const std::string& key : old) {
    logger().trace("purgeWithCursor - [{}][{}] deleting in bucket with error at {}", bucket,
                   subbucket, key);
    if (Status gone = tx.remove(path, key); !gone.ok()) return gone;
  }
  return success();
}

Status purgeSysMetricsKVData(StoreRegistry& dbs, int64_t timeEpoch) {
  Result<std::shared_ptr<Store>> store = metricsStore(dbs);
  if (!store.ok()) return store.error();
  // These are the buckets keyed by sample time, and a new series must be added here or its samples
  // are never purged. The processor description must stay out: names such as "model_name" do not
  // parse as times, so they would count as 0 and be deleted.
  static constexpr std::pair<std::string_view, std::string_view> kSeries[] = {
      {buckets::kCpu, metric_buckets::kOverall},
      {buckets::kLoadavg, metric_buckets::kLoad1},
      {buckets::kLoadavg, metric_buckets::kLoad5},
      {buckets::kLoadavg, metric_buckets::kLoad15},
      {buckets::kMemory, metric_buckets::kUsedMb},
      {buckets::kMemory, metric_buckets::kUsedPercent},
      {buckets::kMemory, metric_buckets::kTotalMb},
  };
  // Only deletions: running it again after a retry deletes nothing more than intended.
  return store.value()->update([&](WriteTx& tx) -> Status {
    for (const auto& [bucket, subbucket] : kSeries) {
      // The first series that fails ends the run with its error; the ones after it are not tried.
      if (Status purged = purgeWithCursor(tx, bucket, subbucket, timeEpoch); !purged.ok()) {
        return purged;
      }
    }
    return success();
  });
}

void purgeSysMetrics(StoreRegistry& dbs, int64_t dataRetention, const Clock& clock) {
  // Declared first so that the early return below is timed too.
  const TimeTrack timing("==> purgeSysMetrics");
  const int64_t horizon = purgeHorizon(dataRetention, clock.now());
  if (horizon == 0) return;  // a horizon of 0 deletes nothing; the walk would be waste
  if (Status purged = purgeSysMetricsKVData(dbs, horizon); !purged.ok()) {
    logger().error("purgeSysMetrics - {}", purged.error().text);
  }
}

}  // namespace solbrane
