/*
 * Sends reads and updates of the settings through a router to a SettingsStore in a temporary
 * directory. A group-wide step signs every request in before the handler runs, using group_ and
 * exp_, so a test changes who is asking, or when the token expires, by assigning those members
 * between calls. Updates are mostly checked by reading the record back through the other route,
 * which shows what was really stored and not just what was answered.
 */
#include "api/settings_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "auth/jwt.h"
#include "auth/token_service.h"
#include "capture_log.h"
#include "fake_clock.h"
#include "settings/settings_store.h"
#include "signed_in.h"
#include "store/key_ops.h"
#include "temp_dir.h"

namespace solbrane {
namespace {

using std::chrono::seconds;

// In seconds, the unit of the exp claim, so exp_ can be set relative to the fake clock.
constexpr int64_t kNow = 1'709'284'500;  // 2024-03-01 09:15 UTC

// The two routes behind a stand-in for the token check that gives every request the claims of
// `group_` and `exp_`, over a store of their own.
class SettingsRoutes : public ::testing::Test {
 protected:
  SettingsRoutes() {
    Router::Group group = router_.group("/");
    // The lambda reads group_ and exp_ at each request, not when it is registered, which is why
    // they may be declared after the router. Returning nullopt lets the request go on to its
    // route.
    group.use([this](RequestContext& context) -> std::optional<HttpResponse> {
      signIn(context, "ops", group_, {{"group", group_}, {"exp", exp_}});
      return std::nullopt;
    });
    addSettingsRoutes(group, settings_, clock_);
    // Every test starts with this key; AStoredTextThatDoesNotOpenIsAFailedRead changes it after
    // storing a record.
    settings_.useKey(std::string(64, '7'));
  }
  void SetUp() override { ASSERT_TRUE(createBucket(dbs_, "solbrane", "setting").ok()); }

  // Runs a deferred answer in place, so a call has finished, and its record is stored, before the
  // next call starts.
  HttpResponse call(HttpVerb verb, const std::string& target, std::string body = {}) {
    HttpRequest request{verb, target, 11};
    request.body() = std::move(body);
    HandlerOutcome outcome = router_.dispatch(std::move(request));
    if (auto* ready = std::get_if<HttpResponse>(&outcome)) return std::move(*ready);
    return std::get<DeferredAnswer>(outcome)();
  }
  HttpResponse read() { return call(HttpVerb::get, "/api/setting"); }
  HttpResponse update(std::string body) {
    return call(HttpVerb::patch, "/api/updateSetting", std::move(body));
  }

  // The directory, registry, clock and counters come before the store built from them, since
  // members are constructed in this order.
  const TempDir root_;
  StoreRegistry dbs_{root_.path()};
  FakeClock clock_{SystemTime(seconds(kNow))};
  StatusCounters counters_;
  SettingsStore settings_{dbs_, counters_.settings, clock_};
  Router router_;
  std::string group_ = "admin";
  int64_t exp_ = kNow + 60;
  const CaptureLog log_;
};

TEST_F(SettingsRoutes, NothingStoredReadsAsAnEmptyText) {
  const HttpResponse answer = read();
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(answer.body(), "");
  EXPECT_TRUE(log_.logged("trace", "==> apiSetting took "));
}

// The record read back starts with the user and group of the signed-in caller, neither of which
// the body sent, and the "name" that was sent returns as "location".
TEST_F(SettingsRoutes, AnUpdateIsReadBackNormalised) {
  const HttpResponse updated = update(R"({"name":"relay","maxSize":"10","maxAge":"1",)"
                                      R"("maxBackups":"1","logCompress":"false",)"
                                      R"("nbDaysBackup":"168","backupInterval":"24",)"
                                      R"("concurrencyLimit":"0","logLevel":"trace"})");
  EXPECT_EQ(updated.result_int(), 200);
  EXPECT_EQ(updated[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(updated.body(), R"({"code":200,"message":"Success to update solbrane settings"})");
  const std::string text = read().body();
  // Only the start is compared, up to where the value of lastUpdate begins.
  EXPECT_TRUE(text.starts_with(R"({"user":"ops","group":"admin","lastUpdate":")")) << text;
  EXPECT_NE(text.find(R"("location":"relay")"), std::string::npos) << text;
  EXPECT_TRUE(log_.logged("trace", "==> apiUpdateSetting took "));
}

// A 400 for a bad number does not mean that nothing changed: the record is stored first, and the
// read below returns "abc".
TEST_F(SettingsRoutes, AnInvalidNumberIsAnsweredAfterTheRecordIsStored) {
  const HttpResponse answer = update(R"({"maxSize":"abc"})");
  EXPECT_EQ(answer.result_int(), 400);
  EXPECT_EQ(answer.body(), R"({"code":400,"message":"some settings were not correctly set. )"
                           R"(Please check the solbrane logfiles."})");
  EXPECT_NE(read().body().find(R"("maxSize":"abc")"), std::string::npos);
}

TEST_F(SettingsRoutes, ABodyThatIsNoRecordChangesNothing) {
  // The last body is valid JSON, but its maxSize is a number where the record takes text, as in
  // "10". It is turned down like the other two, before anything is stored.
  for (const char* body : {"", "not json", R"({"maxSize":10})"}) {
    const HttpResponse answer = update(body);
    EXPECT_EQ(answer.result_int(), 400) << body;
    EXPECT_EQ(answer.body(), R"({"code":400,"message":"Failed to update solbrane setting, )"
                             R"(missing required input values"})")
        << body;
  }
  EXPECT_TRUE(log_.contains("apiUpdateSetting - [ops][admin] unmarshal with error "));
  EXPECT_EQ(read().body(), "");
}

// The two routes word their refusals differently, though both log the same sentence.
TEST_F(SettingsRoutes, OnlyAdministratorsAreServed) {
  group_ = "viewer";
  // The same "{}" from an administrator is answered 400, so the 401 shows that the group is
  // checked before the settings are.
  const HttpResponse refusedUpdate = update("{}");
  EXPECT_EQ(refusedUpdate.result_int(), 401);
  EXPECT_EQ(refusedUpdate.body(), R"({"code":401,"message":"Permission denied"})");
  const HttpResponse refusedRead = read();
  EXPECT_EQ(refusedRead.result_int(), 401);
  EXPECT_EQ(refusedRead.body(),
            R"({"code":401,"message":"You don't have the rights to perform this action"})");
  EXPECT_TRUE(log_.logged(
      "error",
      "apiUpdateSetting - [ops][viewer] You don't have the rights to perform this action"));
  EXPECT_TRUE(log_.logged(
      "error", "apiSetting - [ops][viewer] You don't have the rights to perform this action"));
}

TEST_F(SettingsRoutes, TheReadAnswersTokenExpiredFromTheExpirySecondOn) {
  // The clock stands at kNow, so an exp equal to the current second already counts as expired, and
  // one second more is still valid. Expiry is answered with 200 and told by the message.
  exp_ = kNow;
  const HttpResponse answer = read();
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer.body(), R"({"code":200,"message":"token expired"})");
  EXPECT_TRUE(log_.logged("debug", "apiSetting - Token expired!"));
  exp_ = kNow + 1;
  EXPECT_EQ(read().body(), "");
}

TEST_F(SettingsRoutes, AStoredTextThatDoesNotOpenIsAFailedRead) {
  ASSERT_EQ(update("{}").result_int(), 400);  // stored: the empty numbers are invalid
  // The record was stored under the key of sevens, so reading it with this one fails with 500 and
  // not with an empty text.
  settings_.useKey(std::string(64, '8'));
  const HttpResponse answer = read();
  EXPECT_EQ(answer.result_int(), 500);
  EXPECT_EQ(answer.body(), R"({"code":500,"message":"Failed to get the settingn"})");
  EXPECT_TRUE(log_.contains("apiSetting - Failed to get the setting with err: "));
}

}  // namespace
}  // namespace solbrane
