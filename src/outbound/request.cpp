#include "outbound/request.h"

#include <fmt/format.h>

#include "core/text.h"

namespace solbrane {
namespace {

constexpr bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Blanks end the request line's parts, and control characters its line.
bool holdsControlOrBlank(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (isControl(byte) || byte == ' ') return true;
  }
  return false;
}

// As the transport errors read: "<method> <url>: <reason>"; a method or URL that is itself the
// fault is quoted, so that its bytes show.
Error refusal(std::string_view method, std::string_view url, std::string_view reason) {
  return Error{fmt::format("{} {}: not sent, {}", method, url, reason)};
}

}  // namespace

Status checkSendable(const OutboundRequest& request) {
  if (holdsControlOrBlank(request.method)) {
    return refusal(quoteText(request.method), quoteText(request.url),
                   "the method holds a control character or a blank");
  }
  if (holdsControlOrBlank(request.url)) {
    return refusal(request.method, quoteText(request.url),
                   "the URL holds a control character or a blank");
  }
  for (const std::string& header : request.headers) {
    // One pass: a control character before the first colon is in the name, after it in the
    // value.
    std::size_t colon = std::string::npos;
    for (std::size_t i = 0; i < header.size(); ++i) {
      const auto byte = static_cast<unsigned char>(header[i]);
      if (byte == ':' && colon == std::string::npos) {
        colon = i;
      } else if (isControl(byte)) {
        // The value may be a secret: only the name, free of control characters here, is shown.
        if (colon == std::string::npos) {
          return refusal(request.method, request.url, "a header name holds a control character");
        }
        return refusal(request.method, request.url,
                       fmt::format("the header {} holds a control character",
                                   quoteText(std::string_view(header).substr(0, colon))));
      }
    }
  }
  return success();
}

}  // namespace solbrane
