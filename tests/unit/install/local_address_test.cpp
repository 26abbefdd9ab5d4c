/*
 * Gives pickLocalIP hand-made interface lists, so the choice does not depend on the machine
 * running the test. List order decides among usable addresses, and "localhost" is the result when
 * none is left.
 */
#include "install/local_address.h"

#include <gtest/gtest.h>

namespace solbrane {
namespace {

using Family = InterfaceAddress::Family;

TEST(PickLocalIP, TakesTheFirstUsableIPv4Address) {
  const InterfaceAddress loopback{Family::IPv4, "127.0.0.1", true};
  const InterfaceAddress v6{Family::IPv6, "", false};
  const InterfaceAddress linkLocal{Family::IPv4, "169.254.10.20", false};
  // The digits 169.254 are not at the start here, yet this address is passed over too, and the
  // pick falls to 192.0.2.7.
  const InterfaceAddress containsSequence{Family::IPv4, "10.169.254.1", false};
  const InterfaceAddress other{Family::Other, "", false};
  const InterfaceAddress first{Family::IPv4, "192.0.2.7", false};
  const InterfaceAddress second{Family::IPv4, "198.51.100.1", false};

  EXPECT_EQ(pickLocalIP({}), "localhost");
  EXPECT_EQ(pickLocalIP({loopback, v6, other}), "localhost");
  EXPECT_EQ(pickLocalIP({loopback, linkLocal}), "localhost");
  EXPECT_EQ(pickLocalIP({containsSequence, first}), "192.0.2.7");
  EXPECT_EQ(pickLocalIP({v6, first, second}), "192.0.2.7");
}

}  // namespace
}  // namespace solbrane
