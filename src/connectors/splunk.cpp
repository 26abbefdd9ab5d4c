/*
 * Renders a result as a run of JSON events and posts them to the Splunk collector in one request.
 * Each event is built by openEvent, then appended members, then closeEvent, always in that order.
 * splunkBody picks the builder for the shape, and every body but the application one starts with
 * the summary event. SplunkOutput keeps no state of its own: settings and delivery loop come in
 * with each call.
 */
#include "connectors/splunk.h"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "connectors/connector_send.h"
#include "connectors/template_text.h"
#include "core/json_text.h"
#include "core/number_text.h"

namespace solbrane {
namespace {

constexpr std::string_view kCollectorPath = "/services/collector";
constexpr std::array<long, 1> kAccepted{200};

// Scenario events are written without a blank after the index, every other kind with one; both
// forms are kept byte for byte.
enum class Envelope { kScenario, kOther };

// The members every event starts with, from the index to the status.
void openEvent(std::string& out, Envelope envelope, std::string_view index,
               const ResultView& view) {
  // Leaves both the event object and the one around it open. Members added afterwards must bring
  // their own leading comma, and closeEvent must follow.
  const data2solbraneStruct& r = view.result;
  out += "{\"index\":\"";
  appendJsonEscaped(out, index);
  out +=
      envelope == Envelope::kScenario ? "\",\"event\":{\"name\":\"" : "\", \"event\":{\"name\":\"";
  appendJsonEscaped(out, r.Name);
  out += '"';
  appendTextMember(out, "monType", view.monType);
  out += ",\"timestampCreated\":";
  // Written as a bare number, milliseconds times 1,000,000: 1700000000000 becomes
  // 1700000000000000000. The multiplication wraps on overflow.
  out += std::to_string(view.nanoseconds());
  appendTextMember(out, "timeCreated", r.Last);
  appendTextMember(out, "timeSent", view.timeSent);
  appendTextMember(out, "status", r.Status);
}

// Closes the event object and its envelope. The trailing blank separates it from the next event,
// also where the bodies of several results are concatenated into one.
void closeEvent(std::string& out) { out += "}} "; }

// The summary event: location, response time with six decimals, message.
void appendSummary(std::string& out, Envelope envelope, std::string_view index,
                   const ResultView& view) {
  openEvent(out, envelope, index, view);
  appendTextMember(out, "location", view.result.Location);
  out += ",\"responseTime\":";
  out += fixedReal(view.result.Value, 6);
  appendTextMember(out, "msg", view.result.Msg);
  closeEvent(out);
}

void appendPageTimings(std::string& out, std::string_view index, const ResultView& view,
                       std::string_view key, const std::optional<TextMap>& entries) {
  // A map that was not posted yields no entries and so no events. Otherwise each entry repeats the
  // full opening, since an event must be readable without its neighbours.
  for (const auto& [transaction, timing] : entriesOf(entries)) {
    // A bare number that is not one would break the whole body.
    if (!isJsonNumber(timing)) continue;
    openEvent(out, Envelope::kScenario, index, view);
    appendTextMember(out, "location", view.result.Location);
    appendTextMember(out, "transactionName", transaction);
    out += ",\"";
    // The key is not escaped; callers pass literals.
    out += key;
    out += "\":";
    out += timing;
    closeEvent(out);
  }
}

// TCP, DNS, database and ping details: the statistics (ping only), then the response time.
std::string detailsBody(std::string_view index, const ResultView& view, bool withStatistics) {
  // Two events carry the same response time in different forms: for 0.25 the summary has
  // responseTime as the number 0.250000, the details have ResponseTime as the text "0.25".
  std::string out;
  out.reserve(1024);
  appendSummary(out, Envelope::kOther, index, view);
  openEvent(out, Envelope::kOther, index, view);
  appendTextMember(out, "location", view.result.Location);
  if (withStatistics) appendPingMembers(out, view.result);
  appendTextMember(out, "ResponseTime", fixedReal(view.result.Value, 2));
  appendTextMember(out, "msg", view.result.Msg);
  closeEvent(out);
  return out;
}

class SplunkOutput final : public ResultOutput {
 public:
  bool enabled(const AppliedSettings& settings) const override {
    return isOn(settings.values.splunkEnabled);
  }

  // No Content-Type of our own: the client's default applies.
  void send(Shape shape, const OutputNames& names, const ResultView& view,
            const SendContext& context) const override {
    const AppliedSettings& s = context.settings;
    ConnectorRequest request;
    // Taken before the body is built, so a time measured from here includes the building.
    request.started = std::chrono::steady_clock::now();
    request.request.method = "POST";
    request.request.url = fmt::format("{}{}{}", s.splunkhttpMode, s.splunkEndPoint, kCollectorPath);
    request.request.headers.push_back("Authorization: " + s.splunkAuthorizationTokenStr);
    request.request.body = splunkBody(shape, s.values.splunkIndex, view);
    request.acceptedStatuses = kAccepted;
    request.output = outputName(Output::kSplunk);
    request.join = BatchJoin::kConcatenate;  // each event closes itself
    request.endPoint = s.splunkEndPoint;
    nameAfter(request, names, view);
    // The request is moved away here, so everything must be set on it before this call.
    sendConnectorRequest(context.deliveries, std::move(request));
  }
};

}  // namespace

std::string splunkScenarioBody(std::string_view index, const ResultView& view) {
  const data2solbraneStruct& r = view.result;
  const NumberMap& transactions = entriesOf(r.Transactions);
  std::string out;
  // Reserves 512 bytes per expected event, the 1 being the summary. Three transactions and two
  // entries in each timing map give 512 * (1 + 3 + 8) = 6144. It is only an estimate: skipped
  // timings leave room unused, longer events make the string grow.
  out.reserve(512 * (1 + transactions.size() + entriesOf(r.FCP).size() + entriesOf(r.PLT).size() +
                     entriesOf(r.DI).size() + entriesOf(r.NL).size()));
  appendSummary(out, Envelope::kScenario, index, view);
  for (const auto& [transaction, responseTime] : transactions) {
    openEvent(out, Envelope::kScenario, index, view);
    appendTextMember(out, "location", r.Location);
    appendTextMember(out, "transactionName", transaction);
    out += ",\"responseTime\":";
    out += fixedReal(responseTime, 6);
    closeEvent(out);
  }
  // The four timing maps differ only in the member name their number goes under, which is what
  // tells the events apart.
  appendPageTimings(out, index, view, "responseTimeFCP", r.FCP);
  appendPageTimings(out, index, view, "responseTimePLT", r.PLT);
  appendPageTimings(out, index, view, "responseTimeDI", r.DI);
  appendPageTimings(out, index, view, "responseTimeNL", r.NL);
  return out;
}

std::string splunkHttpBody(std::string_view index, const ResultView& view) {
  std::string out;
  out.reserve(1024);
  appendSummary(out, Envelope::kOther, index, view);
  openEvent(out, Envelope::kOther, index, view);
  appendTextMember(out, "location", view.result.Location);
  appendPhaseMembers(out, view.result);
  appendTextMember(out, "msg", view.result.Msg);
  closeEvent(out);
  return out;
}

// Serves every kPlain result, so DNS look-up and database results take this path too.
std::string splunkTcpBody(std::string_view index, const ResultView& view) {
  return detailsBody(index, view, false);
}

std::string splunkPingBody(std::string_view index, const ResultView& view) {
  return detailsBody(index, view, true);
}

std::string splunkAppBody(std::string_view index, const ResultView& view) {
  std::string out;
  out.reserve(512);
  // Goes straight to openEvent, because appendSummary would add the location and response time
  // that application events leave out.
  openEvent(out, Envelope::kOther, index, view);
  appendTextMember(out, "msg", view.result.Msg);
  closeEvent(out);
  return out;
}

std::string splunkBody(Shape shape, std::string_view index, const ResultView& view) {
  using Builder = std::string (*)(std::string_view, const ResultView&);
  // The list must follow the order of Shape, which forShape uses as an index: kPing is 3 and takes
  // the fourth entry. All builders have the same type, so the compiler would accept two swapped
  // ones.
  return forShape<Builder>(shape, {splunkScenarioBody, splunkHttpBody, splunkTcpBody,
                                   splunkPingBody, splunkAppBody})(index, view);
}

// Built on the first call, which C++ makes safe across threads, then shared by all callers; that
// works because the object has no data members.
const ResultOutput& splunkOutput() {
  static const SplunkOutput output;
  return output;
}

}  // namespace solbrane
