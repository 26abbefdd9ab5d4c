/*
 * Finds the address and host name by which this machine can be presented. GetLocalIP turns the
 * system's interface list into plain InterfaceAddress values through describe, then leaves the
 * choice to pickLocalIP, which needs no system call. The order of the list decides between several
 * usable addresses.
 */
#include "install/local_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/system_error.h"
#include "logging/logger.h"

namespace solbrane {
namespace {

constexpr std::string_view kLocalhost = "localhost";

std::string dottedText(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

InterfaceAddress describe(const sockaddr* address) {
  InterfaceAddress out;
  // An interface without an address has a null pointer here; it stays in the list as Other and is
  // passed over later.
  if (address == nullptr) return out;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    out.family = InterfaceAddress::Family::IPv4;
    out.text = dottedText(v4->sin_addr);
    out.loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      in_addr v4{};
      std::memcpy(&v4, &v6->sin6_addr.s6_addr[12], sizeof v4);
      out.family = InterfaceAddress::Family::IPv4;
      out.text = dottedText(v4);
      out.loopback = (ntohl(v4.s_addr) >> 24) == 127;
    } else {
      out.family = InterfaceAddress::Family::IPv6;
      out.loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
  }
  return out;
}

}  // namespace

std::string pickLocalIP(const std::vector<InterfaceAddress>& addresses) {
  for (const auto& address : addresses) {
    if (address.family != InterfaceAddress::Family::IPv4 || address.loopback) continue;
    if (address.text.find("169.254") != std::string::npos) continue;
    return address.text;
  }
  return std::string(kLocalhost);
}

std::string GetLocalIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::string(kLocalhost);
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    addresses.push_back(describe(entry->ifa_addr));
  }
  freeifaddrs(list);
  return pickLocalIP(addresses);
}

std::string GetLocalHostname() {
  char name[256] = {};
  // The last byte is held back and stays zero, because a truncated name may come without a
  // terminator.
  if (gethostname(name, sizeof name - 1) != 0) {
    logger().error("GetLocalHostname - error: {}.\n", errnoText(errno));
    return {};
  }
  return name;
}

}  // namespace solbrane
