#include "api/store_query_routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/jwt.h"
#include "auth/token_service.h"
#include "capture_log.h"
#include "signed_in.h"
#include "store/key_ops.h"
#include "temp_dir.h"

namespace solbrane {
namespace {

using Keys = std::vector<std::string>;

TEST(KeysOfRequest, TheBodyArrayWinsOverTheQuery) {
  EXPECT_EQ(keysOfRequest(R"(["x","y"])", "a,b"), (Keys{"x", "y"}));
  EXPECT_EQ(keysOfRequest("[]", "a,b"), Keys{});  // an array of no keys gives no keys
}

TEST(KeysOfRequest, AnyOtherBodyFallsBackToTheQuerySplitAtCommas) {
  EXPECT_EQ(keysOfRequest("", "a,b"), (Keys{"a", "b"}));
  EXPECT_EQ(keysOfRequest(R"(["x",1])", "a"), Keys{"a"});
  EXPECT_EQ(keysOfRequest(R"({"keys":["x"]})", "a"), Keys{"a"});
  EXPECT_EQ(keysOfRequest("not json", " a , b,,"), (Keys{" a ", " b", "", ""}));
}

TEST(KeysOfRequest, NoBodyAndAnEmptyOrAbsentQueryGiveNoKeys) {
  EXPECT_EQ(keysOfRequest("", ""), Keys{});
  EXPECT_EQ(keysOfRequest("", std::nullopt), Keys{});
}

TEST(PatternOfBody, OnlyAnObjectWithAStringPatternGivesOne) {
  EXPECT_EQ(patternOfBody(R"({"pattern":"OK"})"), "OK");
  EXPECT_EQ(patternOfBody(R"({"Pattern":"OK","other":1})"), "OK");
  EXPECT_EQ(patternOfBody(R"({"pattern":""})"), "");
  EXPECT_EQ(patternOfBody(""), std::nullopt);
  EXPECT_EQ(patternOfBody("OK"), std::nullopt);
  EXPECT_EQ(patternOfBody(R"(["OK"])"), std::nullopt);
  EXPECT_EQ(patternOfBody("{}"), std::nullopt);
  EXPECT_EQ(patternOfBody(R"({"pattern":null})"), std::nullopt);
  EXPECT_EQ(patternOfBody(R"({"pattern":1})"), std::nullopt);
}

// The routes behind a stand-in for the token check that gives every request the claims of
// `group_`, over a store of their own.
class StoreQueryRoutes : public ::testing::Test {
 protected:
  StoreQueryRoutes() {
    Router::Group group = router_.group("/");
    group.use([this](RequestContext& context) -> std::optional<HttpResponse> {
      signIn(context, "someone", group_, {{"group", group_}});
      return std::nullopt;
    });
    group.handle(HttpVerb::get, "/v1/db/:dbname/bucket/:bucket/some", handleGet(dbs_));
    group.handle(HttpVerb::get, "/v1/db/:dbname/bucket/:bucket/all", handleGetAll(dbs_));
    group.handle(HttpVerb::get, "/solbrane/:bucket/allVPattern",
                 handleGetAllValuesContainingPattern(dbs_));
    group.handle(HttpVerb::get, "/solbrane/:bucket/allK", handleGetAllKeys(dbs_));
    group.handle(HttpVerb::get, "/solbrane/:bucket/allV", handleGetAllValues(dbs_));
    group.handle(HttpVerb::get, "/solbrane/:bucket/allKV", handleGetAllKeysValues(dbs_));
    group.handle(HttpVerb::get, "/v1/db/:dbname/bucket/:bucket/key/:key", handleGetThisKey(dbs_));
    group.handle(HttpVerb::get, "/api/allKeys", apiAllKeys(dbs_));
    group.handle(HttpVerb::get, "/api/allValues", apiAllValues(dbs_));
  }

  void SetUp() override {
    ASSERT_TRUE(createKey(dbs_, "solbrane", "data", "a",
                          R"({"name":"a","msg":"caf)"
                          "\xE9"
                          R"("})")
                    .ok());
    ASSERT_TRUE(createKey(dbs_, "solbrane", "data", "b", R"({"name":"b","msg":"<&>"})").ok());
    ASSERT_TRUE(createBucket(dbs_, "solbrane", "empty").ok());
  }

  HttpResponse get(const std::string& target, std::string body = {}) {
    HttpRequest request{HttpVerb::get, target, 11};
    request.body() = std::move(body);
    HandlerOutcome outcome = router_.dispatch(std::move(request));
    if (auto* ready = std::get_if<HttpResponse>(&outcome)) return std::move(*ready);
    return std::get<DeferredAnswer>(outcome)();
  }

  const TempDir root_;
  StoreRegistry dbs_{root_.path()};
  Router router_;
  std::string group_ = "viewer";
  const CaptureLog log_;
};

constexpr std::string_view kA = "{\"name\":\"a\",\"msg\":\"caf\xE9\"}";
constexpr std::string_view kB = R"({"name":"b","msg":"<&>"})";

TEST_F(StoreQueryRoutes, AllValuesIsTheJoinedTextInUtf8) {
  const HttpResponse answer = get("/solbrane/data/allV");
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(answer.body(), R"([{"name":"a","msg":"café"},{"name":"b","msg":"<&>"}])");
  EXPECT_EQ(get("/solbrane/nothing/allV").body(), "[]");
  EXPECT_TRUE(log_.logged("trace", "==> handleGetAllValues took "));
}

TEST_F(StoreQueryRoutes, AllKeysIsAJsonArrayOrNull) {
  const HttpResponse answer = get("/solbrane/data/allK");
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer[boost::beast::http::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(answer.body(), R"(["a","b"])");
  EXPECT_EQ(get("/solbrane/nothing/allK").body(), "null");
  EXPECT_EQ(get("/solbrane/empty/allK").body(), "null");
  EXPECT_TRUE(log_.logged("trace", "==> handleGetAllKeys took "));
}

TEST_F(StoreQueryRoutes, AllKeysValuesIsOneJsonString) {
  const HttpResponse answer = get("/solbrane/data/allKV");
  EXPECT_EQ(answer.result_int(), 200);
  // The stored 0xE9 is not UTF-8: a JSON string carries U+FFFD in its place.
  EXPECT_EQ(
      answer.body(),
      R"("[a:{\"name\":\"a\",\"msg\":\"caf\ufffd\"},b:{\"name\":\"b\",\"msg\":\"\u003c\u0026\u003e\"}]")");
  EXPECT_EQ(get("/solbrane/nothing/allKV").body(), R"("[]")");
  EXPECT_TRUE(log_.logged("trace", "==> handleGetAllKeysValues took "));
}

TEST_F(StoreQueryRoutes, AllValuesContainingPatternNeedsAPatternBody) {
  EXPECT_EQ(get("/solbrane/data/allVPattern", R"({"pattern":"<&>"})").body(),
            R"(["{\"name\":\"b\",\"msg\":\"\u003c\u0026\u003e\"}"])");
  EXPECT_EQ(get("/solbrane/data/allVPattern", R"({"pattern":"zzz"})").body(), "[]");
  EXPECT_EQ(get("/solbrane/nothing/allVPattern", R"({"pattern":""})").body(), "[]");
  EXPECT_EQ(get("/solbrane/data/allVPattern", R"({"pattern":""})").body().front(), '[');

  for (const std::string body : {"", "[]", "{}", R"({"pattern":3})", "pattern"}) {
    const HttpResponse refused = get("/solbrane/data/allVPattern", body);
    EXPECT_EQ(refused.result_int(), 400) << body;
    EXPECT_EQ(refused.body(), "Must provide a pattern") << body;
    EXPECT_EQ(refused[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(log_.logged("trace", "==> handleGetAllValuesContainingPattern took "));
}

TEST_F(StoreQueryRoutes, SomeTakesTheKeysFromTheBodyOrTheQuery) {
  const HttpResponse byQuery = get("/v1/db/solbrane/bucket/data/some?keys=b,zz,,b");
  EXPECT_EQ(byQuery.result_int(), 200);
  EXPECT_EQ(byQuery.body(), R"({"b":"{\"name\":\"b\",\"msg\":\"\u003c\u0026\u003e\"}"})");
  EXPECT_EQ(get("/v1/db/solbrane/bucket/data/some?keys=zz", R"(["b"])").body().substr(0, 5),
            R"({"b":)");
  EXPECT_EQ(get("/v1/db/solbrane/bucket/data/some?keys=zz").body(), "{}");

  const HttpResponse none = get("/v1/db/solbrane/bucket/data/some");
  EXPECT_EQ(none.result_int(), 400);
  EXPECT_EQ(none.body(), "Must provide keys");
  EXPECT_EQ(get("/v1/db/solbrane/bucket/data/some?keys=", "[]").result_int(), 400);

  const HttpResponse missing = get("/v1/db/solbrane/bucket/nothing/some?keys=a");
  EXPECT_EQ(missing.result_int(), 500);
  EXPECT_EQ(missing.body(), "Bucket does not exist");
  EXPECT_EQ(missing[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_TRUE(log_.logged("trace", "==> handleGet took "));
}

TEST_F(StoreQueryRoutes, AllAndOneKeyAreJsonStrings) {
  EXPECT_EQ(get("/v1/db/solbrane/bucket/empty/all").body(), R"("[]")");
  EXPECT_EQ(get("/v1/db/solbrane/bucket/data/all").body().substr(0, 12), R"("[{\"name\":)");
  EXPECT_EQ(get("/v1/db/solbrane/bucket/data/key/b").body(),
            R"("{\"name\":\"b\",\"msg\":\"\u003c\u0026\u003e\"}")");
  EXPECT_EQ(get("/v1/db/solbrane/bucket/data/key/zz").body(), R"("")");

  const HttpResponse missing = get("/v1/db/solbrane/bucket/nothing/key/a");
  EXPECT_EQ(missing.result_int(), 500);
  EXPECT_EQ(missing.body(), "Bucket does not exist");
  EXPECT_TRUE(log_.logged("trace", "==> handleGetAll took "));
  EXPECT_TRUE(log_.logged("trace", "==> handleGetThisKey took "));
}

TEST_F(StoreQueryRoutes, ARefusedStoreNameIsAServerErrorWithItsText) {
  for (const std::string target : {"/v1/db/a:b/bucket/data/all", "/v1/db/a%5Cb/bucket/data/key/k",
                                   "/v1/db/a%3Ab/bucket/data/some?keys=k"}) {
    const HttpResponse answer = get(target);
    EXPECT_EQ(answer.result_int(), 500) << target;
    EXPECT_FALSE(answer.body().empty()) << target;
  }
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "a:b.db"));
}

TEST_F(StoreQueryRoutes, AdministratorRoutesRefuseOtherGroups) {
  for (const std::string handler : {"apiAllKeys", "apiAllValues"}) {
    const HttpResponse refused = get(handler == "apiAllKeys" ? "/api/allKeys" : "/api/allValues");
    EXPECT_EQ(refused.result_int(), 401);
    EXPECT_EQ(refused.body(),
              R"({"code":401,"message":"You don't have the rights to perform this action"})");
    EXPECT_EQ(refused[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_TRUE(log_.logged(
        "error",
        handler + " - [someone][viewer] You don't have the rights to perform this action"));
    EXPECT_TRUE(log_.logged("trace", "==> " + handler + " took "));
  }
}

TEST_F(StoreQueryRoutes, AdministratorsGetTheStoredResults) {
  group_ = "admin";
  const HttpResponse keys = get("/api/allKeys");
  EXPECT_EQ(keys.result_int(), 200);
  EXPECT_EQ(keys.body(), R"(["a","b"])");
  EXPECT_EQ(keys[boost::beast::http::field::content_type], "text/plain; charset=utf-8");

  const HttpResponse values = get("/api/allValues");
  EXPECT_EQ(values.result_int(), 200);
  EXPECT_EQ(values.body(),
            "[" + std::string(kA.substr(0, kA.size() - 3)) + "é\"}," + std::string(kB) + "]");
}

}  // namespace
}  // namespace solbrane
