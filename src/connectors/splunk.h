// Splunk HTTP event collector output: each result becomes one or more events, sent in one POST
// to <splunkhttpMode><splunkEndPoint>/services/collector with the applied authorization token;
// the outcome is logged, never returned. Only status 200 counts as accepted.
#pragma once

#include <string>
#include <string_view>

#include "connectors/result_output.h"

namespace solbrane {

// The bodies: events, each followed by one space, nothing else between or after them. Scenario
// events open with `{"index":"…","event":{`, all others with `{"index":"…", "event":{`. Time
// stamps are in nanoseconds.

// The summary, one event per transaction, then one per page-timing entry (FCP, PLT, DI, NL); an
// entry whose text is not a JSON number is left out.
std::string splunkScenarioBody(std::string_view index, const ResultView& view);
// URL and API results: the summary, then the five phases as texts.
std::string splunkHttpBody(std::string_view index, const ResultView& view);
// TCP, database and DNS look-up results: the summary, then the response time with two decimals.
std::string splunkTcpBody(std::string_view index, const ResultView& view);
// Ping results: the summary, then the six statistics and the response time.
std::string splunkPingBody(std::string_view index, const ResultView& view);
// Application results: one event without location or response time.
std::string splunkAppBody(std::string_view index, const ResultView& view);
// The body of a shape.
std::string splunkBody(Shape shape, std::string_view index, const ResultView& view);

// Enabled by `splunkEnabled` "true"; the index, end point and token are the snapshot's.
const ResultOutput& splunkOutput();

}  // namespace solbrane
