// Decoding benchmarks (Google Benchmark): the result record a probe posts, decoded on the
// ingestion path for every request, and the short form the expiry sweep decodes for every
// stored result.
#include <string>

#include <benchmark/benchmark.h>

#include "result/result_record.h"
#include "store/ttl_sweep.h"

namespace solbrane {
namespace {

// The body bench/ingest_post.lua posts: about 600 bytes, one unknown key.
const std::string kTypicalResult =
    R"({"name":"r1-1","last":"2023-11-14 09:05:00","timestampEpoch":1699952700000,)"
    R"("status":"OK","location":"Paris North Gate","value":1234.5,"ttl":"30",)"
    R"("msg":"HTTP 200 OK: the home page answered with the expected title and content",)"
    R"("1.DNSLookup":"12.5","2.TCPConnTime":"20.1","3.TLSHandshake":"45.7",)"
    R"("4.ServerTime":"310.2","5.ResponseTime":"402.9",)"
    R"("extra":"padding that brings the body to the size of a typical result posted by a probe)"
    R"( with a few details about the page it checked and the steps it took"})";

// Keys in other cases, and the maps: the slower matches.
const std::string kFoldedResult =
    R"({"Name":"r1-1","LAST":"2023-11-14 09:05:00","TimestampEpoch":1699952700000,)"
    R"("Status":"OK","Location":"Paris North Gate","Value":1234.5,"TTL":"30",)"
    R"("Transactions":{"login":120.5,"search":340.25,"logout":80},)"
    R"("FCP":{"home":"1.2","search":"2.4"},"Msg":"HTTP 200 OK"})";

void BM_DecodeResultRecord(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    Result<data2solbraneStruct> record = decodeResultRecord(body);
    if (!record.ok()) state.SkipWithError(record.error().text.c_str());
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK_CAPTURE(BM_DecodeResultRecord, typical, kTypicalResult);
BENCHMARK_CAPTURE(BM_DecodeResultRecord, folded_keys_and_maps, kFoldedResult);

void BM_DecodeDataStruct(benchmark::State& state) {
  for (auto _ : state) {
    Result<dataStruct> record = decodeDataStruct(kTypicalResult);
    if (!record.ok()) state.SkipWithError(record.error().text.c_str());
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_DecodeDataStruct);

}  // namespace
}  // namespace solbrane
