// The kinds of result probes post, one row each: the route, the shape of the result, the files
// its lines go to, and which operation of each output sends it, by the names that operation logs.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "connectors/result_files.h"
#include "connectors/result_output.h"

namespace solbrane {

struct ResultKind {
  std::string_view path;     // the route, under the token check
  std::string_view handler;  // names the decoding failure line
  std::string_view timing;   // the route's timing label
  std::string_view monType;  // empty: the route's :dbname names the kind
  Shape shape;
  std::optional<ResultFamily> files;  // none: chosen by the kind name (the database route)
  std::array<OutputNames, kOutputCount> outputs;  // indexed by Output

  const OutputNames& names(Output output) const {
    return outputs[static_cast<std::size_t>(output)];
  }
};

std::span<const ResultKind> resultKinds();

}  // namespace solbrane
