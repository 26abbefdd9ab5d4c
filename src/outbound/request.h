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

// Whether `request` may go on the wire. Header lines and URLs are built from settings values, and
// a CR or LF in one would end its line early: the rest would be read by the peer as further
// headers or as a second request of the sender's choosing. So every control character (bytes
// below 0x20, tab included, and 0x7F) in a header's name or value, and every control character or
// blank in the URL or the method, makes the request unsendable; nothing else is judged (bytes
// from 0x80 on pass). The error reads as a transport error ("<method> <url>: not sent, ...") and
// names the header at fault, never its value, which may be a secret. Allocates only for an error.
Status checkSendable(const OutboundRequest& request);

// Called once with the outcome of a delivery, on the delivery thread: it must be quick and must
// not wait for another outbound call.
using DeliveryDone = std::function<void(const OutboundOutcome&)>;

}  // namespace solbrane
