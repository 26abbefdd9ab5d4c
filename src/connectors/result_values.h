// The values of one monitoring result as the connector operations take them. The ingestion
// endpoints fill them from the posted result and the applied settings.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace solbrane {

// What every sending operation receives.
struct ResultValues {
  std::string httpIntMode;  // "http://" or "https://"
  std::string endPoint;     // server:port
  std::string monType;      // "monitor", "url", "api", "tcp", "ping", "nslookup", "app", ...
  std::string scenarioName;
  std::string last;      // the run's time, in the probe's own format
  std::string timeSent;  // the relay's local time of arrival, "2023-11-14 09:05:00"
  std::string scenarioStatus;
  std::string scenarioLocation;
  std::string msg;
  std::int64_t timestampEpoch = 0;  // in the unit the connector writes (ns or ms)
  double value = 0;                 // the main response time
};

// The maps of a scenario result, in the order they were posted.
struct ScenarioValues {
  std::vector<std::pair<std::string, double>> transactions;
  std::vector<std::pair<std::string, std::string>> metricFCP, metricPLT, metricDI, metricNL;
};

// The five phases of an HTTP exchange (URL and API results), as posted texts.
struct HttpPhases {
  std::string DNSLookup, TCPConnTime, TLSHandshake, ServerTime, ResponseTime;
};

// The six statistics of a ping result, as posted texts.
struct PingStatistics {
  std::string BestTime, WorstTime, AvgJitter, StdDevJitter, CountFailures, DropRate;
};

}  // namespace solbrane
