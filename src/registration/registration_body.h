// What the relay tells the management web server about itself, and where it says it.
#pragma once

#include <string>
#include <string_view>

#include "install/process_values.h"

namespace solbrane {

// The values of a registration, chosen from the configuration file with the machine's own as
// fall-backs.
struct RegistrationFields {
  std::string name;  // `name`, or the host name when empty
  std::string os;
  std::string ip;  // `ip` when it is a dotted IPv4 address, otherwise the local address
  std::string port;
  std::string description;
  std::string location;
};

RegistrationFields registrationFields(const ProcessValues& values);

// The JSON object sent to /selfRegister: name, os, typeServer, ip, port, description, location,
// in that order, every value a JSON string.
std::string registrationBody(const RegistrationFields& fields);

// scheme + end point + each path segment escaped. Blanks around the end point are dropped: it was
// checked with them ignored, and a URL cannot carry them.
std::string webserverUrl(std::string_view scheme, std::string_view endPoint, std::string_view route,
                         std::string_view name = {});

}  // namespace solbrane
