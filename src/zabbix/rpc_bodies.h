// Bodies of the Zabbix front end's JSON-RPC API (api_jsonrpc.php) that the relay sends.
#pragma once

#include <string>
#include <string_view>

namespace solbrane {

// The user.login request: the member "username" when `zabbixVersion` is exactly "6.x", "user"
// for any other version text (the older front ends know only that one). Both values are
// JSON-escaped.
std::string zabbixLoginBody(std::string_view user, std::string_view password,
                            std::string_view zabbixVersion);

}  // namespace solbrane
