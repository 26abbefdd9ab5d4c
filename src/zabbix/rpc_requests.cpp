/*
 * Builds blocking JSON-RPC and form-login calls on top of the delivery engine and reduces each
 * reply to a plain string. Control runs from a public function through callZabbix, which posts the
 * body, rejects transport errors, other statuses and error members, and checks the shape of
 * "result"; the public function then turns that value into text. The relay login shares only the
 * sending step and judges its reply itself. No state is kept between calls, so the functions need
 * no particular order beyond what the request bodies require.
 */
#include "zabbix/rpc_requests.h"

#include <optional>
#include <utility>

#include <boost/json/serialize.hpp>

#include "core/json_fields.h"
#include "core/text.h"
#include "logging/logger.h"
#include "logging/time_track.h"
#include "outbound/request.h"
#include "zabbix/rpc_bodies.h"

namespace solbrane {
namespace {

namespace json = boost::json;

// An outcome as the log lines show it.
struct RpcAnswer {
  bool answered = false;  // an answer with status 200
  std::string error;      // the transport error's text, "<nil>" when an answer came
  long status = 0;
  std::string body;  // without surrounding white space
};

RpcAnswer sendRequest(DeliveryEngine& deliveries, std::string url, std::string contentType,
                      std::string body) {
  // Waits here until the outcome is known, which is why the callers can read the answer straight
  // away.
  const OutboundOutcome outcome = deliveries.call(OutboundRequest{
      .method = "POST",
      .url = std::move(url),
      .headers = {"Content-Type: " + std::move(contentType)},
      .body = std::move(body),
      .basicAuth = std::nullopt,
  });
  if (!outcome.ok())
    return {.answered = false, .error = outcome.error().text, .status = 0, .body = {}};
  const OutboundAnswer& answer = outcome.value();
  // An answer with another status is no transport error: a 503 gives answered = false, error
  // "<nil>" and status 503, so the failure line shows "<nil>" as its err.
  return {.answered = answer.status == 200,
          .error = "<nil>",
          .status = answer.status,
          .body = std::string(trimWhiteSpace(answer.body))};
}

RpcAnswer sendRpc(DeliveryEngine& deliveries, std::string_view httpIntMode,
                  std::string_view endPoint, std::string_view body) {
  std::string url(httpIntMode);
  url += endPoint;
  url += "/api_jsonrpc.php";
  return sendRequest(deliveries, std::move(url), "application/json-rpc", std::string(body));
}

// Zabbix answers a refused call with status 200 and an error member.
bool holdsError(const RpcAnswer& answer) {
  return answer.body.find(R"("error":{)") != std::string::npos;
}

// The member `name` of the answer's object, when the answer is one.
std::optional<json::value> memberOf(std::string_view body, std::string_view name) {
  Result<json::value> parsed = parseJson(body);
  // Malformed JSON, a non-object and a missing member all come back as nothing; callers cannot
  // tell them apart.
  if (!parsed.ok() || !parsed.value().is_object()) return std::nullopt;
  const json::value* member = parsed.value().as_object().if_contains(name);
  if (member == nullptr) return std::nullopt;
  // Copied out, because `member` points into `parsed`, which ends with this function.
  return *member;
}

// A text as it is; a list as its elements separated by single spaces; nothing for anything else.
std::optional<std::string> textOf(const json::value* value) {
  // Accepting null lets callers pass the result of if_contains directly.
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return std::string(value->get_string());
  if (!value->is_array()) return std::nullopt;
  std::string out;
  for (const json::value& element : value->get_array()) {
    if (!out.empty()) out += ' ';
    // Strings are taken raw since serialize would put quotes around them; ["12",7] becomes "12 7".
    out += element.is_string() ? std::string(element.get_string()) : json::serialize(element);
  }
  // An empty list gives an empty text, not nothing.
  return out;
}

// What a JSON-RPC operation expects under "result".
enum class ResultShape { kText, kList, kObject, kUnread };

// The name an operation logs under, what it does, and to what.
struct RpcOperation {
  // The views own no text: whatever they refer to must outlive the operation. Callers use literals
  // and their own `field` argument.
  std::string_view name;  // "getZabbixData", ...
  std::string_view verb;  // "get", "create", "delete"
  std::string_view what;  // the field, or "authen token" for the login
  ResultShape shape;
};

// Sends `body` and returns the answer's "result" (null for kUnread) when the call succeeded and
// the result has the expected shape; otherwise logs the operation's failure line and returns
// nothing.
std::optional<json::value> callZabbix(DeliveryEngine& deliveries, std::string_view httpIntMode,
                                      std::string_view endPoint, std::string_view body,
                                      const RpcOperation& op) {
  const RpcAnswer answer = sendRpc(deliveries, httpIntMode, endPoint, body);
  if (!answer.answered) {
    logger().error("{} - Could not {} {} for Zabbix's endPoint ({}) with err {}\n", op.name,
                   op.verb, op.what, endPoint, answer.error);
    return std::nullopt;
  }
  // Stays empty when the answer reports an error, so that case reaches the same failure line below
  // as a missing or misshapen result.
  std::optional<json::value> result;
  if (!holdsError(answer)) {
    // A JSON null inside a filled optional means success, so callers must test the optional and
    // not the value in it.
    if (op.shape == ResultShape::kUnread) return json::value();
    result = memberOf(answer.body, "result");
  }
  // A member "result": null fills the optional but matches none of the shapes, and so counts as a
  // failure. The check is also what lets callers use get_string, get_array or get_object without
  // testing the kind again.
  const bool expected = result && ((op.shape == ResultShape::kText && result->is_string()) ||
                                   (op.shape == ResultShape::kList && result->is_array()) ||
                                   (op.shape == ResultShape::kObject && result->is_object()));
  if (!expected) {
    logger().error("{} - Zabbix's endPoint ({}) failed to {} {} with err {} - status {}\n", op.name,
                   endPoint, op.verb, op.what, answer.body, answer.status);
    return std::nullopt;
  }
  return result;
}

void logSuccess(const RpcOperation& op, std::string_view endPoint) {
  logger().debug("{} - Successfully {} {} for Zabbix's endPoint ({})\n", op.name, op.verb, op.what,
                 endPoint);
}

}  // namespace

std::string getZabbixAuthToken(DeliveryEngine& deliveries, std::string_view httpIntMode,
                               std::string_view endPoint, std::string_view user,
                               std::string_view pwd, std::string_view zabbixVersion) {
  // The object needs a name: an unnamed one would be destroyed at the end of this statement
  // instead of on return.
  const TimeTrack timing("==> getZabbixAuthToken");
  const std::optional<json::value> token =
      callZabbix(deliveries, httpIntMode, endPoint, zabbixLoginBody(user, pwd, zabbixVersion),
                 {"getZabbixAuthToken", "get", "authen token", ResultShape::kText});
  return token ? std::string(token->get_string()) : std::string(kZabbixError);
}

std::string getORLAuthToken(DeliveryEngine& deliveries, std::string_view httpMode,
                            std::string_view endPoint, std::string_view user,
                            std::string_view pwd) {
  const TimeTrack timing("==> getORLAuthToken");
  std::string url(httpMode);
  url += endPoint;
  url += "/loginComponent";
  // callZabbix does not fit here, as the body is form-encoded and the token sits at the top level
  // of the answer, not under "result".
  const RpcAnswer answer = sendRequest(
      deliveries, std::move(url), "application/x-www-form-urlencoded", relayLoginBody(user, pwd));
  if (!answer.answered) {
    logger().error(
        "getORLAuthToken - Could not get authen token for ORL solbrane's endPoint ({}) with err "
        "{}\n",
        endPoint, answer.error);
    return std::string(kZabbixError);
  }
  // Separates an answer without a token, which is an error, from one whose token is unusable:
  // {"token":7} passes this test and ends as an empty text below.
  if (answer.body.find(R"("token":)") == std::string::npos) {
    logger().error(
        "getORLAuthToken - ORL solbrane's endPoint ({}) failed to get authen token with err {} - "
        "status {}\n",
        endPoint, answer.body, answer.status);
    return std::string(kZabbixError);
  }
  const std::optional<json::value> token = memberOf(answer.body, "token");
  return token && token->is_string() ? std::string(token->get_string()) : std::string();
}

std::string getZabbixData(DeliveryEngine& deliveries, std::string_view httpIntMode,
                          std::string_view endPoint, std::string_view body,
                          std::string_view field) {
  const TimeTrack timing("==> getZabbixData");
  const RpcOperation op{"getZabbixData", "get", field, ResultShape::kList};
  const std::optional<json::value> result = callZabbix(deliveries, httpIntMode, endPoint, body, op);
  if (!result) return std::string(kZabbixError);
  const json::array& found = result->get_array();
  // An empty list is a valid reply to a look-up, so it gets its own return text, letting callers
  // tell "not there" from "call failed".
  if (found.empty()) {
    logger().error("getZabbixData - Query did not return data {} for Zabbix's endPoint ({})\n",
                   field, endPoint);
    return std::string(kZabbixNoData);
  }
  // Stands in for a first element that is not an object: the look-up of `field` then finds nothing
  // and the function returns an empty text instead of dereferencing null. Being static, it
  // outlives the pointer to it.
  static const json::object kNothing;
  const json::object* first = found.front().if_object();
  if (first == nullptr) {
    logger().error("getZabbixData - Failed to convert result");
    first = &kNothing;
  }
  logSuccess(op, endPoint);
  // `first` points into `result`, which must therefore stay alive until the text is built. Further
  // elements of the list are ignored.
  return textOf(first->if_contains(field)).value_or(std::string());
}

std::string createZabbixData(DeliveryEngine& deliveries, std::string_view httpIntMode,
                             std::string_view endPoint, std::string_view body,
                             std::string_view field) {
  const TimeTrack timing("==> createZabbixData");
  const RpcOperation op{"createZabbixData", "create", field, ResultShape::kObject};
  const std::optional<json::value> result = callZabbix(deliveries, httpIntMode, endPoint, body, op);
  if (!result) return std::string(kZabbixError);
  logSuccess(op, endPoint);
  std::string ids = textOf(result->get_object().if_contains(field)).value_or(std::string());
  // Brackets appear when an element is itself a list and textOf serializes it: [[7],[8]] becomes
  // "[7] [8]" and then "7 8".
  std::erase_if(ids, [](char c) { return c == '[' || c == ']'; });
  return ids;
}

std::string deleteZabbixData(DeliveryEngine& deliveries, std::string_view httpIntMode,
                             std::string_view endPoint, std::string_view body,
                             std::string_view field) {
  const TimeTrack timing("==> deleteZabbixData");
  const RpcOperation op{"deleteZabbixData", "delete", field, ResultShape::kUnread};
  // Only the presence of a value counts, since kUnread yields a JSON null on success; the deleted
  // identifiers are not examined.
  if (!callZabbix(deliveries, httpIntMode, endPoint, body, op)) return std::string(kZabbixError);
  logSuccess(op, endPoint);
  return "success";
}

}  // namespace solbrane
