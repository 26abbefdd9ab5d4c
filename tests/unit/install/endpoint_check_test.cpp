/*
 * Runs tables of texts through the end point and IPv4 address checks, which accept or refuse by
 * form alone and contact no host.
 */
#include "install/endpoint_check.h"

#include <gtest/gtest.h>

namespace solbrane {
namespace {

TEST(ValidEP, AcceptsDottedAddressAndAnyDecimalPort) {
  // The port has to be decimal digits but has no upper limit, so 99999 passes. Spaces around the
  // text are ignored, while a tab or a space before the colon is not.
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"10.0.0.1:8052", true},     {" 10.0.0.1:8052 ", true},
      {"10.0.0.1:99999", true},    {"0.0.0.0:0", true},
      {"255.255.255.255:1", true}, {"10.0.0.01:8052", false},
      {"10.0.0.1", false},         {"10.0.0.1:", false},
      {"256.0.0.1:80", false},     {"10.0.0:80", false},
      {"10.0.0.1.5:80", false},    {"10.0.0.1:80a", false},
      {"\t10.0.0.1:80", false},    {"10.0.0.1 :80", false},
      {"host:80", false},          {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validEP(c.text), c.valid) << '"' << c.text << '"';
}

TEST(ValidIP4, AcceptsOnlyAnAddress) {
  EXPECT_TRUE(validIP4("10.0.0.1"));
  EXPECT_TRUE(validIP4(" 192.168.1.254 "));
  EXPECT_FALSE(validIP4("10.0.0.1:8052"));
  EXPECT_FALSE(validIP4("10.0.0.256"));
  // A leading zero is refused, as some parsers read such a number as octal.
  EXPECT_FALSE(validIP4("010.0.0.1"));
  EXPECT_FALSE(validIP4(""));
}

}  // namespace
}  // namespace solbrane
