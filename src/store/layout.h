// The stores and buckets the relay keeps.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "store/registry.h"

namespace solbrane {

inline constexpr std::string_view kSolbraneStore = "solbrane";
inline constexpr std::string_view kMetricsStore = "metrics";

namespace buckets {
inline constexpr std::string_view kTtl = "ttl";
inline constexpr std::string_view kJwt = "jwt";
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kSetting = "setting";
inline constexpr std::string_view kData = "data";
inline constexpr std::string_view kLoadavg = "loadavg";
inline constexpr std::string_view kUptime = "uptime";
inline constexpr std::string_view kCpu = "cpu";
inline constexpr std::string_view kMemory = "memory";
}  // namespace buckets

// The nested buckets of store `metrics`, one per series, under the buckets above.
namespace metric_buckets {
inline constexpr std::string_view kLoad1 = "load1";
inline constexpr std::string_view kLoad5 = "load5";
inline constexpr std::string_view kLoad15 = "load15";
inline constexpr std::string_view kCpuInfo = "cpuinfo";
inline constexpr std::string_view kOverall = "overall";
inline constexpr std::string_view kTotalMb = "total_mb";
inline constexpr std::string_view kUsedMb = "used_mb";
inline constexpr std::string_view kUsedPercent = "used_percent";
}  // namespace metric_buckets

struct StoreBucket {
  std::string_view store;
  std::string_view bucket;
};

// The buckets start-up creates, in its order.
inline constexpr std::array<StoreBucket, 9> kStartupBuckets = {{
    {kSolbraneStore, buckets::kTtl},
    {kSolbraneStore, buckets::kJwt},
    {kSolbraneStore, buckets::kUser},
    {kSolbraneStore, buckets::kSetting},
    {kSolbraneStore, buckets::kData},
    {kMetricsStore, buckets::kLoadavg},
    {kMetricsStore, buckets::kUptime},
    {kMetricsStore, buckets::kCpu},
    {kMetricsStore, buckets::kMemory},
}};

// The buckets re-initialisation creates, in its order.
inline constexpr std::array<StoreBucket, 9> kReinitBuckets = {{
    {kSolbraneStore, buckets::kTtl},
    {kSolbraneStore, buckets::kData},
    {kSolbraneStore, buckets::kJwt},
    {kSolbraneStore, buckets::kUser},
    {kSolbraneStore, buckets::kSetting},
    {kMetricsStore, buckets::kLoadavg},
    {kMetricsStore, buckets::kUptime},
    {kMetricsStore, buckets::kCpu},
    {kMetricsStore, buckets::kMemory},
}};

// Creates the listed buckets; failures are ignored (a later use reports them).
void createBuckets(StoreRegistry& dbs, std::span<const StoreBucket> list);

}  // namespace solbrane
