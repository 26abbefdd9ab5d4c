/*
 * Tests the single calls to Zabbix and to the relay login one at a time, each against a loopback
 * peer that gives whatever answer the test has set. A test sets the answer, makes the call, then
 * checks the returned text, the request that arrived and the log lines. Failures come back as
 * ordinary texts such as `error` or `no data`, so the log is where the tests tell one cause from
 * another.
 */
#include "zabbix/rpc_requests.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "capture_log.h"
#include "outbound/client.h"
#include "support/loopback_peer.h"

namespace solbrane {
namespace {

using testing::LoopbackPeer;
using testing::PeerAnswer;
using testing::PeerRequest;

// Holds one answer that the peer repeats for each request until `answer()` replaces it, so one
// test can go through several answers in turn.
class ZabbixRpc : public ::testing::Test {
 protected:
  void answer(int status, std::string body) {
    // The peer's callback copies the answer under the same mutex, so a request never sees a
    // half-replaced one.
    std::lock_guard lock(mutex_);
    answer_ = testing::peerAnswer(status, std::move(body));
  }
  std::string endPoint() const { return "127.0.0.1:" + std::to_string(peer_.port()); }
  static std::string closedEndPoint() {
    return "127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
  }
  // Fits only tests that make a single call, as the peer keeps all its requests. An ASSERT cannot
  // be used in a function that returns a value, so an empty list gives a blank request, and the
  // caller's own checks then fail without reading past the end.
  PeerRequest onlyRequest() const {
    const std::vector<PeerRequest> all = peer_.requests();
    EXPECT_EQ(all.size(), 1U);
    return all.empty() ? PeerRequest{} : all.front();
  }
  // The JSON-RPC request every Zabbix operation sends.
  void expectRpc(std::string_view body) const {
    const PeerRequest request = onlyRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api_jsonrpc.php");
    EXPECT_EQ(request.header("Content-Type"), "application/json-rpc");
    EXPECT_EQ(request.body, body);
  }
  // Looks through the lines of every level, since the log captures from trace upwards.
  void expectNotLogged(std::string_view secret) const {
    for (const std::string& line : log_.lines()) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }

  // The mutex and the answer are declared before the peer because its callback uses both. The
  // engine, declared last, is destroyed before the peer it talks to.
  CaptureLog log_{LogLevel::Trace};
  std::mutex mutex_;
  PeerAnswer answer_;
  LoopbackPeer peer_{[this](const PeerRequest&) {
    std::lock_guard lock(mutex_);
    return answer_;
  }};
  DeliveryEngine engine_{{}, [] { return std::make_shared<OutboundClient>(); }};
};

// An error object with no `result` member, delivered with HTTP status 200, so the status alone
// cannot reveal the refusal.
constexpr std::string_view kRefusal =
    R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params.","data":"Incorrect user name or password or account is temporarily blocked."},"id":1})";

TEST_F(ZabbixRpc, ZabbixLoginReturnsTheTokenAndNeverLogsIt) {
  answer(200, R"({"jsonrpc":"2.0","result":"0424bd59b807674191e7d77572075f33","id":0})");
  EXPECT_EQ(getZabbixAuthToken(engine_, "http://", endPoint(), "Admin", "s3cret&", "6.x"),
            "0424bd59b807674191e7d77572075f33");
  expectRpc(
      R"({ "params": { "username": "Admin", "password": "s3cret&" }, "jsonrpc": "2.0", "method": "user.login", "id": 0 })");
  EXPECT_TRUE(log_.logged("trace", "==> getZabbixAuthToken took"));
  expectNotLogged("0424bd59b807674191e7d77572075f33");
  // The part before the `&`, so a form-encoded or otherwise escaped copy of the password would be
  // found too.
  expectNotLogged("s3cret");
}

TEST_F(ZabbixRpc, ZabbixLoginRefusedWithStatus200LogsTheAnswer) {
  // The line feed is added to the answer but not to the expected log text, which shows that it is
  // trimmed before the body is logged.
  answer(200, std::string(kRefusal) + "\n");
  EXPECT_EQ(getZabbixAuthToken(engine_, "http://", endPoint(), "Admin", "wrong", "5.x"), "error");
  EXPECT_TRUE(log_.logged("error", "getZabbixAuthToken - Zabbix's endPoint (" + endPoint() +
                                       ") failed to get authen token with err " +
                                       std::string(kRefusal) + " - status 200\n"));
  expectNotLogged("wrong");
}

// The answer has a `result`, but it is an object, and only a text can serve as a token.
TEST_F(ZabbixRpc, ZabbixLoginWithoutATextResultFails) {
  answer(200, R"({"jsonrpc":"2.0","result":{"sessionid":"x"},"id":0})");
  EXPECT_EQ(getZabbixAuthToken(engine_, "http://", endPoint(), "Admin", "pw", ""), "error");
}

TEST_F(ZabbixRpc, ZabbixLoginAnsweredWithAnotherStatus) {
  answer(404, "not here");
  EXPECT_EQ(getZabbixAuthToken(engine_, "http://", endPoint(), "Admin", "pw", "4.x"), "error");
  // The exchange itself worked, so there is no transport error to name and the line ends in
  // `<nil>`. The status and the body `not here` are not part of the expected text.
  EXPECT_TRUE(log_.logged("error",
                          "getZabbixAuthToken - Could not get authen token for Zabbix's "
                          "endPoint (" +
                              endPoint() + ") with err <nil>\n"));
}

TEST_F(ZabbixRpc, UnreachableZabbixNamesTheTransportError) {
  const std::string closed = closedEndPoint();
  // Stops before the error text, whose wording belongs to the transport. The check against `<nil>`
  // below then makes sure that some real error follows.
  const std::string prefix =
      "createZabbixData - Could not create groupids for Zabbix's endPoint (" + closed +
      ") with err ";
  EXPECT_EQ(createZabbixData(engine_, "http://", closed, "{}", "groupids"), "error");
  EXPECT_TRUE(log_.logged("error", prefix));
  EXPECT_FALSE(log_.logged("error", prefix + "<nil>"));
  EXPECT_TRUE(log_.logged("trace", "==> createZabbixData took"));
}

// With two hosts in the result the first one's `10084` is returned and the second one's `1` is
// ignored. The query text goes out unchanged.
TEST_F(ZabbixRpc, ReadFindsTheFirstObjectsMember) {
  answer(200,
         R"({"jsonrpc":"2.0","result":[{"hostid":"10084","host":"a"},{"hostid":"1"}],"id":1})");
  EXPECT_EQ(getZabbixData(engine_, "http://", endPoint(), "{\"q\":1}", "hostid"), "10084");
  expectRpc("{\"q\":1}");
  EXPECT_TRUE(log_.logged(
      "debug",
      "getZabbixData - Successfully get hostid for Zabbix's endPoint (" + endPoint() + ")\n"));
  EXPECT_TRUE(log_.logged("trace", "==> getZabbixData took"));
}

// An empty result is a valid answer, so it gets its own text instead of `error`, though it is
// still logged at error level.
TEST_F(ZabbixRpc, ReadOfNothingGivesNoData) {
  answer(200, R"({"jsonrpc":"2.0","result":[],"id":1})");
  EXPECT_EQ(getZabbixData(engine_, "http://", endPoint(), "{}", "templateid"), "no data");
  EXPECT_TRUE(log_.logged("error",
                          "getZabbixData - Query did not return data templateid for "
                          "Zabbix's endPoint (" +
                              endPoint() + ")\n"));
}

TEST_F(ZabbixRpc, ReadOfAMissingMemberOrANonObjectGivesAnEmptyText) {
  answer(200, R"({"result":[{"other":"1"}]})");
  EXPECT_EQ(getZabbixData(engine_, "http://", endPoint(), "{}", "hostid"), "");
  answer(200, R"({"result":["10084"]})");
  EXPECT_EQ(getZabbixData(engine_, "http://", endPoint(), "{}", "hostid"), "");
  // Comes after both reads, so it does not say which of them wrote the line.
  EXPECT_TRUE(log_.logged("error", "getZabbixData - Failed to convert result"));
}

// Every JSON-RPC call fails the same ways, each with its own line.
TEST_F(ZabbixRpc, RefusedMisshapenOrOtherStatusGivesError) {
  using Call = std::string (*)(DeliveryEngine&, std::string_view, std::string_view,
                               std::string_view, std::string_view);
  // One row per operation. The three functions share a signature, which lets a plain function
  // pointer stand for each of them.
  struct Operation {
    std::string_view name;
    std::string_view verb;
    Call call;
    std::string_view field;
    std::string_view misshapen;  // a result it cannot use; empty: it reads none
  };
  // Each misshapen result is the other operation's shape: the read expects an array and gets an
  // object, the create expects an object and gets an array.
  const Operation operations[] = {
      {"getZabbixData", "get", getZabbixData, "groupid", R"({"result":{"a":"b"}})"},
      {"createZabbixData", "create", createZabbixData, "hostids", R"({"result":["12"]})"},
      {"deleteZabbixData", "delete", deleteZabbixData, "templateids", ""},
  };
  for (const Operation& op : operations) {
    const std::string name(op.name);
    // Both bodies arrive with status 200 and must appear word for word in the operation's own log
    // line.
    for (const std::string_view body : {kRefusal, op.misshapen}) {
      if (body.empty()) continue;
      answer(200, std::string(body));
      EXPECT_EQ(op.call(engine_, "http://", endPoint(), "{}", op.field), "error") << name;
      EXPECT_TRUE(log_.logged("error", fmt::format("{} - Zabbix's endPoint ({}) failed to {} {} "
                                                   "with err {} - status 200\n",
                                                   name, endPoint(), op.verb, op.field, body)))
          << name;
    }
    // With any body ruled out, the status alone has to lead to `error`, and the line ends in
    // `<nil>` as no transport error took place.
    answer(500, "");
    EXPECT_EQ(op.call(engine_, "http://", endPoint(), "{}", op.field), "error") << name;
    EXPECT_TRUE(log_.logged("error", fmt::format("{} - Could not {} {} for Zabbix's endPoint ({}) "
                                                 "with err <nil>\n",
                                                 name, op.verb, op.field, endPoint())))
        << name;
    EXPECT_TRUE(log_.logged("trace", "==> " + name + " took")) << name;
  }
}

// The array's brackets and quotes are dropped and several identifiers are joined by a space:
// `["12"]` gives `12`, and `["15","16"]` gives `15 16`.
TEST_F(ZabbixRpc, CreateReturnsTheIdentifiersWithoutBrackets) {
  answer(200, R"({"jsonrpc":"2.0","result":{"groupids":["12"]},"id":1})");
  EXPECT_EQ(createZabbixData(engine_, "http://", endPoint(), "{}", "groupids"), "12");
  EXPECT_TRUE(log_.logged("debug",
                          "createZabbixData - Successfully create groupids for Zabbix's "
                          "endPoint (" +
                              endPoint() + ")\n"));
  answer(200, R"({"result":{"itemids":["15","16"]}})");
  EXPECT_EQ(createZabbixData(engine_, "http://", endPoint(), "{}", "itemids"), "15 16");
}

// Returns the fixed text `success`, not the deleted identifier 10084 from the answer.
TEST_F(ZabbixRpc, DeleteSucceeds) {
  answer(200, R"({"jsonrpc":"2.0","result":{"hostids":["10084"]},"id":1})");
  EXPECT_EQ(deleteZabbixData(engine_, "http://", endPoint(), "{}", "hostids"), "success");
  EXPECT_TRUE(log_.logged("debug",
                          "deleteZabbixData - Successfully delete hostids for Zabbix's "
                          "endPoint (" +
                              endPoint() + ")\n"));
}

TEST_F(ZabbixRpc, RelayLoginSendsTwoFormFields) {
  answer(200, R"({"token":"eyJhbGciOiJSUzI1NiJ9.relay.sig"})");
  EXPECT_EQ(getORLAuthToken(engine_, "http://", endPoint(), "adminORL", "a&b=c d"),
            "eyJhbGciOiJSUzI1NiJ9.relay.sig");
  const PeerRequest request = onlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/loginComponent");
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
  // `&` and `=` would otherwise split the form, so `a&b=c d` becomes `a%26b%3Dc+d`, with the space
  // as a plus.
  EXPECT_EQ(request.body, "username=adminORL&password=a%26b%3Dc+d");
  EXPECT_TRUE(log_.logged("trace", "==> getORLAuthToken took"));
  // Only the token's first section is searched for, so a shortened token in the log would be
  // caught as well.
  expectNotLogged("eyJhbGciOiJSUzI1NiJ9");
  expectNotLogged("a&b");
  expectNotLogged("a%26b");
}

TEST_F(ZabbixRpc, RelayLoginWithoutATokenFails) {
  answer(200, R"({"code":401,"message":"no"})");
  EXPECT_EQ(getORLAuthToken(engine_, "http://", endPoint(), "adminORL", "pw"), "error");
  EXPECT_TRUE(log_.logged(
      "error",
      "getORLAuthToken - ORL solbrane's endPoint (" + endPoint() +
          R"() failed to get authen token with err {"code":401,"message":"no"} - status 200)"
          "\n"));
  // A token that comes with a status other than 200 is not used.
  answer(401, R"({"token":"x"})");
  EXPECT_EQ(getORLAuthToken(engine_, "http://", endPoint(), "adminORL", "pw"), "error");
  EXPECT_TRUE(log_.logged("error",
                          "getORLAuthToken - Could not get authen token for ORL "
                          "solbrane's endPoint (" +
                              endPoint() + ") with err <nil>\n"));
  // A token that is present but not a text gives an empty text, unlike a missing one, which gives
  // `error`.
  answer(200, R"({"token":12})");
  EXPECT_EQ(getORLAuthToken(engine_, "http://", endPoint(), "adminORL", "pw"), "");
}

}  // namespace
}  // namespace solbrane
