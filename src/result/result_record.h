// The monitoring result a probe posts, decoded with the rules probes rely on: a key names the
// field spelled exactly like it, else the field it matches without regard to case; unknown keys
// are ignored; null or a missing key leaves the zero value (an absent map stays absent, apart
// from an empty one); a value of the wrong type for any known key fails the whole record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace solbrane {

using NumberMap = std::vector<std::pair<std::string, double>>;     // in posted order
using TextMap = std::vector<std::pair<std::string, std::string>>;  // in posted order

struct data2solbraneStruct {
  std::string Name;
  std::string Last;
  std::int64_t TimestampEpoch = 0;  // ms since 1970
  std::string Status;
  std::string Location;
  std::optional<NumberMap> Transactions;
  std::optional<TextMap> FCP, PLT, DI, NL;
  double Value = 0;
  std::string TTL;
  std::string Msg;
  std::string BestTime, WorstTime, AvgJitter, StdDevJitter, CountFailures, DropRate;
  std::string DNSLookup, TCPConnTime, TLSHandshake, ServerTime, ResponseTime;
  std::string TimerWait, LockTime, CPUTime, ElapsedTime, WaitTime, CPUTime2;
};

// The record of a request body; the error is the decoder's message.
Result<data2solbraneStruct> decodeResultRecord(std::string_view body);

}  // namespace solbrane
