/*
 * Chooses the values the relay registers with, writes them as one flat JSON object and builds the
 * URLs for the web server calls.
 */
#include "registration/registration_body.h"

#include "core/identity.h"
#include "core/json_text.h"
#include "core/text.h"
#include "install/endpoint_check.h"

namespace solbrane {

// Only the name and the address have a fall-back; description and location are passed on as
// configured, even when empty.
RegistrationFields registrationFields(const ProcessValues& values) {
  const Config& config = values.config;
  return RegistrationFields{
      .name = config.name.empty() ? values.localHostname : config.name,
      .os = std::string(OS),
      .ip = validIP4(config.ip) ? config.ip : values.localIP,
      .port = values.portAPI,
      .description = config.description,
      .location = config.location,
  };
}

std::string registrationBody(const RegistrationFields& fields) {
  const std::pair<std::string_view, std::string_view> members[] = {
      {"name", fields.name},         {"os", fields.os},
      {"typeServer", "solbrane"},    {"ip", fields.ip},
      {"port", fields.port},         {"description", fields.description},
      {"location", fields.location},
  };
  std::string body = "{";
  for (const auto& [key, value] : members) {
    // The opening brace alone has length 1, so a longer body means a member precedes and needs a
    // comma.
    if (body.size() > 1) body += ',';
    body += '"';
    body += key;
    body += "\":\"";
    appendJsonEscaped(body, value);
    body += '"';
  }
  body += '}';
  return body;
}

// Scheme and route are added unescaped to keep their slashes, so a route followed by a name must
// itself end in a slash.
std::string webserverUrl(std::string_view scheme, std::string_view endPoint, std::string_view route,
                         std::string_view name) {
  std::string url(scheme);
  url += pathSegmentEscape(trimSpaces(endPoint));
  url += route;
  url += pathSegmentEscape(name);
  return url;
}

}  // namespace solbrane
