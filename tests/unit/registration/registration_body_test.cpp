#include "registration/registration_body.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace solbrane {
namespace {

ProcessValues machine(const std::string& name, const std::string& ip) {
  ProcessValues values;
  values.localIP = "192.168.1.20";
  values.localHostname = "probe-host";
  values.config.name = name;
  values.config.ip = ip;
  return values;
}

TEST(RegistrationFields, FallBackOnTheMachineWhereTheFileSaysNothingUsable) {
  struct Case {
    std::string name, ip, expectedName, expectedIp;
  };
  const Case cases[] = {
      {"edge", "10.1.2.3", "edge", "10.1.2.3"},
      {"", "10.1.2.3:8052", "probe-host", "192.168.1.20"},
      {"edge", "host.example", "edge", "192.168.1.20"},
      {"edge", "", "edge", "192.168.1.20"},
      {"edge", "10.0.0.01", "edge", "192.168.1.20"},
  };
  for (const Case& c : cases) {
    const RegistrationFields fields = registrationFields(machine(c.name, c.ip));
    EXPECT_EQ(fields.name, c.expectedName) << c.name;
    EXPECT_EQ(fields.ip, c.expectedIp) << c.ip;
    EXPECT_EQ(fields.port, "8052");
  }
}

TEST(RegistrationBody, KeepsItsKeyOrderAndStaysJsonWhateverTheTexts) {
  const std::string body = registrationBody({.name = "edge \"probe\"",
                                             .os = "linux",
                                             .ip = "10.1.2.3",
                                             .port = "8052",
                                             .description = "say \"hi\"\\\n",
                                             .location = "Room\t1"});
  EXPECT_EQ(body,
            R"({"name":"edge \"probe\"","os":"linux","typeServer":"solbrane","ip":"10.1.2.3",)"
            R"("port":"8052","description":"say \"hi\"\\\n","location":"Room\t1"})");
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(body, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(parsed.at("description").as_string(), "say \"hi\"\\\n");
}

TEST(WebserverUrl, EscapesEachSegmentAndDropsBlanksAroundTheEndPoint) {
  EXPECT_EQ(webserverUrl("https://", "10.0.0.1:8443", "/selfRegisterCert/solbrane/", "edge probe"),
            "https://10.0.0.1:8443/selfRegisterCert/solbrane/edge%20probe");
  EXPECT_EQ(webserverUrl("http://", " 10.0.0.1:8443 ", "/selfRegister"),
            "http://10.0.0.1:8443/selfRegister");
  // A configured end point is not checked: it must not reach into the path or the query.
  EXPECT_EQ(webserverUrl("http://", "evil/x?y", "/ping"), "http://evil%2Fx%3Fy/ping");
  EXPECT_EQ(webserverUrl("http://", "10.0.0.1:1", "/selfRegisterNewCert/solbrane/", "a/../b"),
            "http://10.0.0.1:1/selfRegisterNewCert/solbrane/a%2F..%2Fb");
}

}  // namespace
}  // namespace solbrane
