#include "ingest/ingest_routes.h"

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "connectors/result_lines.h"
#include "core/json_text.h"
#include "core/time_text.h"
#include "http/answers.h"
#include "ingest/result_kinds.h"
#include "logging/logger.h"
#include "logging/time_track.h"
#include "outbound/client.h"
#include "result/result_record.h"
#include "store/layout.h"
#include "store/ttl_sweep.h"

namespace solbrane {
namespace {

constexpr Output kOutputs[] = {Output::kInfluxDB1, Output::kInfluxDB2, Output::kSplunk,
                               Output::kElastic, Output::kCanopsis};
static_assert(std::size(kOutputs) == kOutputCount);

// What the hand-offs of one request share, read-only once built.
struct Posted {
  data2solbraneStruct record;
  std::string monType;
};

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

// The result's lines, written on the lines' own queue. The database route's files follow its
// kind name; a name without files writes none.
void queueLines(const ResultKind& kind, BackgroundQueue& queue,
                std::shared_ptr<const Posted> posted, bool csv, bool json) {
  const std::optional<ResultFamily> family =
      kind.files.has_value() ? kind.files : familyOfKindName(posted->monType);
  if (!family.has_value()) return;
  queue.post([&kind, family = *family, posted = std::move(posted), csv, json] {
    gatherLinesOnThisThread();  // written out after this run of jobs
    writeResultLines(family, kind.shape, posted->record, csv, json);
  });
}

class IngestionHandler {
 public:
  IngestionHandler(const ResultKind& kind, const IngestionServices& services)
      : kind_(kind), services_(services) {}

  HttpResponse operator()(RequestContext& context) const {
    const TimeTrack timing(kind_.timing);
    std::string body = context.takeBody();
    Result<data2solbraneStruct> decoded = decodeResultRecord(body);
    if (!decoded.ok()) {
      logger().error("{} - Failed to unmarshall JSON Perf data with err: {}", kind_.handler,
                     decoded.error().text);
      return jsonAnswer(HttpStatus::internal_server_error, "Failed to unmarshal JSON Perf data");
    }
    // The retry policy every later outbound request keeps until it is set again.
    if (kind_.shape == Shape::kScenario) {
      setSharedRetryPolicy({.retries = 2, .wait = std::chrono::seconds(10)});
    }
    HttpResponse answer = acceptedAnswer(body);

    const std::shared_ptr<const AppliedSettings> settings = services_.settings();
    const bool csv = isOn(settings->values.send2CSVEnabled);
    const bool json = isOn(settings->values.send2JSONEnabled);
    const EnabledOutputs outputs = enabledOutputs(*settings);
    // The store keeps the body itself; nothing else needs it once the answer is built. The
    // answer goes only once the result is queued; when the queues were full, the router ran
    // this on a worker, which waits here for room.
    updateDATAnTTLKVs(services_.store, buckets::kData, decoded.value().Name, std::move(body));
    if (outputs.count == 0 && !csv && !json) return answer;

    Posted posted{.record = std::move(decoded).value(),
                  .monType = kind_.monType.empty() ? std::string(context.param("dbname"))
                                                   : std::string(kind_.monType)};
    if (outputs.count > 0) send(outputs, posted, *settings);
    // Only the lines outlive the request, so only they share the result.
    if (csv || json) {
      queueLines(kind_, services_.lines, std::make_shared<const Posted>(std::move(posted)), csv,
                 json);
    }
    return answer;
  }

 private:
  // The outputs the snapshot switches on, each asked once per request.
  struct EnabledOutputs {
    std::array<Output, kOutputCount> list{};
    std::size_t count = 0;
  };
  static EnabledOutputs enabledOutputs(const AppliedSettings& settings) {
    EnabledOutputs enabled;
    for (const Output output : kOutputs) {
      if (resultOutput(output).enabled(settings)) enabled.list[enabled.count++] = output;
    }
    return enabled;
  }

  void send(const EnabledOutputs& outputs, const Posted& posted,
            const AppliedSettings& settings) const {
    const std::string timeSent = localDateTime(services_.clock.now());
    const ResultView view{.result = posted.record, .monType = posted.monType, .timeSent = timeSent};
    const SendContext context{.settings = settings, .deliveries = services_.deliveries};
    for (std::size_t i = 0; i < outputs.count; ++i) {
      const Output output = outputs.list[i];
      resultOutput(output).send(kind_.shape, kind_.names(output), view, context);
    }
  }

  const ResultKind& kind_;
  const IngestionServices services_;
};

// File lines are written off the request path, one after another; the writer takes the results
// of a couple of milliseconds at a time rather than being woken for every one, and writes their
// lines with one write per file. When the disk cannot keep up, requests wait for room (about
// 2 KiB a result) instead of memory growing.
BackgroundQueue& processLineQueue() {
  static auto* queue = new BackgroundQueue(BackgroundQueue::Pace{
      .gather = std::chrono::milliseconds(2), .maxQueued = 20'000, .afterRun = flushGatheredLines});
  return *queue;
}

}  // namespace

IngestionServices processIngestionServices(SettingsSource settings) {
  return IngestionServices{
      .settings = std::move(settings),
      .store = resultWriter(),
      .lines = processLineQueue(),
      .deliveries = deliveries(),
      .clock = systemClock(),
  };
}

void addIngestionRoutes(Router::Group& group, const IngestionServices& services) {
  // Whether a result now would wait for room in the store writer's or the lines' queue.
  auto handOffsFull = [&store = services.store, &lines = services.lines] {
    return !store.hasRoom() || !lines.hasRoom();
  };
  for (const ResultKind& kind : resultKinds()) {
    group.handle(HttpVerb::post, kind.path, IngestionHandler(kind, services),
                 Runs::kInlineUnlessLarge, handOffsFull);
  }
}

}  // namespace solbrane
