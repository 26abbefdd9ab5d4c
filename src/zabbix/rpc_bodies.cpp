#include "zabbix/rpc_bodies.h"

#include "core/json_text.h"

namespace solbrane {

std::string zabbixLoginBody(std::string_view user, std::string_view password,
                            std::string_view zabbixVersion) {
  std::string body = R"({ "params": { ")";
  body += zabbixVersion == "6.x" ? "username" : "user";
  body += R"(": ")";
  appendJsonEscaped(body, user);
  body += R"(", "password": ")";
  appendJsonEscaped(body, password);
  body += R"(" }, "jsonrpc": "2.0", "method": "user.login", "id": 0 })";
  return body;
}

}  // namespace solbrane
