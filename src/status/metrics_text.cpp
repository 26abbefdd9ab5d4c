/*
 * Writes a reading of the figures as metrics text in two steps: helpers first build families, each
 * with a name, help, type and samples, and appendFamily() then turns a family into lines.
 * metricsText() runs this for the process, store and file figures, then for the per-output table,
 * then for the listener, tokens and settings. Nothing here touches a live counter, so the page
 * depends on the given figures alone. Names and help texts are held as views, which is why they
 * come from string literals.
 */
#include "status/metrics_text.h"

#include <chrono>

#include <fmt/format.h>

#include "core/number_text.h"

namespace solbrane {
namespace {

// Rounds down to a whole second, also before 1970: 12.9 s gives 12, and -0.5 s gives -1, where a
// plain duration cast would give 0.
std::int64_t epochSeconds(SystemTime when) {
  return std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
}

// The 0 keeps the series on the page before the first failure, so a query finds a value instead of
// a gap.
std::int64_t secondsOrZero(const std::optional<LastFailure::Seen>& seen) {
  return seen ? epochSeconds(seen->when) : 0;
}

// Backslash and line feed escaped, as HELP text has them; double quotes too when `quotes`, as
// label values have them.
std::string escaped(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Each input character is handled once, so a backslash added here is not escaped again. With
    // `quotes`, the text a"b\c becomes a\"b\\c; without it, a"b\\c. A raw line feed would end the
    // line early and leave its rest as a broken one.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string valueText(const MetricSample& sample) {
  return std::visit(
      [](const auto& value) -> std::string {
        // The lambda is instantiated for each type the variant can hold, and the branch is chosen
        // at compile time. The families built in this file hold integers, which are printed in
        // full; a double takes the first branch.
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, double>) {
          return shortestReal(value);
        } else {
          return fmt::format("{}", value);
        }
      },
      sample.value);
}

// One sample without labels, which appendFamily() writes as the name and the value with no braces.
// The argument's own type picks the variant's alternative, so signed figures stay signed.
MetricFamily single(std::string_view name, std::string_view help, MetricType type,
                    std::variant<std::uint64_t, std::int64_t, double> value) {
  return {name, help, type, {MetricSample{{}, value}}};
}

// The process, the store and the result files.
std::vector<MetricFamily> processFamilies(const StatusFigures& figures) {
  using enum MetricType;
  std::vector<MetricFamily> families;
  // A sample's value is a number, so the version text travels as a label on a constant 1.
  families.push_back({"solbrane_build_info",
                      "The relay's version, in label version; the value is always 1.",
                      kGauge,
                      {MetricSample{{{"version", figures.process.version}}, std::uint64_t{1}}}});
  families.push_back(single("solbrane_start_time_seconds",
                            "When the relay started serving, in Unix seconds.", kGauge,
                            epochSeconds(figures.process.started)));
  families.push_back(single("solbrane_uptime_seconds", "Seconds since the relay started serving.",
                            kGauge, figures.process.uptimeSeconds));

  const StatusFigures::Store& store = figures.store;
  families.push_back(single("solbrane_store_results_committed_total",
                            "Results committed to the store.", kCounter, store.committed));
  families.push_back(single("solbrane_store_results_failed_total",
                            "Results the store failed to write (lost).", kCounter, store.failed));
  families.push_back(single("solbrane_store_last_error_timestamp_seconds",
                            "When the store last failed a write, in Unix seconds; 0 when never.",
                            kGauge, secondsOrZero(store.lastError)));
  families.push_back(single("solbrane_store_queue_depth",
                            "Results queued for the store and not yet committed or refused.",
                            kGauge, store.queueDepth));

  const StatusFigures::ResultFiles& files = figures.resultFiles;
  families.push_back(single("solbrane_result_file_lines_written_total",
                            "Lines written to the local result files.", kCounter,
                            files.linesWritten));
  families.push_back(single("solbrane_result_file_writes_failed_total",
                            "Failed writes of the local result files.", kCounter,
                            files.writesFailed));
  families.push_back(single("solbrane_result_file_lines_dropped_total",
                            "Lines of the local result files lost.", kCounter, files.linesDropped));
  families.push_back(
      single("solbrane_result_file_last_error_timestamp_seconds",
             "When a local result file last failed a write, in Unix seconds; 0 when never.", kGauge,
             secondsOrZero(files.lastError)));
  return families;
}

// One row of the per-output table. The member pointer says which figure to read, so perOutput()
// serves all the rows without a case for each.
struct OutputMetric {
  std::string_view name;
  std::string_view help;
  MetricType type;
  std::uint64_t OutputFigures::*field;
};

// The rows' order is their order on the page, and a new row is enough to show another
// std::uint64_t member of OutputFigures. The gauges are a peak and two current amounts, not
// running totals, so their names do not end in "_total".
constexpr OutputMetric kOutputMetrics[] = {
    {"solbrane_output_results_delivered_total", "Results the output's peer took.",
     MetricType::kCounter, &OutputFigures::delivered},
    {"solbrane_output_results_failed_total",
     "Results the output's peer did not take (no answer, or a refusal).", MetricType::kCounter,
     &OutputFigures::failed},
    {"solbrane_output_results_dropped_total",
     "Results dropped because the peer's queue bounds were reached.", MetricType::kCounter,
     &OutputFigures::dropped},
    {"solbrane_output_results_abandoned_total", "Results still waiting when the relay stopped.",
     MetricType::kCounter, &OutputFigures::abandoned},
    {"solbrane_output_requests_total", "Requests sent to the output's peer; a batch is one.",
     MetricType::kCounter, &OutputFigures::requests},
    {"solbrane_output_batches_total", "Requests that carried more than one result.",
     MetricType::kCounter, &OutputFigures::batches},
    {"solbrane_output_largest_batch", "Results in the output's largest request so far.",
     MetricType::kGauge, &OutputFigures::largestBatch},
    {"solbrane_output_queued", "Results waiting for a free slot of the output's peer.",
     MetricType::kGauge, &OutputFigures::queued},
    {"solbrane_output_requests_in_flight",
     "Requests sent and not finished, waits for a retry included.", MetricType::kGauge,
     &OutputFigures::inFlight},
};

// Builds one metric across all outputs, a sample for each, in the order of figures.outputs. With
// no outputs the family has no samples, and only its HELP and TYPE lines are written.
MetricFamily perOutput(const StatusFigures& figures, const OutputMetric& metric) {
  MetricFamily family{metric.name, metric.help, metric.type, {}};
  family.samples.reserve(figures.outputs.size());
  for (const OutputFigures& output : figures.outputs) {
    // The member pointer is applied to the output: for the first row and an output "splunk" with 7
    // delivered, the line ends in {output="splunk"} 7.
    family.samples.push_back({{{"output", output.name}}, output.*metric.field});
  }
  return family;
}

// The listener, the tokens and the settings.
std::vector<MetricFamily> requestFamilies(const StatusFigures& figures) {
  using enum MetricType;
  std::vector<MetricFamily> families;
  const StatusFigures::Listener& listener = figures.listener;
  families.push_back(single("solbrane_http_connections_open",
                            "Connections open on the API listener.", kGauge,
                            listener.connectionsOpen));
  MetricFamily requests{"solbrane_http_requests_total",
                        "Answers of the API listener by class of status.",
                        kCounter,
                        {}};
  // Classes with a count of 0 are written too, so the five series exist from the first reading on.
  for (std::size_t i = 0; i < kStatusClassCount; ++i) {
    requests.samples.push_back(
        {{{"class", std::string(statusClassName(i))}}, listener.requestsByClass[i]});
  }
  families.push_back(std::move(requests));
  families.push_back(single("solbrane_http_bodies_refused_total",
                            "Request bodies refused because the body memory budget was spent.",
                            kCounter, listener.bodiesRefused));
  families.push_back(
      single("solbrane_http_headers_refused_total",
             "Request headers refused: too large, or the header memory budget was spent.", kCounter,
             listener.headersRefused));

  MetricFamily tokens{"solbrane_tokens_refused_total", "Tokens refused, by reason.", kCounter, {}};
  // The cast back to TokenRefusal relies on the enumerators running from 0 without gaps and on
  // kTokenRefusalCount matching their number. A reason added to the enum needs the count raised
  // and a name in tokenRefusalName().
  for (std::size_t i = 0; i < kTokenRefusalCount; ++i) {
    tokens.samples.push_back(
        {{{"reason", std::string(tokenRefusalName(static_cast<TokenRefusal>(i)))}},
         figures.tokensRefused[i]});
  }
  families.push_back(std::move(tokens));

  // The label needs a source, so the family is added only once a change has been recorded. The
  // source is part of the series: a push after the start replaces the by="start" sample with a
  // by="push" one.
  if (figures.settingsApplied) {
    families.push_back(
        {"solbrane_settings_applied_timestamp_seconds",
         "When the settings were last applied, in Unix seconds, and by what "
         "(start, push or update).",
         kGauge,
         {MetricSample{{{"by", std::string(settingsChangeName(figures.settingsApplied->source))}},
                       epochSeconds(figures.settingsApplied->when)}}});
  }
  return families;
}

}  // namespace

std::string escapeLabelValue(std::string_view value) { return escaped(value, true); }

void appendFamily(std::string& out, const MetricFamily& family) {
  // HELP text keeps its double quotes as they are, since it is not quoted itself; label values
  // below need them escaped.
  out += fmt::format("# HELP {} {}\n", family.name, escaped(family.help, false));
  out += fmt::format("# TYPE {} {}\n", family.name,
                     family.type == MetricType::kCounter ? "counter" : "gauge");
  for (const MetricSample& sample : family.samples) {
    out += family.name;
    // Braces are written only around labels: a bare sample reads "name 5", a labelled one
    // "name{class="2xx"} 5".
    if (!sample.labels.empty()) {
      out += '{';
      bool first = true;
      for (const auto& [label, value] : sample.labels) {
        if (!first) out += ',';
        first = false;
        out += fmt::format("{}=\"{}\"", label, escapeLabelValue(value));
      }
      out += '}';
    }
    out += ' ';
    out += valueText(sample);
    out += '\n';
  }
}

std::string metricsText(const StatusFigures& figures) {
  std::string out;
  for (const MetricFamily& family : processFamilies(figures)) appendFamily(out, family);
  // The outer loop goes over metrics, not outputs, because the format wants the lines of one
  // metric together under a single HELP and TYPE.
  for (const OutputMetric& metric : kOutputMetrics) appendFamily(out, perOutput(figures, metric));
  for (const MetricFamily& family : requestFamilies(figures)) appendFamily(out, family);
  return out;
}

}  // namespace solbrane
