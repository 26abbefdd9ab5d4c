// Elasticsearch bulk connector: every result becomes one or more documents of the "kestrova"
// index, sent in one request to the bulk API with the applied Elasticsearch credentials.
#pragma once

#include <string>
#include <string_view>

#include "connectors/result_values.h"

namespace solbrane {

// The index's mapping: the millisecond time stamp is read as a date.
inline constexpr std::string_view kKestrovaMapping =
    R"({"mappings":{"properties":{"timestampCreated":{"type":"date"}}}})";

// Bulk bodies: an action line, then a document line, each ended by a line feed. `values`'
// `timestampEpoch` is in milliseconds.

// The summary, one document per transaction, then one per page-timing entry that is a number.
std::string elasticScenarioBody(const ResultValues& values, const ScenarioValues& scenario);
// URL and API results: the summary, then the five phases under the same identity.
std::string elasticHttpBody(const ResultValues& values, const HttpPhases& phases);
// TCP, database and DNS look-up results: the summary, then the response time under the same
// identity.
std::string elasticResponseTimeBody(const ResultValues& values);
// Ping results: the summary, then the statistics under the same identity.
std::string elasticPingBody(const ResultValues& values, const PingStatistics& statistics);
// Application results: one document, without location or response time.
std::string elasticAppBody(const ResultValues& values);

// The sending operations. Each builds its body and hands it to the delivery loop; the outcome is
// logged when it is known. They return at once.
void send2Elastic(const ResultValues& values, const ScenarioValues& scenario);
void sendObj2Elastic(const ResultValues& values, const HttpPhases& phases);
void sendTcp2Elastic(const ResultValues& values);  // TCP and database results
void sendNslookup2Elastic(const ResultValues& values);
void sendPing2Elastic(const ResultValues& values, const PingStatistics& statistics);
void sendApp2Elastic(const ResultValues& values);  // location and value are not used

// Sends a finished bulk body to `httpIntMode` + `endPoint` + "/kestrova/_doc/_bulk".
void sendDataToElastic(const std::string& httpIntMode, const std::string& endPoint,
                       const std::string& monType, const std::string& scenarioName,
                       std::string sentData);

// Creates the "kestrova" index with its mapping, in the background; the answer is not examined.
void createIndexKestrova(const std::string& httpIntMode, const std::string& endPoint);

}  // namespace solbrane
