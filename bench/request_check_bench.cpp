// The check every outbound request passes before it is set up (checkSendable), against what the
// set-up costs anyway: building the transfer library's list of the same header lines.
#include <curl/curl.h>

#include <string>

#include <benchmark/benchmark.h>

#include "outbound/request.h"

namespace solbrane {
namespace {

// A Splunk event and an InfluxDB 2.x write as the outputs send them, bodies aside.
OutboundRequest splunkRequest() {
  return {.method = "POST",
          .url = "https://splunk.example.internal:8088/services/collector",
          .headers = {"Authorization: Splunk 5f0c2d7e-41b2-4d7c-9a1e-8b3f6c2d1e0a"},
          .body = {},
          .basicAuth = std::nullopt};
}

OutboundRequest influxRequest() {
  return {
      .method = "POST",
      .url =
          "http://influxdb.example.internal:8086/api/v2/write?org=kestrova&bucket="
          "probes&precision=ns",
      .headers = {"Authorization: Token 9xQ2mZ4vR7tY1uI8oP3aS6dF0gH5jK2lZ9xC4vB7nM1qW8eR3tY6uI0o"
                  "P2aS5dF8gH1jK4lZ7xC0vB3nM6qW9eR2t==",
                  "Content-Type: text/plain; charset=utf-8"},
      .body = {},
      .basicAuth = std::nullopt};
}

void BM_CheckSendable(benchmark::State& state, const OutboundRequest& request) {
  for (auto _ : state) {
    Status status = checkSendable(request);
    if (!status.ok()) state.SkipWithError(status.error().text.c_str());
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK_CAPTURE(BM_CheckSendable, splunk, splunkRequest());
BENCHMARK_CAPTURE(BM_CheckSendable, influxdb2, influxRequest());

void BM_HeaderList(benchmark::State& state, const OutboundRequest& request) {
  for (auto _ : state) {
    curl_slist* list = nullptr;
    for (const std::string& header : request.headers) {
      list = curl_slist_append(list, header.c_str());
    }
    list = curl_slist_append(list, "Expect:");
    benchmark::DoNotOptimize(list);
    curl_slist_free_all(list);
  }
}
BENCHMARK_CAPTURE(BM_HeaderList, splunk, splunkRequest());
BENCHMARK_CAPTURE(BM_HeaderList, influxdb2, influxRequest());

}  // namespace
}  // namespace solbrane
