// The status figures in the text exposition format 0.0.4 of Prometheus, for GET /metrics.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "status/figures.h"

namespace solbrane {

// The Content-Type of that format.
inline constexpr std::string_view kMetricsTextType = "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType : std::uint8_t { kCounter, kGauge };

struct MetricSample {
  std::vector<std::pair<std::string_view, std::string>> labels;  // names are ours, values any text
  std::variant<std::uint64_t, std::int64_t, double> value;
};

struct MetricFamily {
  std::string_view name;  // a counter's ends in "_total"
  std::string_view help;
  MetricType type;
  std::vector<MetricSample> samples;
};

// A label value as the format quotes it: backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view value);

// Appends "# HELP", "# TYPE" and one line per sample.
void appendFamily(std::string& out, const MetricFamily& family);

// Every figure, each name prefixed "solbrane_". Times are Unix seconds; a last error or a
// settings change that never happened is 0.
std::string metricsText(const StatusFigures& figures);

}  // namespace solbrane
