/*
 * Checks the metrics text that a scraper reads, from the escaping of one label value up to the
 * full output for a set of status figures. escapeLabelValue and appendFamily are tested alone with
 * exact strings, metricsText through its lines. sampleFigures supplies the figures for both tests
 * of the full output, one looking for given samples and the other checking rules that hold for
 * every family.
 */
#include "status/metrics_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>

namespace solbrane {
namespace {

using std::chrono::seconds;

TEST(MetricsText, LabelValuesAreEscapedAsTheFormatQuotesThem) {
  // A backslash added by the escaping must not be escaped again. The input of backslash, quote and
  // line feed therefore grows from three characters to six, two for each.
  const struct {
    std::string_view value;
    std::string_view escaped;
  } cases[] = {
      {"elasticsearch", "elasticsearch"},
      {"", ""},
      {R"(say "hi")", R"(say \"hi\")"},
      {R"(C:\logs)", R"(C:\\logs)"},
      {"two\nlines", R"(two\nlines)"},
      {"\\\"\n", R"(\\\"\n)"},
      {"tab\there", "tab\there"},  // only the three are escaped
      {"Zürich", "Zürich"},        // UTF-8 passes as it is
  };
  for (const auto& c : cases) EXPECT_EQ(escapeLabelValue(c.value), c.escaped) << c.value;
}

TEST(MetricsText, AFamilyIsItsHelpItsTypeAndOneLinePerSample) {
  std::string out;
  // Help text has its backslash and line feed escaped as well, since a raw line feed would end the
  // comment line. The second value is the largest 64-bit unsigned number; passing it through a
  // double would round it and change its digits.
  appendFamily(out,
               {"solbrane_x_total",
                "Things, with a \\ and a\nline feed.",
                MetricType::kCounter,
                {MetricSample{{{"output", R"(a"b)"}, {"class", "2xx"}}, std::uint64_t{7}},
                 MetricSample{{{"output", "c"}}, std::uint64_t{18'446'744'073'709'551'615U}}}});
  // Appends to the same string, so the first family must stay untouched. Samples without labels
  // are written without braces, and signed and fractional values keep their form.
  appendFamily(out, {"solbrane_y",
                     "A gauge.",
                     MetricType::kGauge,
                     {MetricSample{{}, std::int64_t{-3}}, MetricSample{{}, 0.25}}});
  EXPECT_EQ(out,
            "# HELP solbrane_x_total Things, with a \\\\ and a\\nline feed.\n"
            "# TYPE solbrane_x_total counter\n"
            "solbrane_x_total{output=\"a\\\"b\",class=\"2xx\"} 7\n"
            "solbrane_x_total{output=\"c\"} 18446744073709551615\n"
            "# HELP solbrane_y A gauge.\n"
            "# TYPE solbrane_y gauge\n"
            "solbrane_y -3\n"
            "solbrane_y 0.25\n");
}

// Most counters get values of their own within their group, so that a mixed-up field shows in the
// output. The second output leaves its counters at zero and has a quote in its name, which must
// come out escaped.
StatusFigures sampleFigures() {
  StatusFigures figures;
  figures.process = {
      .version = "v1.0.0", .started = SystemTime(seconds(1'700'000'000)), .uptimeSeconds = 42};
  figures.store = {.committed = 10,
                   .failed = 2,
                   .lastError = LastFailure::Seen{"disk full", SystemTime(seconds(1'700'000'030))},
                   .queueDepth = 5};
  // No error has been seen here, and the matching timestamp sample is expected as 0 instead of
  // being left out.
  figures.resultFiles = {.linesWritten = 7, .writesFailed = 0, .linesDropped = 0, .lastError = {}};
  figures.outputs = {
      {.name = "elasticsearch", .delivered = 3, .failed = 1, .queued = 4, .inFlight = 2},
      {.name = R"(odd"name)"}};
  // requestsByClass runs from 1xx at index 0 to 5xx at index 4, so the 20 belongs to 2xx.
  figures.listener = {.connectionsOpen = 3,
                      .requestsByClass = {0, 20, 0, 4, 1},
                      .bodiesRefused = 1,
                      .headersRefused = 2};
  figures.tokensRefused = {1, 2, 3, 4, 5};
  figures.settingsApplied =
      SettingsApplied::Seen{SystemTime(seconds(1'700'000'001)), SettingsChange::kPush};
  return figures;
}

TEST(MetricsText, TheFiguresGiveTheseSamples) {
  const std::string text = metricsText(sampleFigures());
  // Lines are looked up whole and in any order, so a value of 7 cannot match a line ending in 70.
  // The set also hides repeated lines; the next test looks for families declared twice.
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  for (const char* expected : {
           R"(solbrane_build_info{version="v1.0.0"} 1)",
           "solbrane_start_time_seconds 1700000000",
           "solbrane_uptime_seconds 42",
           "solbrane_store_results_committed_total 10",
           "solbrane_store_results_failed_total 2",
           "solbrane_store_last_error_timestamp_seconds 1700000030",
           "solbrane_store_queue_depth 5",
           "solbrane_result_file_lines_written_total 7",
           "solbrane_result_file_writes_failed_total 0",
           "solbrane_result_file_lines_dropped_total 0",
           "solbrane_result_file_last_error_timestamp_seconds 0",
           R"(solbrane_output_results_delivered_total{output="elasticsearch"} 3)",
           R"(solbrane_output_results_failed_total{output="elasticsearch"} 1)",
           R"(solbrane_output_results_delivered_total{output="odd\"name"} 0)",
           R"(solbrane_output_queued{output="elasticsearch"} 4)",
           R"(solbrane_output_requests_in_flight{output="elasticsearch"} 2)",
           "# TYPE solbrane_output_requests_in_flight gauge",
           "solbrane_http_connections_open 3",
           R"(solbrane_http_requests_total{class="1xx"} 0)",
           R"(solbrane_http_requests_total{class="2xx"} 20)",
           R"(solbrane_http_requests_total{class="5xx"} 1)",
           "# TYPE solbrane_http_requests_total counter",
           "solbrane_http_bodies_refused_total 1",
           "solbrane_http_headers_refused_total 2",
           R"(solbrane_tokens_refused_total{reason="missing"} 1)",
           R"(solbrane_tokens_refused_total{reason="expired"} 3)",
           R"(solbrane_tokens_refused_total{reason="superseded"} 5)",
           R"(solbrane_settings_applied_timestamp_seconds{by="push"} 1700000001)",
       }) {
    EXPECT_TRUE(lines.contains(expected)) << expected << "\n" << text;
  }
}

// What a scraper relies on: every sample follows its family's TYPE line, counters end in
// "_total", and no name is used twice.
TEST(MetricsText, EveryFamilyIsDeclaredOnceAndCountersEndInTotal) {
  // A second set of figures in which no settings were ever applied. That family must then be
  // missing altogether, its TYPE line included, which is checked at the end of each pass.
  StatusFigures never = sampleFigures();
  never.settingsApplied.reset();
  for (const StatusFigures& figures : {sampleFigures(), never}) {
    std::set<std::string> declared;
    std::string current;
    std::istringstream in(metricsText(figures));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("# HELP ")) continue;
      if (line.starts_with("# TYPE ")) {
        // Skips the seven characters of "# TYPE " and leaves the name and the type. The name stays
        // in current for the samples that follow.
        std::istringstream words(line.substr(7));
        std::string type;
        words >> current >> type;
        EXPECT_TRUE(current.starts_with("solbrane_")) << line;
        EXPECT_TRUE(declared.insert(current).second) << line;
        // Compares two conditions, so it fails for a counter without "_total" and equally for a
        // gauge that has it.
        EXPECT_EQ(type == "counter", current.ends_with("_total")) << line;
        continue;
      }
      // The space or brace after the name stops a longer name with the same beginning from
      // passing. A sample before the first TYPE line fails too, because current is still empty
      // then.
      EXPECT_TRUE(line.starts_with(current + " ") || line.starts_with(current + "{")) << line;
    }
    EXPECT_EQ(declared.contains("solbrane_settings_applied_timestamp_seconds"),
              figures.settingsApplied.has_value());
  }
}

}  // namespace
}  // namespace solbrane
