/*
 * Holds one constant row per ingestion route, tying its path and labels to the shape of its
 * results, their files and the names each output's operation logs under. Small constexpr helpers
 * build those names in the recurring patterns, and two ready lists serve the rows that share all
 * their operations. Registration walks the table once, and each request handler then reads its own
 * row by reference. The name lists are read by position, so every list keeps one order: InfluxDB
 * 1, InfluxDB 2, Splunk, Elastic, Canopsis.
 */
#include "ingest/result_kinds.h"

namespace solbrane {
namespace {

using enum Shape;
using enum LineTag;

// An operation that sends its body and logs under its own name.
constexpr OutputNames own(std::string_view lines, LineTag tag, std::string_view label) {
  // Only the first label is filled, as no common sender adds a timing line of its own.
  return {.lines = lines, .tag = tag, .labels = {label, {}}, .sender = {}};
}

// An operation that hands its body to its output's common sender `common` (labelled
// `commonLabel`), which logs the outcome lines and its own timing line first.
constexpr OutputNames viaCommon(std::string_view common, std::string_view commonLabel,
                                std::string_view label) {
  // The order of the labels counts: the common sender's timing line comes first, the operation's
  // second.
  return {.lines = common, .tag = kKindAndName, .labels = {commonLabel, label}, .sender = {}};
}
// The outcome lines of all these operations carry the one name sendDataToInfluxDB; among the names
// set here, only the second label tells a ping from a TCP result.
constexpr OutputNames influxCommon(std::string_view label) {
  return viaCommon("sendDataToInfluxDB", "==> sendDataToInfluxDB", label);
}
// For example, "==> sendPing2Splunk" gives the lines name "sendDataToSplunk" and the labels "==>
// sendDataToSplunk", then "==> sendPing2Splunk".
constexpr OutputNames splunkCommon(std::string_view label) {
  return viaCommon("sendDataToSplunk", "==> sendDataToSplunk", label);
}
constexpr OutputNames elasticCommon(std::string_view label) {
  return viaCommon("sendDataToElastic", "==> sendDataToElastic", label);
}

// InfluxDB 2.x writes log no outcome lines of their own, only the timing.
constexpr OutputNames timedOnly(std::string_view label) {
  // The empty `lines` is what marks the missing outcome lines; the label still names the timing.
  return {.lines = {}, .tag = kKindAndName, .labels = {label, {}}, .sender = {}};
}

// URL and API results are sent by the same operations.
constexpr std::array<OutputNames, kOutputCount> kHttpOutputs = {
    own("sendObj2InfluxDB", kKindAndName, "==> sendObj2InfluxDB"),
    timedOnly("==> sendObj2InfluxDBv2"),
    // Logged under the scenario operation's name, though it is a sender of its own.
    OutputNames{.lines = "send2Splunk",
                .tag = kName,
                .labels = {"==> send2Splunk", {}},
                .sender = "sendObj2Splunk"},
    own("sendObj2Elastic", kKindAndName, "==> sendObj2Elastic"),
    own("sendObj2Canopsis", kKindAndName, "==> sendObj2Canopsis"),
};

// TCP and database results share their operations; Canopsis logs every kind but scenarios and
// HTTP results under the TCP name.
constexpr std::array<OutputNames, kOutputCount> kTcpOutputs = {
    influxCommon("==> sendTcp2InfluxDB"),
    timedOnly("==> sendTcp2InfluxDBv2"),
    splunkCommon("==> sendTcp2Splunk"),
    elasticCommon("==> sendTcp2Elastic"),
    own("sendTcp2Canopsis", kKindAndName, "==> sendTcp2Canopsis"),
};

// A new row is enough to register its route as a POST. An empty `monType` and absent `files`
// belong together in the database row: a post to /solbrane/tcp/data2solbrane2 takes "tcp" from the
// path as its kind name, and its files are then looked up by that name. The scenario shape also
// makes the handler set the shared retry policy. In the scenario row both InfluxDB entries carry
// the label "==> send2InfluxDB", where the other rows add "v2" to the second.
constexpr ResultKind kKinds[] = {
    {.path = "/solbrane/data2solbrane",
     .handler = "data2solbrane",
     .timing = "==> data2solbrane",
     .monType = "monitor",
     .shape = kScenario,
     .files = ResultFamily::kScenario,
     .outputs =
         {
             own("send2InfluxDB", kName, "==> send2InfluxDB"),
             timedOnly("==> send2InfluxDB"),
             own("send2Splunk", kName, "==> send2Splunk"),
             own("send2Elastic", kName, "==> send2Elastic"),
             own("send2Canopsis", kName, "==> send2Canopsis"),
         }},
    {.path = "/solbrane/data2solbraneUrl",
     .handler = "data2solbraneUrl",
     .timing = "==> data2solbraneUrl",
     .monType = "url",
     .shape = kHttp,
     .files = ResultFamily::kUrl,
     .outputs = kHttpOutputs},
    {.path = "/solbrane/data2solbraneApi",
     .handler = "data2solbraneApi",
     .timing = "==> data2solbraneApi",
     .monType = "api",
     .shape = kHttp,
     .files = ResultFamily::kApi,
     .outputs = kHttpOutputs},
    {.path = "/solbrane/data2solbraneTcp",
     .handler = "data2solbraneTcp",
     .timing = "==> data2solbraneTcp",
     .monType = "tcp",
     .shape = kPlain,
     .files = ResultFamily::kTcp,
     .outputs = kTcpOutputs},
    {.path = "/solbrane/data2solbranePing",
     .handler = "data2solbranePing",
     .timing = "==> data2solbranePing",
     .monType = "ping",
     .shape = kPing,
     .files = ResultFamily::kPing,
     .outputs =
         {
             influxCommon("==> sendPing2InfluxDB"),
             timedOnly("==> sendPing2InfluxDBv2"),
             splunkCommon("==> sendPing2Splunk"),
             elasticCommon("==> sendPing2Elastic"),
             own("sendTcp2Canopsis", kKindAndName, "==> sendTcp2Canopsis"),
         }},
    {.path = "/solbrane/data2solbraneNslookup",
     .handler = "data2solbraneNslookup",
     .timing = "==> data2solbraneNslookup",
     .monType = "nslookup",
     .shape = kPlain,
     .files = ResultFamily::kNslookup,
     .outputs =
         {
             influxCommon("==> sendNslookup2InfluxDB"),
             timedOnly("==> sendNslookup2InfluxDBv2"),
             splunkCommon("==> sendNslookup2Splunk"),
             elasticCommon("==> sendNslookup2Elastic"),
             own("sendTcp2Canopsis", kKindAndName, "==> sendTcp2Canopsis"),
         }},
    {.path = "/solbrane/:dbname/data2solbrane2",
     .handler = "data2solbrane2",
     .timing = "==> data2solbrane2",
     .monType = "",
     .shape = kPlain,
     .files = std::nullopt,
     .outputs = kTcpOutputs},
    {.path = "/solbrane/data2solbraneApp",
     .handler = "data2solbraneApp",
     .timing = "==> data2solbraneApp",
     .monType = "app",
     .shape = kApp,
     .files = ResultFamily::kApp,
     .outputs =
         {
             influxCommon("==> sendApp2InfluxDB"),
             timedOnly("==> sendApp2InfluxDBv2"),
             splunkCommon("==> sendApp2Splunk"),
             elasticCommon("==> sendApp2Elastic"),
             own("sendTcp2Canopsis", kKindAndName, "==> sendTcp2Canopsis"),
         }},
};

}  // namespace

// The span views the static array itself, so references to its rows stay valid while requests are
// served; the handlers depend on this, since they keep a reference and not a copy.
std::span<const ResultKind> resultKinds() { return kKinds; }

}  // namespace solbrane
