// One posted result as every output reads it: the decoded record, read-only, with the two values
// the relay adds — the kind's name and the time the result arrived.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/int_arithmetic.h"
#include "result/result_record.h"

namespace solbrane {

// The outputs a result goes to, in the order it is handed to them.
enum class Output : std::uint8_t { kInfluxDB1, kInfluxDB2, kSplunk, kElastic, kCanopsis };
inline constexpr std::size_t kOutputCount = 5;

// The name an output's counters go under, for operators.
constexpr std::string_view outputName(Output output) {
  switch (output) {
    case Output::kInfluxDB1:
      return "influxdb1";
    case Output::kInfluxDB2:
      return "influxdb2";
    case Output::kSplunk:
      return "splunk";
    case Output::kElastic:
      return "elasticsearch";
    case Output::kCanopsis:
      return "canopsis";
  }
  return "";
}

// What a kind's result carries besides its summary, and so which bodies and lines it gets.
enum class Shape : std::uint8_t {
  kScenario,  // transactions and page timings
  kHttp,      // the five phases of an HTTP exchange (URL and API)
  kPlain,     // the response time alone (TCP, DNS look-up, database)
  kPing,      // the six ping statistics
  kApp,       // status and message only
};

// The one of five builders, given in the order of Shape, that serves `shape`.
template <typename Builder>
Builder forShape(Shape shape, const std::array<Builder, 5>& builders) {
  return builders[static_cast<std::size_t>(shape)];
}

struct ResultView {
  const data2solbraneStruct& result;
  std::string_view monType;   // "monitor", "url", "api", "tcp", "ping", "nslookup", "app", or
                              // the database route's name
  std::string_view timeSent;  // the relay's local time of arrival, "2023-11-14 09:05:00"

  // The probe's time stamp (ms since 1970) in the unit an output writes.
  std::int64_t milliseconds() const { return result.TimestampEpoch; }
  std::int64_t nanoseconds() const { return wrappingMultiply(result.TimestampEpoch, 1'000'000); }
};

// The entries of a map, none when it was not posted.
template <typename Map>
const Map& entriesOf(const std::optional<Map>& map) {
  static const Map kNone;
  return map.has_value() ? *map : kNone;
}

}  // namespace solbrane
