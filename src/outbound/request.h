// What the outbound client sends and what it brings back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace solbrane {

struct BasicCredentials {
  std::string user;
  std::string password;
};

struct OutboundRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when not empty
  std::optional<BasicCredentials> basicAuth;
};

// The peer's answer, whatever its status. A transport failure (no answer at all, a time-out, a
// refused certificate, an answer too large to keep) is the Error of an OutboundOutcome instead.
struct OutboundAnswer {
  long status = 0;
  std::string body;
};

using OutboundOutcome = Result<OutboundAnswer>;

// Called once with the outcome of a delivery, on the delivery thread: it must be quick and must
// not wait for another outbound call.
using DeliveryDone = std::function<void(const OutboundOutcome&)>;

}  // namespace solbrane
