#include "connectors/elastic.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "connectors/connector_send.h"
#include "connectors/template_text.h"
#include "core/json_text.h"
#include "core/number_text.h"
#include "outbound/request.h"

namespace solbrane {
namespace {

using Clock = std::chrono::steady_clock;

// Item errors inside a 200 answer do not count.
constexpr std::array<long, 2> kAccepted{200, 201};

void appendText(std::string& out, std::string_view text) { appendJsonEscaped(out, text); }

// The identities: kind, name[, transaction], time stamp, joined by underscores.
void appendActionStart(std::string& out, const ResultView& view) {
  out += R"({ "index" : {"_id" : ")";
  appendText(out, view.monType);
  out += '_';
  appendText(out, view.result.Name);
  out += '_';
}

void appendActionEnd(std::string& out) { out += "\" } }\n"; }

void appendMainAction(std::string& out, const ResultView& view) {
  appendActionStart(out, view);
  out += std::to_string(view.milliseconds());
  appendActionEnd(out);
}

void appendTransactionAction(std::string& out, const ResultView& view,
                             std::string_view transaction) {
  appendActionStart(out, view);
  appendText(out, transaction);
  out += '_';
  out += std::to_string(view.milliseconds());
  appendActionEnd(out);
}

// A transaction's identity ends with the time stamp; a page-timing identity ends with the
// metric's name after it, so the two can never be the same whatever the transaction names are.
void appendPageTimingAction(std::string& out, const ResultView& view, std::string_view transaction,
                            std::string_view metric) {
  appendActionStart(out, view);
  appendText(out, transaction);
  out += '_';
  out += std::to_string(view.milliseconds());
  out += '_';
  out += metric;
  appendActionEnd(out);
}

// The members every document starts with, "name" to "status", and "location" when asked for.
void appendHead(std::string& out, const ResultView& view, bool withLocation) {
  out += R"("name":")";
  appendText(out, view.result.Name);
  out += '"';
  appendTextMember(out, "monType", view.monType);
  out += R"(,"timestampCreated":)";
  out += std::to_string(view.milliseconds());
  appendTextMember(out, "timeCreated", view.result.Last);
  appendTextMember(out, "timeSent", view.timeSent);
  appendTextMember(out, "status", view.result.Status);
  if (withLocation) appendTextMember(out, "location", view.result.Location);
}

void appendSummary(std::string& out, const ResultView& view) {
  appendMainAction(out, view);
  out += '{';
  appendHead(out, view, true);
  out += R"(,"responseTime":)";
  out += fixedReal(view.result.Value, 6);
  appendTextMember(out, "msg", view.result.Msg);
  out += "}\n";
}

// The transaction documents open with "{ " (a space after the brace).
void appendTransaction(std::string& out, const ResultView& view, std::string_view name,
                       double responseTime) {
  appendTransactionAction(out, view, name);
  out += "{ ";
  appendHead(out, view, true);
  appendTextMember(out, "transactionName", name);
  out += R"(,"responseTime":)";
  out += shortestReal(responseTime);
  out += "}\n";
}

// Page timings are indexed like the other connectors send them: one document per entry, shaped
// as a transaction document with the number under "responseTime" + the metric's name. An entry
// whose text is not a JSON number is left out, since it would make the document invalid.
void appendPageTimings(std::string& out, const ResultView& view, std::string_view metric,
                       const std::optional<TextMap>& entries) {
  for (const auto& [name, number] : entriesOf(entries)) {
    if (!isJsonNumber(number)) continue;
    appendPageTimingAction(out, view, name, metric);
    out += "{ ";
    appendHead(out, view, true);
    appendTextMember(out, "transactionName", name);
    out += R"(,"responseTime)";
    out += metric;
    out += "\":";
    out += number;
    out += "}\n";
  }
}

// The two-decimal response time and the message that close the detail documents.
void appendDetailTail(std::string& out, const ResultView& view) {
  appendTextMember(out, "ResponseTime", fixedReal(view.result.Value, 2));
  appendTextMember(out, "msg", view.result.Msg);
  out += "}\n";
}

// Room for a body of two or three documents, each repeating the result's texts, so that it is
// built without growing again and again.
std::string reservedBody(const ResultView& view) {
  constexpr std::size_t kFixedPart = 1'024;
  std::string out;
  out.reserve(kFixedPart + 3 * (view.result.Name.size() + view.result.Msg.size()));
  return out;
}

// The request every operation makes; the credentials are the snapshot's, sent even when empty.
ConnectorRequest elasticRequest(std::string method, const AppliedSettings& settings,
                                std::string_view path, std::string body) {
  ConnectorRequest request;
  request.request = OutboundRequest{
      .method = std::move(method),
      .url = fmt::format("{}{}{}", settings.elastichttpMode, settings.elasticEndPoint, path),
      .headers = {"Content-Type: application/json"},
      .body = std::move(body),
      .basicAuth = BasicCredentials{settings.values.elasticUser, settings.values.elasticPwd},
  };
  request.endPoint = settings.elasticEndPoint;
  request.output = outputName(Output::kElastic);
  return request;
}

class ElasticOutput final : public ResultOutput {
 public:
  bool enabled(const AppliedSettings& settings) const override {
    return isOn(settings.values.elasticEnabled);
  }

  void send(Shape shape, const OutputNames& names, const ResultView& view,
            const SendContext& context) const override {
    const auto started = Clock::now();
    ConnectorRequest request =
        elasticRequest("POST", context.settings, "/kestrova/_doc/_bulk", elasticBody(shape, view));
    request.acceptedStatuses = kAccepted;
    request.join = BatchJoin::kLines;  // a bulk body is lines, each ended by a line feed
    request.started = started;
    nameAfter(request, names, view);
    sendConnectorRequest(context.deliveries, std::move(request));
  }
};

}  // namespace

std::string elasticScenarioBody(const ResultView& view) {
  std::string out = reservedBody(view);
  appendSummary(out, view);
  for (const auto& [name, responseTime] : entriesOf(view.result.Transactions)) {
    appendTransaction(out, view, name, responseTime);
  }
  appendPageTimings(out, view, "FCP", view.result.FCP);
  appendPageTimings(out, view, "PLT", view.result.PLT);
  appendPageTimings(out, view, "DI", view.result.DI);
  appendPageTimings(out, view, "NL", view.result.NL);
  return out;
}

std::string elasticHttpBody(const ResultView& view) {
  std::string out = reservedBody(view);
  appendSummary(out, view);
  appendMainAction(out, view);
  out += '{';
  appendHead(out, view, true);
  appendPhaseMembers(out, view.result);
  appendTextMember(out, "msg", view.result.Msg);
  out += "}\n";
  return out;
}

std::string elasticResponseTimeBody(const ResultView& view) {
  std::string out = reservedBody(view);
  appendSummary(out, view);
  appendMainAction(out, view);
  out += '{';
  appendHead(out, view, true);
  appendDetailTail(out, view);
  return out;
}

std::string elasticPingBody(const ResultView& view) {
  std::string out = reservedBody(view);
  appendSummary(out, view);
  appendMainAction(out, view);
  out += '{';
  appendHead(out, view, true);
  appendPingMembers(out, view.result);
  appendDetailTail(out, view);
  return out;
}

std::string elasticAppBody(const ResultView& view) {
  std::string out = reservedBody(view);
  appendMainAction(out, view);
  out += '{';
  appendHead(out, view, false);
  appendTextMember(out, "msg", view.result.Msg);
  out += "}\n";
  return out;
}

std::string elasticBody(Shape shape, const ResultView& view) {
  using Builder = std::string (*)(const ResultView&);
  return forShape<Builder>(shape, {elasticScenarioBody, elasticHttpBody, elasticResponseTimeBody,
                                   elasticPingBody, elasticAppBody})(view);
}

const ResultOutput& elasticOutput() {
  static const ElasticOutput output;
  return output;
}

void createIndexKestrova(const AppliedSettings& settings, DeliveryEngine& deliveries) {
  // An index that already exists is refused by Elasticsearch; that is the normal case after the
  // first push, so neither outcome is logged, only the timing.
  ConnectorRequest request =
      elasticRequest("PUT", settings, "/kestrova", std::string(kKestrovaMapping));
  request.connector = "createIndexKestrova";
  request.resultName = "kestrova";
  request.output = {};  // a set-up, counted under its own name, not with the results
  request.timingLabels = {"==> createIndexKestrova"};
  sendConnectorRequest(deliveries, std::move(request));
}

}  // namespace solbrane
