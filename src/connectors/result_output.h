// The outputs a posted result is forwarded to, behind one small interface: the ingestion routes
// hold a table of which operation of each output serves each kind of result, and hand every
// result to the outputs the request's settings snapshot enables.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "connectors/result_view.h"
#include "outbound/delivery_engine.h"
#include "settings/applied.h"

namespace solbrane {

// How a result's outcome lines name themselves.
enum class LineTag : std::uint8_t {
  kName,         // "<operation> - [name]"
  kKindAndName,  // "<operation> - [monType][name]"
};

// The names one kind's operation of one output logs under. Texts are literals.
struct OutputNames {
  std::string_view lines;  // the operation its success and failure lines name
  LineTag tag = LineTag::kKindAndName;
  // Its timing lines, logged in this order once the outcome is known; the second may be empty.
  std::array<std::string_view, 2> labels{};
  std::string_view sender;  // names a dropped delivery when not `lines`

  std::string_view senderName() const { return sender.empty() ? lines : sender; }
};

// What sending one result needs besides the result: the settings snapshot the request took, so
// that every output of one result reads the same end points and credentials, and the loop that
// carries the requests.
struct SendContext {
  const AppliedSettings& settings;
  DeliveryEngine& deliveries;
};

class ResultOutput {
 public:
  virtual ~ResultOutput() = default;
  // Whether the settings switch this output on.
  virtual bool enabled(const AppliedSettings& settings) const = 0;
  // Builds the result's body for its shape and hands it to the delivery loop; returns at once,
  // the outcome and timing lines follow.
  virtual void send(Shape shape, const OutputNames& names, const ResultView& view,
                    const SendContext& context) const = 0;
};

// The process's outputs, indexed by Output.
const ResultOutput& resultOutput(Output output);

}  // namespace solbrane
