/*
 * Runs the whole Zabbix set-up against one loopback peer that plays both the Zabbix front end and
 * the relay's login. The fixture answers each call with fixed identifiers, the peer records what
 * arrives, and the tests compare that record, in order and byte for byte, with bodies spelled out
 * here. Because later bodies carry identifiers from earlier answers, a match also shows that each
 * answer reached the right request. State that steers the answers has to be set before the run
 * starts.
 */
#include "zabbix/provisioning.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "capture_log.h"
#include "outbound/client.h"
#include "support/loopback_peer.h"

namespace solbrane {
namespace {

using testing::LoopbackPeer;
using testing::PeerAnswer;
using testing::PeerRequest;

// What the fake front end was sent: the path and the body.
struct Sent {
  std::string target;
  std::string body;
  // Compares both members, which lets EXPECT_EQ work on whole vectors of requests, order included.
  bool operator==(const Sent&) const = default;
};

// Found by GoogleTest when a comparison fails, so the output shows the path and the body instead
// of raw bytes.
std::ostream& operator<<(std::ostream& out, const Sent& sent) {
  return out << sent.target << " " << sent.body;
}

// The expected bodies, as the Zabbix side of the contract spells them, with the Zabbix token
// ZTOKEN, the relay token OTOKEN, the relay named `edge "7"` at 127.0.0.1:{port}, and the
// identifiers the fake front end hands out: group 11, host 12, template 13, interface 14, rule
// 15, items 16.
constexpr std::string_view kLoginUser =
    R"~({ "params": { "user": "Admin", "password": "zab\"pw" }, "jsonrpc": "2.0", "method": "user.login", "id": 0 })~";
// Differs from the body above only in the member `username`, which the 6.x run expects.
constexpr std::string_view kLoginUsername =
    R"~({ "params": { "username": "Admin", "password": "zab\"pw" }, "jsonrpc": "2.0", "method": "user.login", "id": 0 })~";
// The relay password is `orl&pw`. In a form body a bare `&` would start a new field, so it has to
// arrive as `%26`.
constexpr std::string_view kRelayLogin = "username=adminORL&password=orl%26pw";
constexpr std::string_view kHostGet =
    R"~({ "jsonrpc": "2.0", "method": "host.get", "params": { "filter": { "host": [ "Kestrova solbrane server edge \"7\"" ] } }, "auth": "ZTOKEN", "id": 1 })~";
// 101 is the identifier the fake gives for a host that already exists. The created host gets 12,
// so a mix-up of the two would show in the body.
constexpr std::string_view kHostDelete =
    R"~({ "jsonrpc": "2.0", "method": "host.delete", "params": [ "101" ], "auth": "ZTOKEN", "id": 1 })~";
constexpr std::string_view kTemplateGet =
    R"~({ "jsonrpc": "2.0", "method": "template.get", "params": { "output": "extend", "filter": { "host": [ "Kestrova by HTTP" ] } }, "auth": "ZTOKEN", "id": 1 })~";
constexpr std::string_view kTemplateDelete =
    R"~({ "jsonrpc": "2.0", "method": "template.delete", "params": [ "102" ], "auth": "ZTOKEN", "id": 1 })~";
constexpr std::string_view kGroupGet =
    R"~({ "jsonrpc": "2.0", "method": "hostgroup.get", "params": { "output": "extend", "filter": { "name": [ "Kestrova servers" ] } }, "auth": "ZTOKEN", "id": 1 })~";
constexpr std::string_view kGroupDelete =
    R"~({ "jsonrpc": "2.0", "method": "hostgroup.delete", "params": [ "103" ], "auth": "ZTOKEN", "id": 1 })~";
constexpr std::string_view kGroupCreate =
    R"~({ "jsonrpc": "2.0", "method": "hostgroup.create", "params": { "name": "Kestrova servers" }, "auth": "ZTOKEN", "id": 1 })~";
// The quotes in the relay name appear escaped both in the host name and in the tag value. `{port}`
// is filled in by `expected()`, as the peer's port is known only at run time.
constexpr std::string_view kHostCreate =
    R"~({ "jsonrpc": "2.0", "method": "host.create", "params": { "host": "Kestrova solbrane server edge \"7\"", "interfaces": [ { "type": 1, "main": 1, "useip": 1, "ip": "127.0.0.1", "dns": "", "port": "{port}" } ], "groups": [ { "groupid": "11" } ], "tags": [ { "tag": "Application", "value": "Kestrova" }, { "tag": "Host name", "value": "Kestrova solbrane server edge \"7\"" } ] }, "auth": "ZTOKEN", "id": 1 })~";
// Links the template to host 12, so host.create has to be answered before this body can be
// written. The relay token travels as a macro value, and the rule and the master item refer to it
// by the macro's name.
constexpr std::string_view kTemplateCreate =
    R"~({ "jsonrpc": "2.0", "method": "template.create", "params": { "host": "Kestrova by HTTP", "groups": { "groupid": "11" }, "hosts": [ { "hostid": "12" } ], "tags": [ { "tag": "Application", "value": "Kestrova" }, { "tag": "Host name", "value": "{HOST.NAME}" } ], "macros": [ { "macro": "{$KESTROVA_SOLBRANE_TOKEN}", "value": "OTOKEN" } ] }, "auth": "ZTOKEN", "id": 1 })~";
// `hostids` is a plain text here, while the 6.x body further down sends an array.
constexpr std::string_view kInterfaceGet =
    R"~({ "jsonrpc":"2.0","method":"hostinterface.get","params":{"output":"extend","hostids":"12"}, "auth": "ZTOKEN", "id": 1 })~";
// Ties together two earlier answers: interface 14 from hostinterface.get and, as `hostid`,
// template 13 rather than host 12.
constexpr std::string_view kRuleCreate =
    R"~({ "jsonrpc": "2.0", "method": "discoveryrule.create", "params": { "interfaceid":"14", "hostid": "13", "type": "19", "name": "check discovery", "key_": "kestrova_api_discovery_rule", "value_type": "3", "delay": "5s", "url": "http://127.0.0.1:{port}/solbrane/data/allV", "headers": { "Authorization": "Bearer {$KESTROVA_SOLBRANE_TOKEN}" } }, "auth": "ZTOKEN", "id": 1 })~";
constexpr std::string_view kMasterItemCreate =
    R"~({ "jsonrpc": "2.0", "method": "itemprototype.create", "params": { "type": "19", "hostid": "13", "ruleid":"15", "interfaceid":"14", "name": "MonitorInfo {#NAME}", "key_": "monitor[{#NAME}]", "value_type": "4", "url": "http://127.0.0.1:{port}/solbrane/data/allV", "headers": { "Authorization": "Bearer {$KESTROVA_SOLBRANE_TOKEN}" }, "delay":"25" }, "auth": "ZTOKEN", "id": 1 })~";
// Takes its data from the item created just before it, whose identifier 16 goes into
// `master_itemid`, so the two item calls cannot swap places. The trigger expressions below read
// this item's key, `checkStatus[{#NAME}]`.
constexpr std::string_view kDependentItemCreate =
    R"~({ "jsonrpc": "2.0", "method": "itemprototype.create", "params": { "hostid": "13", "ruleid": "15", "name": "checkStatus {#NAME}", "key_": "checkStatus[{#NAME}]", "type": "18", "master_itemid": "16", "value_type": "4", "preprocessing": [{"type":"12","params":"$..[?(@.name== \"{#NAME}\")].status","error_handler":"0","error_handler_params":""},{"type":"4","params":"[,]","error_handler":"0","error_handler_params":""}] }, "auth": "ZTOKEN", "id": 1 })~";
// Written as ordinary literals because the body ends in a line feed and two tabs, which the
// byte-for-byte comparison includes. It names no hosts, since in this order the host is created
// afterwards, and its group is 1 rather than the 11 the fake hands out.
constexpr std::string_view kTemplateCreate6 =
    "{\"jsonrpc\":\"2.0\",\"method\":\"template.create\",\"params\":{\"host\":\"Kestrova by HTTP\","
    "\"groups\":[{\"groupid\":\"1\"}],\"tags\":[{\"tag\":\"Application\",\"value\":\"Kestrova\"},"
    "{\"tag\":\"Host name\",\"value\":\"{HOST.NAME}\"}],\"macros\":[{\"macro\":\"{$KESTROVA_"
    "SOLBRANE_TOKEN}\",\"value\":\"OTOKEN\"}]},\"auth\":\"ZTOKEN\",\"id\":1}\n\t\t";
// Carries the link the other way round from the 5.x bodies: the host names template 13, so the
// template has to exist first.
constexpr std::string_view kHostCreate6 =
    R"~({ "jsonrpc": "2.0", "method": "host.create", "params": { "host": "Kestrova solbrane server edge \"7\"", "interfaces": [ { "type": 1, "main": 1, "useip": 1, "ip": "127.0.0.1", "dns": "", "port": "{port}" } ], "groups": [ { "groupid": "11" } ], "tags": [ { "tag": "Application", "value": "Kestrova" }, { "tag": "Host name", "value": "Kestrova solbrane server edge \"7\"" } ], "templates": [{"templateid":"13"}] }, "auth": "ZTOKEN", "id": 1 })~";
constexpr std::string_view kInterfaceGet6 =
    R"~({ "jsonrpc":"2.0","method":"hostinterface.get","params":{"output":"extend","hostids":["12"]}, "auth": "ZTOKEN", "id": 1 })~";
// Same as the earlier master item except for `interfaceid`, which is 0 here instead of the 14 just
// looked up.
constexpr std::string_view kMasterItemCreate6 =
    R"~({ "jsonrpc": "2.0", "method": "itemprototype.create", "params": { "type": "19", "hostid": "13", "ruleid":"15", "interfaceid":"0", "name": "MonitorInfo {#NAME}", "key_": "monitor[{#NAME}]", "value_type": "4", "url": "http://127.0.0.1:{port}/solbrane/data/allV", "headers": { "Authorization": "Bearer {$KESTROVA_SOLBRANE_TOKEN}" }, "delay":"25" }, "auth": "ZTOKEN", "id": 1 })~";

// The trigger prototypes: the frame around an expression, a priority and the tags.
constexpr std::string_view kTriggerHead =
    R"~({ "jsonrpc": "2.0", "method": "triggerprototype.create", "params": { "description": "Kestrova check {#DISPLAYNAME} ({#PROBE}/{#LOCATION}) has status {ITEM.LASTVALUE} ({#MSG})", "expression": ")~";
constexpr std::string_view kFullTags =
    R"~({ "tag": "Application", "value": "Kestrova" }, { "tag": "ORL check display name", "value": "{#DISPLAYNAME}" }, { "tag": "ORL check name", "value": "{#NAME}" }, { "tag": "ORL check status", "value": "{#STATUS}" }, { "tag": "ORL check probe", "value": "{#PROBE}" }, { "tag": "ORL check location", "value": "{#LOCATION}" }, { "tag": "ORL check type", "value": "{#MONTYPE}" })~";
// The full list without its first entry, the `Application` tag. Only the last of the 4.x triggers
// uses it.
constexpr std::string_view kShortTags =
    R"~({ "tag": "ORL check display name", "value": "{#DISPLAYNAME}" }, { "tag": "ORL check name", "value": "{#NAME}" }, { "tag": "ORL check status", "value": "{#STATUS}" }, { "tag": "ORL check probe", "value": "{#PROBE}" }, { "tag": "ORL check location", "value": "{#LOCATION}" }, { "tag": "ORL check type", "value": "{#MONTYPE}" })~";

// Joins the fixed frame with the three varying parts and escapes nothing, so the expression must
// already be valid inside a JSON string. With priority `4` the middle reads `", "priority": "4",
// "manual_close": "1", "tags": [ `. The `~` in the raw-string delimiters is needed because the
// frame itself contains `)"`, which would end a plain raw string too early.
std::string trigger(std::string_view expression, std::string_view priority, std::string_view tags) {
  std::string out(kTriggerHead);
  out += expression;
  out += R"~(", "priority": ")~";
  out += priority;
  out += R"~(", "manual_close": "1", "tags": [ )~";
  out += tags;
  out += R"~( ] }, "auth": "ZTOKEN", "id": 1 })~";
  return out;
}

// The triggers in sending order, from priority 4 down to 2, in the `last(/template/key)` syntax.
// The escapes are nested: `\"\\\"CRITICAL\\\"\"` in the JSON decodes to `"\"CRITICAL\""`, a quoted
// text whose value still has double quotes around CRITICAL.
std::vector<std::string> currentTriggers() {
  return {
      trigger(
          R"~(last(/Kestrova by HTTP/checkStatus[{#NAME}])=\"\\\"CRITICAL\\\"\" or last(/Kestrova by HTTP/checkStatus[{#NAME}])=\"\\\"ERROR\\\"\")~",
          "4", kFullTags),
      trigger(
          R"~(last(/Kestrova by HTTP/checkStatus[{#NAME}])=\"\\\"MAJOR\\\"\" or last(/Kestrova by HTTP/checkStatus[{#NAME}])=\"\\\"MINOR\\\"\")~",
          "3", kFullTags),
      trigger(
          R"~(last(/Kestrova by HTTP/checkStatus[{#NAME}])=\"\\\"TIMEOUT\\\"\" or last(/Kestrova by HTTP/checkStatus[{#NAME}])=\"\\\"EXCEPTION\\\"\" or last(/Kestrova by HTTP/checkStatus[{#NAME}])=\"\\\"OVERLAP\\\"\" or last(/Kestrova by HTTP/checkStatus[{#NAME}])=\"\\\"CONFIG\\\"\")~",
          "2", kFullTags),
  };
}

// Same statuses, grouping and priorities as `currentTriggers()`, but in the
// `{template:key.last()}` syntax. The last trigger also has the shorter tag list.
std::vector<std::string> zabbix4Triggers() {
  return {
      trigger(
          R"~({Kestrova by HTTP:checkStatus[{#NAME}].last()}=\"\\\"CRITICAL\\\"\" or {Kestrova by HTTP:checkStatus[{#NAME}].last()}=\"\\\"ERROR\\\"\")~",
          "4", kFullTags),
      trigger(
          R"~({Kestrova by HTTP:checkStatus[{#NAME}].last()}=\"\\\"MAJOR\\\"\" or {Kestrova by HTTP:checkStatus[{#NAME}].last()}=\"\\\"MINOR\\\"\")~",
          "3", kFullTags),
      trigger(
          R"~({Kestrova by HTTP:checkStatus[{#NAME}].last()}=\"\\\"TIMEOUT\\\"\" or {Kestrova by HTTP:checkStatus[{#NAME}].last()}=\"\\\"EXCEPTION\\\"\" or {Kestrova by HTTP:checkStatus[{#NAME}].last()}=\"\\\"OVERLAP\\\"\" or {Kestrova by HTTP:checkStatus[{#NAME}].last()}=\"\\\"CONFIG\\\"\")~",
          "2", kShortTags),
  };
}

// A front end that knows the relay's objects once `earlier` is set, and the relay's login.
class ZabbixProvisioning : public ::testing::Test {
 protected:
  // Gives the same answer to the same request however often it comes: a delete does not change
  // what a later lookup finds. Only `earlier_` and `loginResult_` vary the replies.
  PeerAnswer answerFor(const PeerRequest& request) {
    // Has to be decided by path before the body is searched, because the relay login is a form and
    // holds no `method` member.
    if (request.target == "/loginComponent")
      return testing::peerAnswer(200, R"({"token":"OTOKEN"})");
    // The space after the colon is optional because some bodies, such as the interface lookup, are
    // written without it.
    static const std::regex kMethod(R"~("method": ?"([a-z.]+)")~");
    std::smatch match;
    // A body without a method gives an empty name, which matches none of the cases below and ends
    // in the 404.
    const std::string method =
        std::regex_search(request.body, match, kMethod) ? match[1].str() : std::string();
    // Pastes the fragment in as it is, so the caller must supply valid JSON, including the quotes
    // around a text. The `id` is a fixed 1, also for the login, whose request carries 0.
    const auto result = [](std::string_view json) {
      return testing::peerAnswer(
          200, R"({"jsonrpc":"2.0","result":)" + std::string(json) + R"(,"id":1})");
    };
    const bool found = earlier_;
    if (method == "user.login") return result(loginResult_);
    // Lookups answer with an array of objects, and an empty array means nothing was found. The
    // create and delete calls below answer with an object that holds an array of identifiers.
    if (method == "host.get") return result(found ? R"([{"hostid":"101"}])" : "[]");
    if (method == "template.get") return result(found ? R"([{"templateid":"102"}])" : "[]");
    if (method == "hostgroup.get") return result(found ? R"([{"groupid":"103"}])" : "[]");
    if (method == "host.delete") return result(R"({"hostids":["101"]})");
    if (method == "template.delete") return result(R"({"templateids":["102"]})");
    if (method == "hostgroup.delete") return result(R"({"groupids":["103"]})");
    if (method == "hostgroup.create") return result(R"({"groupids":["11"]})");
    if (method == "host.create") return result(R"({"hostids":["12"]})");
    if (method == "template.create") return result(R"({"templateids":["13"]})");
    if (method == "hostinterface.get") return result(R"([{"interfaceid":"14","hostid":"12"}])");
    if (method == "discoveryrule.create") return result(R"({"itemids":["15"]})");
    // Both item prototypes get 16. The master's answer is the one that matters, since the
    // dependent item has to repeat it.
    if (method == "itemprototype.create") return result(R"({"itemids":["16"]})");
    if (method == "triggerprototype.create") return result(R"({"triggerids":["18"]})");
    // The peer has already been handed the request, so an unexpected method fails the test through
    // the compared list as well as through this status.
    return testing::peerAnswer(404, "unknown method");
  }

  std::string port() const { return std::to_string(peer_.port()); }

  // The relay shares the peer's port with Zabbix, and only the request path tells them apart. The
  // name and the password hold characters that must be escaped in JSON and in a form. The password
  // comes from a callback that can also return an error, which the failed-login test uses.
  RelaySide relay() const {
    return RelaySide{
        .httpMode = "http://",
        .address = "127.0.0.1",
        .port = port(),
        .name = R"(edge "7")",
        .user = "adminORL",
        .password = [] { return Result<std::string>(std::string("orl&pw")); },
    };
  }

  // Returns every request the peer has seen since the fixture was built, not just those of this
  // run, so a test that runs twice must drop the earlier ones. The record is read without waiting,
  // which holds `createZabbixConfig` to having sent everything before it returns.
  std::vector<Sent> run(std::string version) {
    createZabbixConfig(engine_,
                       ZabbixTarget{.httpIntMode = "http://",
                                    .endPoint = "127.0.0.1:" + port(),
                                    .user = "Admin",
                                    .pwd = R"(zab"pw)",
                                    .version = std::move(version)},
                       relay());
    std::vector<Sent> sent;
    for (const PeerRequest& request : peer_.requests())
      sent.push_back({request.target, request.body});
    return sent;
  }

  // The expected requests: the relay login after the first, every other one a JSON-RPC call.
  std::vector<Sent> expected(const std::vector<std::string_view>& bodies,
                             const std::vector<std::string>& triggers) const {
    std::vector<Sent> out;
    for (const std::string_view body : bodies) {
      std::string text(body);
      for (std::size_t at; (at = text.find("{port}")) != std::string::npos;) {
        text.replace(at, 6, port());
      }
      // `out.size()` is read before the new entry goes in, so it is 1 for the second body. The
      // relay login must therefore stand second in each list passed here.
      out.push_back({out.size() == 1 ? "/loginComponent" : "/api_jsonrpc.php", text});
    }
    // Trigger bodies are copied without replacement, as they hold no port.
    for (const std::string& body : triggers) out.push_back({"/api_jsonrpc.php", body});
    return out;
  }

  // The order of these members matters. The peer's callback reads `earlier_` and `loginResult_`,
  // so they are built before the peer and outlive it. The engine comes last and is destroyed
  // first, while the peer and the log still exist.
  CaptureLog log_{LogLevel::Trace};
  bool earlier_ = false;  // set before a run only
  // A JSON fragment, hence the inner quotes. The failed-login test puts an object here instead of
  // a text.
  std::string loginResult_ = R"("ZTOKEN")";
  LoopbackPeer peer_{[this](const PeerRequest& request) { return answerFor(request); }};
  DeliveryEngine engine_{{}, [] { return std::make_shared<OutboundClient>(); }};
};

// Twelve bodies and three triggers, fifteen requests in all. The host goes first because the
// template's body lists host 12.
TEST_F(ZabbixProvisioning, Version5CreatesHostThenTemplate) {
  EXPECT_EQ(run("5.x"), expected({kLoginUser, kRelayLogin, kHostGet, kTemplateGet, kGroupGet,
                                  kGroupCreate, kHostCreate, kTemplateCreate, kInterfaceGet,
                                  kRuleCreate, kMasterItemCreate, kDependentItemCreate},
                                 currentTriggers()));
  EXPECT_TRUE(log_.logged("trace", "==> createZabbixConfig took"));
}

// The twelve bodies are those of 5.x, so any difference between the two versions has to lie in the
// triggers.
TEST_F(ZabbixProvisioning, Version4WritesItsOwnTriggerSyntax) {
  EXPECT_EQ(run("4.x"), expected({kLoginUser, kRelayLogin, kHostGet, kTemplateGet, kGroupGet,
                                  kGroupCreate, kHostCreate, kTemplateCreate, kInterfaceGet,
                                  kRuleCreate, kMasterItemCreate, kDependentItemCreate},
                                 zabbix4Triggers()));
}

// Here the host's body names template 13, so the two create calls change places. The login, the
// interface lookup and the master item differ too, while the rule, the dependent item and the
// triggers stay as in 5.x.
TEST_F(ZabbixProvisioning, Version6CreatesTheTemplateFirst) {
  EXPECT_EQ(run("6.x"), expected({kLoginUsername, kRelayLogin, kHostGet, kTemplateGet, kGroupGet,
                                  kGroupCreate, kTemplateCreate6, kHostCreate6, kInterfaceGet6,
                                  kRuleCreate, kMasterItemCreate6, kDependentItemCreate},
                                 currentTriggers()));
}

// A version outside the three known texts, the empty one included, still creates the group and
// sends the triggers, but no host, template, rule or item: nine requests.
TEST_F(ZabbixProvisioning, OtherVersionsOnlyCleanUpAndSendTheTriggers) {
  for (const char* version : {"3.0", ""}) {
    // Taken before the run, as the peer keeps its record across both rounds. In the second round 9
    // of the 18 requests are old and get cut off.
    const std::size_t before = peer_.requestCount();
    std::vector<Sent> sent = run(version);
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(sent,
              expected({kLoginUser, kRelayLogin, kHostGet, kTemplateGet, kGroupGet, kGroupCreate},
                       currentTriggers()))
        << version;
  }
}

// Each lookup that finds something is followed at once by the delete for that identifier, before
// the next lookup. All three deletes come before the first create.
TEST_F(ZabbixProvisioning, ASecondRunDeletesHostTemplateAndGroupFirst) {
  earlier_ = true;
  EXPECT_EQ(run("5.x"),
            expected({kLoginUser, kRelayLogin, kHostGet, kHostDelete, kTemplateGet, kTemplateDelete,
                      kGroupGet, kGroupDelete, kGroupCreate, kHostCreate, kTemplateCreate,
                      kInterfaceGet, kRuleCreate, kMasterItemCreate, kDependentItemCreate},
                     currentTriggers()));
}

TEST_F(ZabbixProvisioning, NoTokenOrPasswordReachesTheLog) {
  // Makes the run pass through the delete calls too, so their log lines are searched as well.
  earlier_ = true;
  (void)run("6.x");
  // Without this an empty log would pass the search below without checking anything.
  ASSERT_FALSE(log_.lines().empty());
  for (const std::string& line : log_.lines()) {
    // The relay password is searched for both plain and form-encoded. `zab` is the part of the
    // Zabbix password before its quote, so it matches whether or not the quote was escaped. The
    // search is case-sensitive, so `Zabbix` in a message does not count.
    for (const char* secret : {"ZTOKEN", "OTOKEN", "zab", "orl&pw", "orl%26pw"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

// Neither login failure stops the run: the text `error` takes the place of each token in the later
// bodies. The relay login fails before it is sent, because its password cannot be read.
TEST_F(ZabbixProvisioning, AFailedLoginGoesOnWithTheTextError) {
  loginResult_ = R"({"not":"a token"})";
  RelaySide noPassword = relay();
  noPassword.password = [] { return Result<std::string>(Error{"unreadable"}); };
  createZabbixConfig(engine_,
                     ZabbixTarget{.httpIntMode = "http://",
                                  .endPoint = "127.0.0.1:" + port(),
                                  .user = "Admin",
                                  .pwd = "pw",
                                  .version = "5.x"},
                     noPassword);
  const std::vector<PeerRequest> sent = peer_.requests();
  // Fifteen requests of a normal 5.x run less the relay login. It is an ASSERT because the checks
  // below index into the list.
  ASSERT_EQ(sent.size(), 14U) << "no relay login without its password";
  EXPECT_EQ(
      sent[1].body,
      R"~({ "jsonrpc": "2.0", "method": "host.get", "params": { "filter": { "host": [ "Kestrova solbrane server edge \"7\"" ] } }, "auth": "error", "id": 1 })~");
  // Index 6 is template.create: login, three lookups, group and host come before it. Its macro
  // value shows what became of the relay token.
  EXPECT_NE(sent[6].body.find(R"("value": "error" } ])"), std::string::npos) << sent[6].body;
  EXPECT_TRUE(log_.logged("error",
                          "createZabbixConfig - could not read the initial password of "
                          "adminORL: unreadable"));
}

}  // namespace
}  // namespace solbrane
