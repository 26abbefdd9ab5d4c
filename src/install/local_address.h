#pragma once

#include <string>
#include <vector>

namespace solbrane {

// One address of a network interface, as the system lists them.
struct InterfaceAddress {
  enum class Family { IPv4, IPv6, Other };
  Family family = Family::Other;
  std::string text;  // dotted text for IPv4 (mapped IPv6 addresses included)
  bool loopback = false;
};

// The first non-loopback IPv4 address whose text does not contain "169.254", in the order
// given; "localhost" when there is none.
std::string pickLocalIP(const std::vector<InterfaceAddress>& addresses);

// pickLocalIP over this machine's interfaces; "localhost" when they cannot be listed.
std::string GetLocalIP();

// The host name; on failure an error line is logged and the text is empty.
std::string GetLocalHostname();

}  // namespace solbrane
