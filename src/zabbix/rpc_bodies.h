// Bodies of the Zabbix front end's JSON-RPC API (api_jsonrpc.php) that the relay sends, and of
// the relay's own component login. Every value placed inside quotes is JSON-escaped (form-encoded
// in the login form); the rest of each body is fixed text, spaces included, since the Zabbix
// side of the contract was set up against exactly these requests.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace solbrane {

// The user.login request: the member "username" when `zabbixVersion` is exactly "6.x", "user"
// for any other version text (the older front ends know only that one). Both values are
// JSON-escaped.
std::string zabbixLoginBody(std::string_view user, std::string_view password,
                            std::string_view zabbixVersion);

// "username=<user>&password=<password>", both form-encoded, for POST /loginComponent.
std::string relayLoginBody(std::string_view user, std::string_view password);

// Fixed names: a later provisioning finds an earlier one's objects by them.
inline constexpr std::string_view kZabbixTemplateName = "Kestrova by HTTP";
inline constexpr std::string_view kZabbixGroupName = "Kestrova servers";

// Where Zabbix reaches the relay: its scheme prefix ("http://" or "https://"), the component
// address and port, and the relay's name, which names its host.
struct RelayInZabbix {
  std::string_view httpMode;
  std::string_view address;
  std::string_view port;
  std::string_view name;
};

// Each body carries the Zabbix API token `auth`.

// host.get, template.get and hostgroup.get of the objects a provisioning creates.
std::string hostLookupBody(std::string_view relayName, std::string_view auth);
std::string templateLookupBody(std::string_view auth);
std::string groupLookupBody(std::string_view auth);

// "<kind>.delete" of one identifier: kind "host", "template" or "hostgroup".
std::string deletionBody(std::string_view kind, std::string_view id, std::string_view auth);

// hostgroup.create of the relay's group.
std::string groupCreationBody(std::string_view auth);

// host.create of the relay's host in `groupId`, with one agent interface at the component
// address and port. With a `templateId` (6.x) the host is linked to the template here; without
// one (4.x, 5.x) the template links the host when it is created.
std::string hostCreationBody(const RelayInZabbix& relay, std::string_view groupId,
                             std::string_view auth, std::string_view templateId = {});

// template.create for 4.x and 5.x: in `groupId`, linked to `hostId`, holding the relay token as
// the macro. "groups" is one object there, not a list.
std::string templateCreationBody(std::string_view groupId, std::string_view hostId,
                                 std::string_view relayToken, std::string_view auth);

// template.create for 6.x: in the group with identifier 1, holding the relay token as the macro.
// The body ends with a line feed and two tabs.
std::string templateCreationBody6(std::string_view relayToken, std::string_view auth);

// hostinterface.get of `hostId`: given as a text for 4.x and 5.x, in a list for 6.x.
std::string interfaceLookupBody(std::string_view hostId, std::string_view auth, bool idInList);

// discoveryrule.create on the template: an HTTP agent rule reading the relay's all-values route
// every 5 seconds with the token macro as a bearer token.
std::string discoveryRuleBody(std::string_view interfaceId, std::string_view templateId,
                              const RelayInZabbix& relay, std::string_view auth);

// itemprototype.create of the master item reading the all-values route every 25 seconds; 6.x
// gives the interface "0".
std::string masterItemBody(std::string_view templateId, std::string_view ruleId,
                           std::string_view interfaceId, const RelayInZabbix& relay,
                           std::string_view auth);

// itemprototype.create of the dependent item that picks the entry's status out of the master's
// value.
std::string dependentItemBody(std::string_view templateId, std::string_view ruleId,
                              std::string_view masterItemId, std::string_view auth);

// The trigger syntax: 4.x writes {host:key.last()}, later versions last(/host/key).
enum class TriggerSyntax { kZabbix4, kCurrent };

// The three triggerprototype.create requests, in order: CRITICAL or ERROR (priority 4), MAJOR or
// MINOR (3), TIMEOUT, EXCEPTION, OVERLAP or CONFIG (2).
std::array<std::string, 3> triggerPrototypeBodies(TriggerSyntax syntax, std::string_view auth);

}  // namespace solbrane
