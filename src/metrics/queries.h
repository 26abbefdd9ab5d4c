// What the metric routes read: the last hour of a series, and a series over a time window as
// chart points.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/registry.h"

namespace solbrane {

inline constexpr int64_t kLastHourMs = 3'600'000;

// The values of loadavg/load15, cpu/overall and memory/used_percent whose key is at least
// timestampSearch − one hour. A key or value that does not parse ends the walk quietly.
Result<std::vector<double>> getLoadavg15Values(StoreRegistry& dbs, int64_t timestampSearch);
Result<std::vector<double>> getCpuValues(StoreRegistry& dbs, int64_t timestampSearch);
Result<std::vector<double>> getMemUsedValues(StoreRegistry& dbs, int64_t timestampSearch);

// The chart series of bucket/subbucket over [startTime, endTime):
// [{"x":start,"y":0},{"x":k,"y":v},...,{"x":end,"y":0}], or [{"x":end,"y":0}] when no sample
// lies in the window. An error only when the store cannot be read.
Result<std::string> getDataSysMetrics(StoreRegistry& dbs, std::string_view bucket,
                                      std::string_view subbucket, int64_t startTime,
                                      int64_t endTime);

// The mean of `values`; 0 when empty.
double averageOf(const std::vector<double>& values);

}  // namespace solbrane
