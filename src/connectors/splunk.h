// Splunk HTTP event collector connector: each result becomes one or more events, sent in one
// POST to <httpIntMode><endPoint>/services/collector; the outcome is logged, never returned.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "connectors/result_values.h"

namespace solbrane {

// The bodies: events, each followed by one space, nothing else between or after them. Scenario
// events open with `{"index":"…","event":{`, all others with `{"index":"…", "event":{`.

// The summary, one event per transaction, then one per page-timing entry (FCP, PLT, DI, NL); an
// entry whose text is not a JSON number is left out.
std::string splunkScenarioBody(std::string_view index, const ResultValues& values,
                               const ScenarioValues& scenario);
// URL and API results: the summary, then the five phases as texts.
std::string splunkHttpBody(std::string_view index, const ResultValues& values,
                           const HttpPhases& phases);
// TCP, database and DNS look-up results: the summary, then the response time with two decimals.
std::string splunkTcpBody(std::string_view index, const ResultValues& values);
// Ping results: the summary, then the six statistics and the response time.
std::string splunkPingBody(std::string_view index, const ResultValues& values,
                           const PingStatistics& statistics);
// Application results: one event without location or response time.
std::string splunkAppBody(std::string_view index, const ResultValues& values);

// The operations. Each reads the index from the applied settings, builds its body, hands it to
// the delivery loop and returns at once; `authorizationToken` is the whole Authorization value
// ("Splunk <token>"). Only status 200 counts as accepted.
void send2Splunk(const ResultValues& values, const std::string& authorizationToken,
                 const ScenarioValues& scenario);
void sendObj2Splunk(const ResultValues& values, const std::string& authorizationToken,
                    const HttpPhases& phases);
void sendTcp2Splunk(const ResultValues& values, const std::string& authorizationToken);
void sendNslookup2Splunk(const ResultValues& values, const std::string& authorizationToken);
void sendPing2Splunk(const ResultValues& values, const std::string& authorizationToken,
                     const PingStatistics& statistics);
// `scenarioLocation` and `value` are not used.
void sendApp2Splunk(const ResultValues& values, const std::string& authorizationToken);

// Sends a finished body and logs "sendDataToSplunk - [monType][name] …" and its timing line.
// `callerLabel`, when given, is the calling operation's timing label (a literal): it is logged
// after this one, measured from `started`, so that both lines follow the outcome.
void sendDataToSplunk(
    const std::string& httpIntMode, const std::string& endPoint, const std::string& monType,
    const std::string& authorizationToken, const std::string& scenarioName, std::string sentData,
    std::string_view callerLabel = {},
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now());

}  // namespace solbrane
