// The minute collection of the machine's figures into store `metrics` and the hourly purge of
// old samples. Samples are keyed by their time: Unix seconds × 1000 as decimal text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "metrics/system_reader.h"
#include "store/engine.h"
#include "store/registry.h"

namespace solbrane {

// The sample time of a run started at `now`.
int64_t sampleTimeOf(SystemTime now);

// The time the one-second CPU measurement of a collection run takes.
inline constexpr std::chrono::milliseconds kCpuMeasure{1000};

// One collection run: load, uptime, processor and memory, each group its own transaction; a
// failed group is logged and the next one still runs.
void collectMetricsPeriodically(StoreRegistry& dbs, SystemReader& reader, const Clock& clock);

// The per-group store steps; each opens store `metrics` and writes in one transaction.
Status updateLoadAverage(StoreRegistry& dbs, const LoadAverages& avg, int64_t timestamp);
Status updateUptime(StoreRegistry& dbs, uint64_t seconds);
// `cpuThreads` is the machine's logical CPU count; `busy` the per-CPU percentages over the
// measurement, called inside the transaction after the descriptions are written.
Status updateCPUInfo(StoreRegistry& dbs, const std::vector<CpuDescription>& cpuInfo,
                     int64_t cpuThreads, SystemReader& reader, int64_t timestamp);
Status updateMemoryInfo(StoreRegistry& dbs, const MemoryFigures& memInfo, int64_t timestamp);

// threads_per_core: logical CPUs over cores, integer division; 0 when the core count is 0 or
// less, since no figure would be right then and 0 reads as "unknown".
int64_t threadsPerCore(int64_t logicalCpus, int64_t cores);

// "[a b c]", "[]" when empty.
std::string flagsText(const std::vector<std::string>& flags);

// The purge horizon of a retention in hours: now minus 168, 336, 672 or 1344 hours in
// milliseconds (whole seconds × 1000); 0 (nothing purged) for any other retention.
int64_t purgeHorizon(int64_t retentionHours, SystemTime now);

// One purge run with the retention in hours (the setting nbDaysBackup).
void purgeSysMetrics(StoreRegistry& dbs, int64_t dataRetention, const Clock& clock);
// Deletes every sample whose key is below `timeEpoch` (a key that is not a number counts as 0)
// in one transaction over all the series; cpuinfo and uptime are left alone.
Status purgeSysMetricsKVData(StoreRegistry& dbs, int64_t timeEpoch);
Status purgeWithCursor(WriteTx& tx, std::string_view bucket, std::string_view subbucket,
                       int64_t timeEpoch);

// A sample key as a base-10 64-bit integer; nothing when it does not parse.
std::optional<int64_t> sampleKeyOf(std::string_view key);

}  // namespace solbrane
