#include "ingest/ingest_routes.h"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_text.h"
#include "core/time_text.h"
#include "http/answers.h"
#include "ingest/result_kinds.h"
#include "logging/logger.h"
#include "logging/time_track.h"
#include "outbound/client.h"
#include "result/result_record.h"
#include "store/layout.h"
#include "store/result_writes.h"

namespace solbrane {
namespace {

constexpr Output kOutputs[] = {Output::kInfluxDB1, Output::kInfluxDB2, Output::kSplunk,
                               Output::kElastic, Output::kCanopsis};
static_assert(std::size(kOutputs) == kOutputCount);

// What the hand-offs of one request read.
struct Posted {
  data2solbraneStruct record;
  std::string monType;
};

HttpResponse acceptedAnswer(std::string_view body) {
  constexpr std::string_view kLead = " metric Point sent and Body data: ";  // nothing to escape
  // Room for the escapes of a result's quotation marks too: growing past the reservation would
  // copy a large body once more, into memory the allocator maps afresh.
  constexpr std::size_t kEscapeRoomShift = 3;  // an eighth of the body
  constexpr std::size_t kLeastEscapeRoom = 256;
  std::string json;
  json.reserve(kLead.size() + body.size() + (body.size() >> kEscapeRoomShift) + kLeastEscapeRoom);
  json += '"';
  json += kLead;
  appendApiEscaped(json, body);
  json += '"';
  return makeAnswer(HttpStatus::ok, kJsonType, std::move(json));
}

// The files of the result's lines: the database route's follow its kind name, and a name
// without files has none.
std::optional<ResultFamily> filesOf(const ResultKind& kind, std::string_view monType) {
  return kind.files.has_value() ? kind.files : familyOfKindName(monType);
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
      services_.clients.setRetryPolicy({.retries = 2, .wait = std::chrono::seconds(10)});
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
    // The lines are the last to read the result: they take it.
    const std::optional<ResultFamily> files = filesOf(kind_, posted.monType);
    if ((csv || json) && files.has_value()) {
      services_.lines.post(*files, kind_.shape, std::move(posted.record), csv, json);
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

}  // namespace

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
