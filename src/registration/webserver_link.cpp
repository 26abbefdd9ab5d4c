#include "registration/webserver_link.h"

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "core/text.h"
#include "logging/logger.h"
#include "outbound/client.h"
#include "outbound/delivery_engine.h"

namespace solbrane {

bool webserverCheckSkipped(const ProcessValues& values) {
  return values.httpMode == "https://" && values.config.webserverInsecureTLS == "true";
}

OutboundOutcome sendToWebserver(const WebserverLink& link, OutboundRequest request) {
  std::shared_ptr<OutboundClient> client;
  if (webserverCheckSkipped(link.values)) {
    // Anyone on the path could pose as the web server and receive the certificate or the
    // token: say so every time, so that the opt-out is not left on by accident.
    const std::string warning = fmt::format(
        "WARNING: the certificate of the webserver is not verified for {} "
        "(webserverInsecureTLS is \"true\" in solbrane.json).",
        request.url);
    fmt::print("{}\n", warning);
    std::fflush(stdout);
    logger().warning("{}", warning);
    client = std::make_shared<OutboundClient>(nullptr, PeerCheck::kSkip);
  } else {
    // A fresh client on the current one's trust: no retries, whatever that one was given.
    client =
        std::make_shared<OutboundClient>(link.clients.current()->trustPool(), PeerCheck::kVerify);
  }
  return link.deliveries.call(std::move(request), std::move(client));
}

std::string failureText(const OutboundOutcome& outcome) {
  return outcome.ok() ? std::string("<nil>") : outcome.error().text;
}

std::string trimmedAnswer(const OutboundOutcome& outcome) {
  return outcome.ok() ? std::string(trimWhiteSpace(outcome.value().body)) : std::string();
}

}  // namespace solbrane
