// A posted result for the output tests: the record the outputs read and the values the relay
// adds, with the view the outputs take.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/result_view.h"
#include "ingest/result_kinds.h"
#include "outbound/delivery_engine.h"

namespace solbrane {

struct SampleResult {
  data2solbraneStruct record;
  std::string monType;
  std::string timeSent;

  ResultView view() const { return {.result = record, .monType = monType, .timeSent = timeSent}; }
};

// The five phases of an HTTP result, in their order.
inline SampleResult withPhases(SampleResult r, const std::vector<std::string>& phases) {
  r.record.DNSLookup = phases.at(0);
  r.record.TCPConnTime = phases.at(1);
  r.record.TLSHandshake = phases.at(2);
  r.record.ServerTime = phases.at(3);
  r.record.ResponseTime = phases.at(4);
  return r;
}

// The six statistics of a ping result, in their order.
inline SampleResult withPing(SampleResult r, const std::vector<std::string>& statistics) {
  r.record.BestTime = statistics.at(0);
  r.record.WorstTime = statistics.at(1);
  r.record.AvgJitter = statistics.at(2);
  r.record.StdDevJitter = statistics.at(3);
  r.record.CountFailures = statistics.at(4);
  r.record.DropRate = statistics.at(5);
  return r;
}

// The outbound side a connector test sends through: a client of its own (no retries) and a
// delivery loop on it.
struct TestOutbound {
  ClientSlot clients;
  DeliveryEngine engine{clients};
};

// Sends `r` with `output` as the kind posted to `path` would, through `engine`.
inline void sendAs(Output output, std::string_view path, const SampleResult& r,
                   const AppliedSettings& settings, DeliveryEngine& engine) {
  for (const ResultKind& kind : resultKinds()) {
    if (kind.path != path) continue;
    resultOutput(output).send(kind.shape, kind.names(output), r.view(),
                              {.settings = settings, .deliveries = engine});
    return;
  }
  ADD_FAILURE() << "no kind is posted to " << path;
}

}  // namespace solbrane
