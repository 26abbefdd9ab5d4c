/*
 * Builds request texts from fixed frames whose "%s" slots are filled in order with escaped values;
 * bodies whose shape varies are joined from several pieces. Identifiers flow from one request to
 * the next: the group, host and template come first, then the discovery rule, the master item and
 * the dependent item, and last the triggers. The triggers carry no identifier and reach their item
 * through the template name and item key in their expression. Those names, the host name and the
 * token macro are repeated as literals in several frames, so a change to one must be made in each.
 */
#include "zabbix/rpc_bodies.h"

#include <initializer_list>

#include "core/json_text.h"
#include "core/text.h"

namespace solbrane {
namespace {

// `frame` with each "%s" replaced, in order, by the next value JSON-escaped.
std::string fill(std::string_view frame, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(frame.size() + 64);
  const auto* value = values.begin();
  // The search moves through the frame only, not through the text already written, so a value that
  // itself contains "%s" is not filled again.
  for (std::size_t at = 0;;) {
    const std::size_t mark = frame.find("%s", at);
    // Once the values are used up, the rest of the frame is copied as it stands, with any "%s"
    // left in it; values beyond the last slot are ignored. The number and order of values must
    // therefore match the frame.
    if (mark == std::string_view::npos || value == values.end()) {
      out += frame.substr(at);
      return out;
    }
    out += frame.substr(at, mark - at);
    appendJsonEscaped(out, *value++);
    at = mark + 2;
  }
}

// Ends with "params" still open, so that the template list can follow; kAuthTail closes it. The
// relay name fills both the first and the last slot.
constexpr std::string_view kHostFrameHead =
    R"({ "jsonrpc": "2.0", "method": "host.create", "params": { "host": "Kestrova solbrane server %s", "interfaces": [ { "type": 1, "main": 1, "useip": 1, "ip": "%s", "dns": "", "port": "%s" } ], "groups": [ { "groupid": "%s" } ], "tags": [ { "tag": "Application", "value": "Kestrova" }, { "tag": "Host name", "value": "Kestrova solbrane server %s" } ])";
constexpr std::string_view kHostTemplates = R"(, "templates": [{"templateid":"%s"}])";
// The first brace closes "params", so further members of "params" must be added before this piece.
constexpr std::string_view kAuthTail = R"( }, "auth": "%s", "id": 1 })";

// The terms of one trigger: the master item's status value, quotes included, against each word.
std::string triggerExpression(TriggerSyntax syntax, std::initializer_list<std::string_view> words) {
  std::string out;
  for (const std::string_view word : words) {
    if (!out.empty()) out += " or ";
    out += syntax == TriggerSyntax::kZabbix4 ? R"({Kestrova by HTTP:checkStatus[{#NAME}].last()})"
                                             : R"(last(/Kestrova by HTTP/checkStatus[{#NAME}]))";
    // The backslashes serve two layers of quoting. For CRITICAL the body holds
    // =\"\\\"CRITICAL\\\"\", which JSON decodes to ="\"CRITICAL\"", a comparison with the word
    // inside its own quotes. Dropping a layer would break the JSON or compare with the bare word.
    out += R"(=\"\\\")";
    out += word;
    out += R"(\\\"\")";
  }
  return out;
}

constexpr std::string_view kApplicationTag = R"({ "tag": "Application", "value": "Kestrova" }, )";
constexpr std::string_view kCheckTags =
    R"({ "tag": "ORL check display name", "value": "{#DISPLAYNAME}" }, { "tag": "ORL check name", "value": "{#NAME}" }, { "tag": "ORL check status", "value": "{#STATUS}" }, { "tag": "ORL check probe", "value": "{#PROBE}" }, { "tag": "ORL check location", "value": "{#LOCATION}" }, { "tag": "ORL check type", "value": "{#MONTYPE}" })";

std::string triggerBody(std::string_view expression, std::string_view priority, bool applicationTag,
                        std::string_view auth) {
  // The raw string needs its ~ delimiter because the text contains a closing parenthesis followed
  // by a quote, after {#MSG}, which would end a plain one.
  std::string out =
      R"~({ "jsonrpc": "2.0", "method": "triggerprototype.create", "params": { "description": "Kestrova check {#DISPLAYNAME} ({#PROBE}/{#LOCATION}) has status {ITEM.LASTVALUE} ({#MSG})", "expression": ")~";
  // Appended as it is, since triggerExpression has already escaped it for JSON; passing it through
  // fill would escape the backslashes a second time.
  out += expression;
  out += R"(", "priority": ")";
  out += priority;
  out += R"(", "manual_close": "1", "tags": [ )";
  if (applicationTag) out += kApplicationTag;
  out += kCheckTags;
  out += " ]";
  out += fill(kAuthTail, {auth});
  return out;
}

}  // namespace

std::string zabbixLoginBody(std::string_view user, std::string_view password,
                            std::string_view zabbixVersion) {
  // This request carries no "auth" member, since its answer is what supplies the token for the
  // others.
  std::string body = R"({ "params": { ")";
  body += zabbixVersion == "6.x" ? "username" : "user";
  body += R"(": ")";
  appendJsonEscaped(body, user);
  body += R"(", "password": ")";
  appendJsonEscaped(body, password);
  body += R"(" }, "jsonrpc": "2.0", "method": "user.login", "id": 0 })";
  return body;
}

std::string relayLoginBody(std::string_view user, std::string_view password) {
  // Escaping each value separately keeps an & or = inside a password from being read as a
  // separator of the form.
  return "username=" + queryEscape(user) + "&password=" + queryEscape(password);
}

std::string hostLookupBody(std::string_view relayName, std::string_view auth) {
  // The filter must spell the host name just as kHostFrameHead does. A host created under a
  // different relay name is not matched.
  return fill(
      R"({ "jsonrpc": "2.0", "method": "host.get", "params": { "filter": { "host": [ "Kestrova solbrane server %s" ] } }, "auth": "%s", "id": 1 })",
      {relayName, auth});
}

std::string templateLookupBody(std::string_view auth) {
  // The same template name stands in both template.create frames and in the trigger expressions.
  return fill(
      R"({ "jsonrpc": "2.0", "method": "template.get", "params": { "output": "extend", "filter": { "host": [ "Kestrova by HTTP" ] } }, "auth": "%s", "id": 1 })",
      {auth});
}

std::string groupLookupBody(std::string_view auth) {
  return fill(
      R"({ "jsonrpc": "2.0", "method": "hostgroup.get", "params": { "output": "extend", "filter": { "name": [ "Kestrova servers" ] } }, "auth": "%s", "id": 1 })",
      {auth});
}

std::string deletionBody(std::string_view kind, std::string_view id, std::string_view auth) {
  std::string out = R"({ "jsonrpc": "2.0", "method": ")";
  // The kind becomes part of the method name and is added unescaped, so it must be one of the
  // fixed words: "host" gives "host.delete".
  out += kind;
  out += fill(R"(.delete", "params": [ "%s" ], "auth": "%s", "id": 1 })", {id, auth});
  return out;
}

std::string groupCreationBody(std::string_view auth) {
  return fill(
      R"({ "jsonrpc": "2.0", "method": "hostgroup.create", "params": { "name": "Kestrova servers" }, "auth": "%s", "id": 1 })",
      {auth});
}

std::string hostCreationBody(const RelayInZabbix& relay, std::string_view groupId,
                             std::string_view auth, std::string_view templateId) {
  std::string out =
      fill(kHostFrameHead, {relay.name, relay.address, relay.port, groupId, relay.name});
  // An empty identifier leaves the "templates" member out altogether rather than sending an empty
  // link.
  if (!templateId.empty()) out += fill(kHostTemplates, {templateId});
  out += fill(kAuthTail, {auth});
  return out;
}

std::string templateCreationBody(std::string_view groupId, std::string_view hostId,
                                 std::string_view relayToken, std::string_view auth) {
  return fill(
      R"({ "jsonrpc": "2.0", "method": "template.create", "params": { "host": "Kestrova by HTTP", "groups": { "groupid": "%s" }, "hosts": [ { "hostid": "%s" } ], "tags": [ { "tag": "Application", "value": "Kestrova" }, { "tag": "Host name", "value": "{HOST.NAME}" } ], "macros": [ { "macro": "{$KESTROVA_SOLBRANE_TOKEN}", "value": "%s" } ] }, "auth": "%s", "id": 1 })",
      {groupId, hostId, relayToken, auth});
}

std::string templateCreationBody6(std::string_view relayToken, std::string_view auth) {
  // An ordinary literal rather than a raw one, so that the closing \n\t\t become real whitespace
  // characters, which JSON allows after the last brace.
  return fill(
      "{\"jsonrpc\":\"2.0\",\"method\":\"template.create\",\"params\":{\"host\":\"Kestrova by "
      "HTTP\",\"groups\":[{\"groupid\":\"1\"}],\"tags\":[{\"tag\":\"Application\",\"value\":"
      "\"Kestrova\"},{\"tag\":\"Host name\",\"value\":\"{HOST.NAME}\"}],\"macros\":[{\"macro\":"
      "\"{$KESTROVA_SOLBRANE_TOKEN}\",\"value\":\"%s\"}]},\"auth\":\"%s\",\"id\":1}\n\t\t",
      {relayToken, auth});
}

std::string interfaceLookupBody(std::string_view hostId, std::string_view auth, bool idInList) {
  // Both frames take the same two values in the same order, so one value list serves either.
  return fill(
      idInList
          ? R"({ "jsonrpc":"2.0","method":"hostinterface.get","params":{"output":"extend","hostids":["%s"]}, "auth": "%s", "id": 1 })"
          : R"({ "jsonrpc":"2.0","method":"hostinterface.get","params":{"output":"extend","hostids":"%s"}, "auth": "%s", "id": 1 })",
      {hostId, auth});
}

std::string discoveryRuleBody(std::string_view interfaceId, std::string_view templateId,
                              const RelayInZabbix& relay, std::string_view auth) {
  // The rule belongs to the template, so "hostid" receives the template's identifier. The frame
  // supplies only the colon before the port; the scheme prefix must bring its own "://". The
  // header names the macro that the template defines, not the token itself.
  return fill(
      R"({ "jsonrpc": "2.0", "method": "discoveryrule.create", "params": { "interfaceid":"%s", "hostid": "%s", "type": "19", "name": "check discovery", "key_": "kestrova_api_discovery_rule", "value_type": "3", "delay": "5s", "url": "%s%s:%s/solbrane/data/allV", "headers": { "Authorization": "Bearer {$KESTROVA_SOLBRANE_TOKEN}" } }, "auth": "%s", "id": 1 })",
      {interfaceId, templateId, relay.httpMode, relay.address, relay.port, auth});
}

std::string masterItemBody(std::string_view templateId, std::string_view ruleId,
                           std::string_view interfaceId, const RelayInZabbix& relay,
                           std::string_view auth) {
  // The first three slots are template, rule and interface, a different order from the discovery
  // rule's. All are plain text views, so a swap would compile unnoticed.
  return fill(
      R"({ "jsonrpc": "2.0", "method": "itemprototype.create", "params": { "type": "19", "hostid": "%s", "ruleid":"%s", "interfaceid":"%s", "name": "MonitorInfo {#NAME}", "key_": "monitor[{#NAME}]", "value_type": "4", "url": "%s%s:%s/solbrane/data/allV", "headers": { "Authorization": "Bearer {$KESTROVA_SOLBRANE_TOKEN}" }, "delay":"25" }, "auth": "%s", "id": 1 })",
      {templateId, ruleId, interfaceId, relay.httpMode, relay.address, relay.port, auth});
}

std::string dependentItemBody(std::string_view templateId, std::string_view ruleId,
                              std::string_view masterItemId, std::string_view auth) {
  // The preprocessing steps run in order. The path filters the master's value by name and yields a
  // list such as ["CRITICAL"]; the second step then trims the brackets, leaving "CRITICAL" with
  // its quotes, the form the trigger expressions compare with. The key must stay the same as the
  // one in those expressions.
  return fill(
      R"~({ "jsonrpc": "2.0", "method": "itemprototype.create", "params": { "hostid": "%s", "ruleid": "%s", "name": "checkStatus {#NAME}", "key_": "checkStatus[{#NAME}]", "type": "18", "master_itemid": "%s", "value_type": "4", "preprocessing": [{"type":"12","params":"$..[?(@.name== \"{#NAME}\")].status","error_handler":"0","error_handler_params":""},{"type":"4","params":"[,]","error_handler":"0","error_handler_params":""}] }, "auth": "%s", "id": 1 })~",
      {templateId, ruleId, masterItemId, auth});
}

// No status word appears in two triggers, so one status value raises at most one of them.
std::array<std::string, 3> triggerPrototypeBodies(TriggerSyntax syntax, std::string_view auth) {
  // 4.x keeps its third trigger without the Application tag.
  return {
      triggerBody(triggerExpression(syntax, {"CRITICAL", "ERROR"}), "4", true, auth),
      triggerBody(triggerExpression(syntax, {"MAJOR", "MINOR"}), "3", true, auth),
      triggerBody(triggerExpression(syntax, {"TIMEOUT", "EXCEPTION", "OVERLAP", "CONFIG"}), "2",
                  syntax != TriggerSyntax::kZabbix4, auth),
  };
}

}  // namespace solbrane
