#include "ingest/ingest_routes.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "connectors/canopsis.h"
#include "connectors/elastic.h"
#include "connectors/influx.h"
#include "connectors/result_lines.h"
#include "connectors/splunk.h"
#include "core/background_queue.h"
#include "core/int_arithmetic.h"
#include "core/json_text.h"
#include "core/number_text.h"
#include "core/time_text.h"
#include "http/answers.h"
#include "result/result_record.h"
#include "logging/logger.h"
#include "logging/time_track.h"
#include "outbound/client.h"
#include "settings/applied.h"
#include "store/layout.h"
#include "store/ttl_sweep.h"

namespace solbrane {
namespace {

enum class Kind { kScenario, kUrl, kApi, kTcp, kPing, kNslookup, kDb, kApp };

struct KindSpec {
  Kind kind;
  const char* path;
  const char* handler;  // names the decoding failure line
  const char* timing;   // "==> <handler>"
  const char* monType;  // empty: the path segment dbname
};

constexpr KindSpec kKinds[] = {
    {Kind::kScenario, "/solbrane/data2solbrane", "data2solbrane", "==> data2solbrane", "monitor"},
    {Kind::kUrl, "/solbrane/data2solbraneUrl", "data2solbraneUrl", "==> data2solbraneUrl", "url"},
    {Kind::kApi, "/solbrane/data2solbraneApi", "data2solbraneApi", "==> data2solbraneApi", "api"},
    {Kind::kTcp, "/solbrane/data2solbraneTcp", "data2solbraneTcp", "==> data2solbraneTcp", "tcp"},
    {Kind::kPing, "/solbrane/data2solbranePing", "data2solbranePing", "==> data2solbranePing",
     "ping"},
    {Kind::kNslookup, "/solbrane/data2solbraneNslookup", "data2solbraneNslookup",
     "==> data2solbraneNslookup", "nslookup"},
    {Kind::kDb, "/solbrane/:dbname/data2solbrane2", "data2solbrane2", "==> data2solbrane2", ""},
    {Kind::kApp, "/solbrane/data2solbraneApp", "data2solbraneApp", "==> data2solbraneApp", "app"},
};

// What the hand-offs of one request share, read-only once built.
struct Posted {
  data2solbraneStruct record;
  std::string monType;
};

// File lines are written off the request path, one after another; the writer takes the results
// of a couple of milliseconds at a time rather than being woken for every one, and writes their
// lines with one write per file. When the disk cannot keep up, requests wait for room (about
// 2 KiB a result) instead of memory growing.
BackgroundQueue& resultLineQueue() {
  static auto* queue = new BackgroundQueue(BackgroundQueue::Pace{
      .gather = std::chrono::milliseconds(2), .maxQueued = 20'000, .afterRun = flushGatheredLines});
  return *queue;
}

// Whether a result now would wait for room in the store writer's or the line writer's queue.
bool handOffsFull() { return !resultWriter().hasRoom() || !resultLineQueue().hasRoom(); }

ResultValues connectorValues(const Posted& p, const std::string& timeSent,
                             const std::string& httpMode, const std::string& endPoint,
                             std::int64_t timestamp) {
  const data2solbraneStruct& r = p.record;
  return ResultValues{httpMode, endPoint,   p.monType, r.Name,    r.Last, timeSent,
                      r.Status, r.Location, r.Msg,     timestamp, r.Value};
}

HttpPhases phasesOf(const data2solbraneStruct& r) {
  return {r.DNSLookup, r.TCPConnTime, r.TLSHandshake, r.ServerTime, r.ResponseTime};
}

PingStatistics pingOf(const data2solbraneStruct& r) {
  return {r.BestTime, r.WorstTime, r.AvgJitter, r.StdDevJitter, r.CountFailures, r.DropRate};
}

ScenarioValues scenarioOf(const data2solbraneStruct& r) {
  return {r.Transactions.value_or(NumberMap{}), r.FCP.value_or(TextMap{}),
          r.PLT.value_or(TextMap{}), r.DI.value_or(TextMap{}), r.NL.value_or(TextMap{})};
}

bool anyConnectorOn(const AppliedSettings& s) {
  return isOn(s.values.influxDBEnabled) || isOn(s.values.splunkEnabled) ||
         isOn(s.values.elasticEnabled) || isOn(s.values.canopsisEnabled);
}

void startConnectors(Kind kind, const Posted& p, const AppliedSettings& s) {
  const std::string timeSent = localDateTime(std::chrono::system_clock::now());
  // The kind's own values, copied once for every connector that takes them.
  const ScenarioValues scenario = kind == Kind::kScenario ? scenarioOf(p.record) : ScenarioValues{};
  const HttpPhases phases =
      kind == Kind::kUrl || kind == Kind::kApi ? phasesOf(p.record) : HttpPhases{};
  const PingStatistics ping = kind == Kind::kPing ? pingOf(p.record) : PingStatistics{};
  const std::int64_t nanoseconds = wrappingMultiply(p.record.TimestampEpoch, 1'000'000);
  const std::int64_t milliseconds = p.record.TimestampEpoch;
  const std::string& version = s.values.influxDBVersion;
  if (isOn(s.values.influxDBEnabled) && (version == "1.x" || version == "2.x")) {
    const bool v1 = version == "1.x";
    const ResultValues v =
        connectorValues(p, timeSent, s.influxDBhttpMode, s.influxDBEndPoint, nanoseconds);
    switch (kind) {
      case Kind::kScenario:
        v1 ? send2InfluxDB(v, scenario) : send2InfluxDBv2(v, scenario);
        break;
      case Kind::kUrl:
      case Kind::kApi:
        v1 ? sendObj2InfluxDB(v, phases) : sendObj2InfluxDBv2(v, phases);
        break;
      case Kind::kTcp:
      case Kind::kDb:
        v1 ? sendTcp2InfluxDB(v) : sendTcp2InfluxDBv2(v);
        break;
      case Kind::kPing:
        v1 ? sendPing2InfluxDB(v, ping) : sendPing2InfluxDBv2(v, ping);
        break;
      case Kind::kNslookup:
        v1 ? sendNslookup2InfluxDB(v) : sendNslookup2InfluxDBv2(v);
        break;
      case Kind::kApp:
        v1 ? sendApp2InfluxDB(v) : sendApp2InfluxDBv2(v);
        break;
    }
  }
  if (isOn(s.values.splunkEnabled)) {
    const ResultValues v =
        connectorValues(p, timeSent, s.splunkhttpMode, s.splunkEndPoint, nanoseconds);
    const std::string& token = s.splunkAuthorizationTokenStr;
    switch (kind) {
      case Kind::kScenario:
        send2Splunk(v, token, scenario);
        break;
      case Kind::kUrl:
      case Kind::kApi:
        sendObj2Splunk(v, token, phases);
        break;
      case Kind::kTcp:
      case Kind::kDb:
        sendTcp2Splunk(v, token);
        break;
      case Kind::kPing:
        sendPing2Splunk(v, token, ping);
        break;
      case Kind::kNslookup:
        sendNslookup2Splunk(v, token);
        break;
      case Kind::kApp:
        sendApp2Splunk(v, token);
        break;
    }
  }
  if (isOn(s.values.elasticEnabled)) {
    const ResultValues v =
        connectorValues(p, timeSent, s.elastichttpMode, s.elasticEndPoint, milliseconds);
    switch (kind) {
      case Kind::kScenario:
        send2Elastic(v, scenario);
        break;
      case Kind::kUrl:
      case Kind::kApi:
        sendObj2Elastic(v, phases);
        break;
      case Kind::kTcp:
      case Kind::kDb:
        sendTcp2Elastic(v);
        break;
      case Kind::kPing:
        sendPing2Elastic(v, ping);
        break;
      case Kind::kNslookup:
        sendNslookup2Elastic(v);
        break;
      case Kind::kApp:
        sendApp2Elastic(v);
        break;
    }
  }
  if (isOn(s.values.canopsisEnabled)) {
    ResultValues v =
        connectorValues(p, timeSent, s.canopsishttpMode, s.canopsisEndPoint, milliseconds);
    switch (kind) {
      case Kind::kScenario:
        send2Canopsis(v, scenario);
        break;
      case Kind::kUrl:
      case Kind::kApi:
        sendObj2Canopsis(v);
        break;
      case Kind::kApp:
        v.scenarioLocation = "na";
        v.value = 0;
        sendData2Canopsis(v);
        break;
      default:
        sendData2Canopsis(v);
        break;
    }
  }
}

// The CSV or JSON lines of one result: summary first, then details.
void writeLines(Kind kind, const Posted& p, const LineValues& v, bool json) {
  const data2solbraneStruct& r = p.record;
  const auto pick = [json](ResultWriter csv, ResultWriter jsonWriter) {
    return json ? jsonWriter : csv;
  };
  switch (kind) {
    case Kind::kScenario:
      if (json) {
        send2json(ResultWriter::logJSON, v, r.Transactions);
        send2jsonMonFileDetails(ResultWriter::logJSONDetails, v, r.FCP, r.PLT, r.DI, r.NL);
      } else {
        send2csv(ResultWriter::logCSV, v, r.Transactions);
        send2csvMonFileDetails(ResultWriter::logCSVDetails, v, r.FCP, r.PLT, r.DI, r.NL);
      }
      return;
    case Kind::kUrl:
    case Kind::kApi: {
      const bool url = kind == Kind::kUrl;
      const PhaseTexts phases{r.DNSLookup, r.TCPConnTime, r.TLSHandshake, r.ServerTime,
                              r.ResponseTime};
      const ResultWriter summary = url ? pick(ResultWriter::logCSVUrl, ResultWriter::logJSONUrl)
                                       : pick(ResultWriter::logCSVApi, ResultWriter::logJSONApi);
      const ResultWriter details =
          url ? pick(ResultWriter::logCSVUrlDetails, ResultWriter::logJSONUrlDetails)
              : pick(ResultWriter::logCSVApiDetails, ResultWriter::logJSONApiDetails);
      json ? send2jsonFile(summary, v) : send2csvFile(summary, v);
      json ? send2jsonFileDetails(details, v, phases) : send2csvFileDetails(details, v, phases);
      return;
    }
    case Kind::kPing: {
      const PingTexts ping{r.BestTime,     r.WorstTime,     r.AvgJitter,
                           r.StdDevJitter, r.CountFailures, r.DropRate};
      if (json) {
        send2jsonFile(ResultWriter::logJSONPing, v);
        send2jsonFileDetailsPing(ResultWriter::logJSONPingDetails, v, ping, r.Value);
      } else {
        send2csvFile(ResultWriter::logCSVPing, v);
        send2csvFileDetailsPing(ResultWriter::logCSVPingDetails, v, ping, r.Value);
      }
      return;
    }
    case Kind::kTcp:
    case Kind::kNslookup:
    case Kind::kDb:
      if (json) {
        send2jsonFile_v2(p.monType, v);
        send2jsonFileDetails2_v2(p.monType, v, r.Value);
      } else {
        send2csvFile_v2(p.monType, v);
        send2csvFileDetails2_v2(p.monType, v, r.Value);
      }
      return;
    case Kind::kApp:
      json ? send2jsonFileApp(ResultWriter::logJSONApp, v)
           : send2csvFileApp(ResultWriter::logCSVApp, v);
      return;
  }
}

// The CSV and JSON lines of one result, written on the lines' own queue.
void queueLines(Kind kind, std::shared_ptr<const Posted> posted, bool csv, bool json) {
  resultLineQueue().post([kind, posted = std::move(posted), csv, json] {
    gatherLinesOnThisThread();  // written out after this run of jobs
    const data2solbraneStruct& r = posted->record;
    const std::string timestamp = std::to_string(r.TimestampEpoch);
    const std::string value = kind == Kind::kApp ? std::string() : fixedReal(r.Value, 6);
    const LineValues v{r.Name, r.Last, timestamp, r.Status, r.Location, value, r.Msg};
    if (csv) writeLines(kind, *posted, v, false);
    if (json) writeLines(kind, *posted, v, true);
  });
}

HttpResponse acceptedAnswer(std::string_view body) {
  constexpr std::string_view kLead = " metric Point sent and Body data: ";  // nothing to escape
  std::string json;
  json.reserve(kLead.size() + body.size() + 2);
  json += '"';
  json += kLead;
  appendApiEscaped(json, body);
  json += '"';
  return makeAnswer(HttpStatus::ok, kJsonType, std::move(json));
}

Handler ingestionHandler(const KindSpec& spec) {
  return [&spec](RequestContext& context) {
    const TimeTrack timing(spec.timing);
    std::string body = context.takeBody();
    Result<data2solbraneStruct> decoded = decodeResultRecord(body);
    if (!decoded.ok()) {
      logger().error("{} - Failed to unmarshall JSON Perf data with err: {}", spec.handler,
                     decoded.error().text);
      return jsonAnswer(HttpStatus::internal_server_error, "Failed to unmarshal JSON Perf data");
    }
    // The retry policy every later outbound request keeps until it is set again.
    if (spec.kind == Kind::kScenario) {
      setSharedRetryPolicy({.retries = 2, .wait = std::chrono::seconds(10)});
    }
    HttpResponse answer = acceptedAnswer(body);

    const std::shared_ptr<const AppliedSettings> settings = appliedSettings();
    const bool connectors = settings != nullptr && anyConnectorOn(*settings);
    const bool csv = settings != nullptr && isOn(settings->values.send2CSVEnabled);
    const bool json = settings != nullptr && isOn(settings->values.send2JSONEnabled);
    // The store keeps the body itself; nothing else needs it once the answer is built. The
    // answer goes only once the result is queued; when the queues were full, the router ran
    // this on a worker, which waits here for room.
    updateDATAnTTLKVs(resultWriter(), buckets::kData, decoded.value().Name, std::move(body));
    if (connectors || csv || json) {
      auto posted = std::make_shared<Posted>();
      posted->record = std::move(decoded).value();
      posted->monType =
          spec.kind == Kind::kDb ? std::string(context.param("dbname")) : spec.monType;
      if (connectors) startConnectors(spec.kind, *posted, *settings);
      if (csv || json) queueLines(spec.kind, std::move(posted), csv, json);
    }
    return answer;
  };
}

}  // namespace

void addIngestionRoutes(Router::Group& group) {
  for (const KindSpec& spec : kKinds) {
    group.handle(HttpVerb::post, spec.path, ingestionHandler(spec), Runs::kInlineUnlessLarge,
                 handOffsFull);
  }
}

}  // namespace solbrane
