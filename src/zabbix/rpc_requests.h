// The five requests the Zabbix provisioning is made of: the Zabbix login, the relay's own login,
// and the JSON-RPC read, create and delete calls. Each sends one request through `deliveries`
// and waits for it (the client's retry policy applies), logs its outcome and its timing line, and
// returns a text; failures are returned as the fixed texts below, never raised. Request bodies,
// passwords and tokens are never logged; a Zabbix answer is, when it reports an error.
//
// The calls block: run them on a thread of their own, never on a delivery completion.
#pragma once

#include <string>
#include <string_view>

#include "outbound/delivery_engine.h"

namespace solbrane {

// Returned by every operation that fails; no identifier or token is ever one of these texts.
inline constexpr std::string_view kZabbixError = "error";
// Returned by getZabbixData when the look-up found nothing.
inline constexpr std::string_view kZabbixNoData = "no data";

// user.login at <httpIntMode><endPoint>/api_jsonrpc.php: the Zabbix API token, or "error".
std::string getZabbixAuthToken(DeliveryEngine& deliveries, std::string_view httpIntMode,
                               std::string_view endPoint, std::string_view user,
                               std::string_view pwd, std::string_view zabbixVersion);

// The relay's component login at <httpMode><endPoint>/loginComponent: the relay token (empty when
// the answer's "token" is not a text), or "error".
std::string getORLAuthToken(DeliveryEngine& deliveries, std::string_view httpMode,
                            std::string_view endPoint, std::string_view user, std::string_view pwd);

// A get method: the text of member `field` of the first result object, "no data" when the
// result list is empty, or "error".
std::string getZabbixData(DeliveryEngine& deliveries, std::string_view httpIntMode,
                          std::string_view endPoint, std::string_view body, std::string_view field);

// A create method: the identifiers listed under `field` of the result, separated by single
// spaces, or "error".
std::string createZabbixData(DeliveryEngine& deliveries, std::string_view httpIntMode,
                             std::string_view endPoint, std::string_view body,
                             std::string_view field);

// A delete method: "success" or "error"; `field` names the deleted kind in the log lines.
std::string deleteZabbixData(DeliveryEngine& deliveries, std::string_view httpIntMode,
                             std::string_view endPoint, std::string_view body,
                             std::string_view field);

}  // namespace solbrane
