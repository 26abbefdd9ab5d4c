// A posted result for the output tests: the record the outputs read and the values the relay
// adds, with the view the outputs take.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "connectors/result_view.h"
#include "ingest/result_kinds.h"

namespace solbrane {

struct SampleResult {
  data2solbraneStruct record;
  std::string monType;
  std::string timeSent;

  ResultView view() const { return {.result = record, .monType = monType, .timeSent = timeSent}; }
};

// The names the kind posted to `path` sends under with `output`.
inline const OutputNames& namesFor(std::string_view path, Output output) {
  for (const ResultKind& kind : resultKinds()) {
    if (kind.path == path) return kind.names(output);
  }
  ADD_FAILURE() << "no kind is posted to " << path;
  return resultKinds().front().names(output);
}

}  // namespace solbrane
