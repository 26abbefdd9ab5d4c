/*
 * Checks how store reads take their input and what they answer. The first tests call keysOfRequest
 * and patternOfBody directly, for the choice between body and query and for the limit on keys. The
 * others go through a router whose group-wide step signs requests in with group_, over a store
 * filled in SetUp. They pin each route's answer for full, empty and missing buckets, who may read
 * the protected buckets, and the refusal of whole-bucket reads when the shared AnswerBudget is
 * used up.
 */
#include "api/store_query_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

// An unexpected error is recorded with its text, and the empty fallback lets the test go on to its
// comparison.
Keys keysOf(std::string_view body, const std::optional<std::string>& query) {
  Result<Keys> keys = keysOfRequest(body, query);
  EXPECT_TRUE(keys.ok()) << keys.error().text;
  return keys.valueOr({});
}

TEST(KeysOfRequest, TheBodyArrayWinsOverTheQuery) {
  EXPECT_EQ(keysOf(R"(["x","y"])", "a,b"), (Keys{"x", "y"}));
  EXPECT_EQ(keysOf(R"( [ "x\u0041" , "" ] )", "a,b"), (Keys{"xA", ""}));
  EXPECT_EQ(keysOf("[]", "a,b"), Keys{});  // an array of no keys gives no keys
}

TEST(KeysOfRequest, AnyOtherBodyFallsBackToTheQuerySplitAtCommas) {
  EXPECT_EQ(keysOf("", "a,b"), (Keys{"a", "b"}));
  // One item that is not a string turns down the whole array: "x" is not kept, and the query is
  // used instead.
  EXPECT_EQ(keysOf(R"(["x",1])", "a"), Keys{"a"});
  EXPECT_EQ(keysOf(R"(["x",["y"]])", "a"), Keys{"a"});
  // A second value after the array makes the body as a whole unusable.
  EXPECT_EQ(keysOf(R"(["x"] ["y"])", "a"), Keys{"a"});
  EXPECT_EQ(keysOf(R"("x")", "a"), Keys{"a"});
  EXPECT_EQ(keysOf(R"({"keys":["x"]})", "a"), Keys{"a"});
  // Parts are neither trimmed nor dropped: the two commas at the end give two empty keys.
  EXPECT_EQ(keysOf("not json", " a , b,,"), (Keys{" a ", " b", "", ""}));
}

TEST(KeysOfRequest, NoBodyAndAnEmptyOrAbsentQueryGiveNoKeys) {
  // An empty query is no key at all, not one empty key, although empty parts between commas do
  // count.
  EXPECT_EQ(keysOf("", ""), Keys{});
  EXPECT_EQ(keysOf("", std::nullopt), Keys{});
}

// `count` keys k0, k1, ... as a JSON array and as a query value.
std::string arrayOfKeys(size_t count) {
  std::string body = "[";
  for (size_t i = 0; i < count; ++i) body += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + '"';
  return body + "]";
}
std::string queryOfKeys(size_t count) {
  std::string query;
  for (size_t i = 0; i < count; ++i) query += (i > 0 ? ",k" : "k") + std::to_string(i);
  return query;
}

TEST(KeysOfRequest, AtMostTheLimitOfKeysInTheBodyOrTheQuery) {
  EXPECT_EQ(keysOf(arrayOfKeys(kMaxKeysPerRequest), "a").size(), kMaxKeysPerRequest);
  EXPECT_EQ(keysOf("", queryOfKeys(kMaxKeysPerRequest)).size(), kMaxKeysPerRequest);
  // In the last case there are only commas: kMaxKeysPerRequest of them separate one more than that
  // many empty keys, which is one too many.
  for (const auto& [body, query] :
       {std::pair{arrayOfKeys(kMaxKeysPerRequest + 1), std::string("a")},
        std::pair{std::string(), queryOfKeys(kMaxKeysPerRequest + 1)},
        std::pair{std::string(), std::string(kMaxKeysPerRequest, ',')}}) {
    const Result<Keys> keys = keysOfRequest(body, query);
    ASSERT_FALSE(keys.ok());
    EXPECT_EQ(keys.error().text, kTooManyKeys);
  }
  // Past the limit, a body that turns out not to be an array of strings still gives the query.
  EXPECT_EQ(keysOf(arrayOfKeys(kMaxKeysPerRequest + 1) + "x", "a"), Keys{"a"});
  std::string mixed = arrayOfKeys(kMaxKeysPerRequest + 1);
  // Puts a number just before the closing bracket, so the flaw comes after the limit has been
  // passed. The fallback to the query shows that the body is read to its end before it is refused
  // for its size.
  mixed.insert(mixed.size() - 1, ",1");
  EXPECT_EQ(keysOf(mixed, "a"), Keys{"a"});
}

TEST(PatternOfBody, OnlyAnObjectWithAStringPatternGivesOne) {
  EXPECT_EQ(patternOfBody(R"({"pattern":"OK"})"), "OK");
  // The member name matches whatever its case, and other members are ignored.
  EXPECT_EQ(patternOfBody(R"({"Pattern":"OK","other":1})"), "OK");
  // An empty pattern is still a pattern, distinct from the nullopt of a body that has none.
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
    // group_ is read at each request, so a test can switch between viewer and administrator
    // without building the routes again.
    group.use([this](RequestContext& context) -> std::optional<HttpResponse> {
      signIn(context, "someone", group_, {{"group", group_}});
      return std::nullopt;
    });
    group.handle(HttpVerb::get, "/v1/db/:dbname/bucket/:bucket/some", handleGet(queries_));
    group.handle(HttpVerb::get, "/v1/db/:dbname/bucket/:bucket/all", handleGetAll(queries_));
    // These paths name only a bucket; the tests expect them to read the store "solbrane".
    group.handle(HttpVerb::get, "/solbrane/:bucket/allVPattern",
                 handleGetAllValuesContainingPattern(queries_));
    group.handle(HttpVerb::get, "/solbrane/:bucket/allK", handleGetAllKeys(queries_));
    group.handle(HttpVerb::get, "/solbrane/:bucket/allV", handleGetAllValues(queries_));
    group.handle(HttpVerb::get, "/solbrane/:bucket/allKV", handleGetAllKeysValues(queries_));
    group.handle(HttpVerb::get, "/v1/db/:dbname/bucket/:bucket/key/:key",
                 handleGetThisKey(queries_));
    // Neither store nor bucket is named here: the answers expected below are those of the bucket
    // "data" in "solbrane".
    group.handle(HttpVerb::get, "/api/allKeys", apiAllKeys(queries_));
    group.handle(HttpVerb::get, "/api/allValues", apiAllValues(queries_));
  }

  void SetUp() override {
    // The byte 0xE9 stands in an ordinary literal of its own, because a raw string would keep the
    // backslash as text. It is é in Latin-1 but not valid UTF-8 by itself, which lets the tests
    // tell apart the answers that convert it to é from those that put U+FFFD in its place.
    ASSERT_TRUE(createKey(dbs_, "solbrane", "data", "a",
                          R"({"name":"a","msg":"caf)"
                          "\xE9"
                          R"("})")
                    .ok());
    ASSERT_TRUE(createKey(dbs_, "solbrane", "data", "b", R"({"name":"b","msg":"<&>"})").ok());
    ASSERT_TRUE(createBucket(dbs_, "solbrane", "empty").ok());
  }

  // The body goes with a GET request, since several of these routes take their keys or pattern
  // from it. Deferred answers are run here, on the test's thread.
  HttpResponse get(const std::string& target, std::string body = {}) {
    HttpRequest request{HttpVerb::get, target, 11};
    request.body() = std::move(body);
    HandlerOutcome outcome = router_.dispatch(std::move(request));
    if (auto* ready = std::get_if<HttpResponse>(&outcome)) return std::move(*ready);
    return std::get<DeferredAnswer>(outcome)();
  }

  const TempDir root_;
  StoreRegistry dbs_{root_.path()};
  // Small enough for a test to fill: a share of it held by the test makes whole-bucket reads
  // wait (10 ms at most, one at a time) and then be refused.
  std::shared_ptr<AnswerBudget> budget_ =
      std::make_shared<AnswerBudget>(1024, 1, std::chrono::milliseconds(10));
  // Shares budget_ with the fixture, so that a test can take a share itself and leave the handlers
  // short.
  StoreQueries queries_{dbs_, budget_};
  Router router_;
  std::string group_ = "viewer";
  const CaptureLog log_;
};

// The two stored values byte for byte, with é still as the single byte 0xE9.
constexpr std::string_view kA = "{\"name\":\"a\",\"msg\":\"caf\xE9\"}";
constexpr std::string_view kB = R"({"name":"b","msg":"<&>"})";

TEST_F(StoreQueryRoutes, AllValuesIsTheJoinedTextInUtf8) {
  const HttpResponse answer = get("/solbrane/data/allV");
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  // The stored values are joined as they are between brackets, with no quoting around each, so <&>
  // stays unescaped.
  EXPECT_EQ(answer.body(), R"([{"name":"a","msg":"café"},{"name":"b","msg":"<&>"}])");
  EXPECT_EQ(get("/solbrane/nothing/allV").body(), "[]");
  EXPECT_TRUE(log_.logged("trace", "==> handleGetAllValues took "));
}

TEST_F(StoreQueryRoutes, AllKeysIsAJsonArrayOrNull) {
  const HttpResponse answer = get("/solbrane/data/allK");
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer[boost::beast::http::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(answer.body(), R"(["a","b"])");
  // A missing bucket and one without keys look the same here, and both give null where the value
  // routes give [].
  EXPECT_EQ(get("/solbrane/nothing/allK").body(), "null");
  EXPECT_EQ(get("/solbrane/empty/allK").body(), "null");
  EXPECT_TRUE(log_.logged("trace", "==> handleGetAllKeys took "));
}

// The list of key:value pairs is itself sent as one JSON string, hence the outer quotes and the
// escaped inner ones. Without any pair it is "[]", quotes included.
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
  // The pattern is matched against the stored text, in which <&> is unescaped; the escapes appear
  // only in the answer.
  EXPECT_EQ(get("/solbrane/data/allVPattern", R"({"pattern":"<&>"})").body(),
            R"(["{\"name\":\"b\",\"msg\":\"\u003c\u0026\u003e\"}"])");
  // No match gives an empty array, not null as allK does.
  EXPECT_EQ(get("/solbrane/data/allVPattern", R"({"pattern":"zzz"})").body(), "[]");
  EXPECT_EQ(get("/solbrane/nothing/allVPattern", R"({"pattern":""})").body(), "[]");
  EXPECT_EQ(get("/solbrane/data/allVPattern", R"({"pattern":""})").body().front(), '[');

  // None of these holds a pattern that is a string, and the answer is 400 even though the bucket
  // exists.
  for (const std::string body : {"", "[]", "{}", R"({"pattern":3})", "pattern"}) {
    const HttpResponse refused = get("/solbrane/data/allVPattern", body);
    EXPECT_EQ(refused.result_int(), 400) << body;
    EXPECT_EQ(refused.body(), "Must provide a pattern") << body;
    EXPECT_EQ(refused[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(log_.logged("trace", "==> handleGetAllValuesContainingPattern took "));
}

TEST_F(StoreQueryRoutes, SomeTakesTheKeysFromTheBodyOrTheQuery) {
  // "b" is named twice but answered once, while the unknown "zz" and the empty key are left out
  // without an error.
  const HttpResponse byQuery = get("/v1/db/solbrane/bucket/data/some?keys=b,zz,,b");
  EXPECT_EQ(byQuery.result_int(), 200);
  EXPECT_EQ(byQuery.body(), R"({"b":"{\"name\":\"b\",\"msg\":\"\u003c\u0026\u003e\"}"})");
  // The body asks for "b" and the query for "zz"; the answer holds "b", so the body decides here
  // too. The first five characters, {"b":, are enough to tell.
  EXPECT_EQ(get("/v1/db/solbrane/bucket/data/some?keys=zz", R"(["b"])").body().substr(0, 5),
            R"({"b":)");
  EXPECT_EQ(get("/v1/db/solbrane/bucket/data/some?keys=zz").body(), "{}");

  const HttpResponse none = get("/v1/db/solbrane/bucket/data/some");
  EXPECT_EQ(none.result_int(), 400);
  EXPECT_EQ(none.body(), "Must provide keys");
  // An empty array and an empty query each count as no keys.
  EXPECT_EQ(get("/v1/db/solbrane/bucket/data/some?keys=", "[]").result_int(), 400);

  // A missing bucket is an error on the routes that name keys, whereas the whole-bucket routes
  // answer it as empty.
  const HttpResponse missing = get("/v1/db/solbrane/bucket/nothing/some?keys=a");
  EXPECT_EQ(missing.result_int(), 500);
  EXPECT_EQ(missing.body(), "Bucket does not exist");
  EXPECT_EQ(missing[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_TRUE(log_.logged("trace", "==> handleGet took "));
}

TEST_F(StoreQueryRoutes, AllAndOneKeyAreJsonStrings) {
  EXPECT_EQ(get("/v1/db/solbrane/bucket/empty/all").body(), R"("[]")");
  // Twelve characters reach just past the first member name: enough to show that the array is
  // wrapped in a JSON string.
  EXPECT_EQ(get("/v1/db/solbrane/bucket/data/all").body().substr(0, 12), R"("[{\"name\":)");
  EXPECT_EQ(get("/v1/db/solbrane/bucket/data/key/b").body(),
            R"("{\"name\":\"b\",\"msg\":\"\u003c\u0026\u003e\"}")");
  // A missing key in an existing bucket gives an empty string; only a missing bucket, as below, is
  // a 500.
  EXPECT_EQ(get("/v1/db/solbrane/bucket/data/key/zz").body(), R"("")");

  const HttpResponse missing = get("/v1/db/solbrane/bucket/nothing/key/a");
  EXPECT_EQ(missing.result_int(), 500);
  EXPECT_EQ(missing.body(), "Bucket does not exist");
  EXPECT_TRUE(log_.logged("trace", "==> handleGetAll took "));
  EXPECT_TRUE(log_.logged("trace", "==> handleGetThisKey took "));
}

TEST_F(StoreQueryRoutes, AnInvalidStoreNameIsABadRequestAndOpensNothing) {
  // Several names are percent-encoded: %5C is a backslash, %3A a colon, %00 a zero byte and %20 a
  // space. They must be refused in their decoded form, or they would pass as harmless text.
  for (const std::string target :
       {"/v1/db/a:b/bucket/data/all", "/v1/db/a%5Cb/bucket/data/key/k",
        "/v1/db/a%3Ab/bucket/data/some?keys=k", "/v1/db/metrics%00/bucket/data/all",
        "/v1/db/solbrane.db-wal%00/bucket/data/all", "/v1/db/..%5Csolbrane/bucket/data/all",
        "/v1/db/.hidden/bucket/data/all", "/v1/db/a%20b/bucket/data/all"}) {
    const HttpResponse answer = get(target);
    EXPECT_EQ(answer.result_int(), 400) << target;
    EXPECT_EQ(answer.body(), kInvalidStoreName) << target;
  }
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(root_.path())) {
    files.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(files.begin(), files.end());
  // Only the store made in SetUp is there, with the -shm and -wal files that SQLite keeps beside a
  // database in write-ahead mode. A name that had been opened would have left a file of its own.
  EXPECT_EQ(files, (std::vector<std::string>{"solbrane.db", "solbrane.db-shm", "solbrane.db-wal"}));
  EXPECT_EQ(dbs_.openCount(), 1U);
}

TEST_F(StoreQueryRoutes, AStoreThatDoesNotExistAnswersAsAMissingBucketAndIsNotCreated) {
  EXPECT_EQ(get("/v1/db/nothing/bucket/data/all").body(), R"("[]")");
  for (const std::string target :
       {"/v1/db/nothing/bucket/data/some?keys=a", "/v1/db/nothing/bucket/data/key/a"}) {
    const HttpResponse answer = get(target);
    EXPECT_EQ(answer.result_int(), 500) << target;
    EXPECT_EQ(answer.body(), "Bucket does not exist") << target;
  }
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "nothing.db"));
  // The one open store is "solbrane", from SetUp, so asking for "nothing" did not register a store
  // either.
  EXPECT_EQ(dbs_.openCount(), 1U);
}

// The generic routes on each protected bucket; the answer an administrator gets.
const std::vector<std::pair<std::string, std::string>> kProtectedReads = {
    {"/solbrane/user/allV", "[{\"name\":\"admin\"}]"},
    {"/solbrane/user/allK", R"(["admin"])"},
    {"/solbrane/jwt/allKV", R"("[]")"},
    {"/solbrane/setting/allVPattern", R"(["secret"])"},
    {"/v1/db/solbrane/bucket/user/key/admin", R"("{\"name\":\"admin\"}")"},
    {"/v1/db/solbrane/bucket/setting/some?keys=key", R"({"key":"secret"})"},
    {"/v1/db/solbrane/bucket/jwt/all", R"("[]")"},
    // Any store: a copy of the relay's store holds the same secrets.
    {"/v1/db/copy/bucket/user/all", R"("[]")"},
};

// Each target is read first as a viewer and then as an administrator, so the 401 is known to come
// from the group and not from the path. The store "copy" is never created: the refusal rests on
// the bucket's name alone, and an administrator finds it empty.
TEST_F(StoreQueryRoutes, OnlyAdministratorsReadTheProtectedBuckets) {
  ASSERT_TRUE(createKey(dbs_, "solbrane", "user", "admin", R"({"name":"admin"})").ok());
  ASSERT_TRUE(createKey(dbs_, "solbrane", "setting", "key", "secret").ok());
  ASSERT_TRUE(createBucket(dbs_, "solbrane", "jwt").ok());
  for (const auto& [target, answered] : kProtectedReads) {
    group_ = "viewer";
    // Only the pattern route needs a body; without one it could answer 400 to the administrator.
    const std::string body = target.find("Pattern") != std::string::npos ? R"({"pattern":""})" : "";
    const HttpResponse refused = get(target, body);
    EXPECT_EQ(refused.result_int(), 401) << target;
    EXPECT_EQ(refused.body(),
              R"({"code":401,"message":"You don't have the rights to perform this action"})");
    EXPECT_EQ(refused[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
    group_ = "admin";
    const HttpResponse allowed = get(target, body);
    EXPECT_EQ(allowed.result_int(), 200) << target;
    EXPECT_EQ(allowed.body(), answered) << target;
  }
  // All seven handlers appear among the targets above, and each must log the refusal under its own
  // name.
  for (const std::string handler :
       {"handleGetAllValues", "handleGetAllKeys", "handleGetAllKeysValues",
        "handleGetAllValuesContainingPattern", "handleGetThisKey", "handleGet", "handleGetAll"}) {
    EXPECT_TRUE(log_.logged(
        "error", handler + " - [someone][viewer] You don't have the rights to perform this action"))
        << handler;
  }
  // Bucket names are bytes: other spellings are other buckets, which hold nothing.
  group_ = "viewer";
  EXPECT_EQ(get("/solbrane/User/allV").body(), "[]");
  EXPECT_EQ(get("/solbrane/user%20/allV").body(), "[]");
  EXPECT_EQ(get("/solbrane/%75ser/allV").result_int(), 401);  // decoded before matching
}

TEST_F(StoreQueryRoutes, AWholeBucketReadWithoutBudgetIsAnsweredBusy) {
  // The test holds the whole budget: each read waits its turn, then is refused.
  const AnswerBudget::Share held = budget_->take(1024);
  // With all 1024 lent, no share is small enough to be granted, so even the two short values in
  // "data" cannot be read. The requests run one after another, so each finds the single waiting
  // place free and is refused when its wait runs out.
  ASSERT_TRUE(held);
  for (const std::string target : {"/solbrane/data/allV", "/solbrane/data/allK",
                                   "/solbrane/data/allKV", "/v1/db/solbrane/bucket/data/all"}) {
    const HttpResponse busy = get(target);
    EXPECT_EQ(busy.result_int(), 503) << target;
    EXPECT_EQ(busy.body(), kAnswerBusyMessage);
    EXPECT_EQ(busy[boost::beast::http::field::retry_after], "5");
    EXPECT_EQ(busy[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  }
  // Checked apart from the loop because this route needs a pattern in its body.
  EXPECT_EQ(get("/solbrane/data/allVPattern", R"({"pattern":""})").result_int(), 503);
  EXPECT_TRUE(log_.logged(
      "warning", "handleGetAllValues - [someone][viewer] " + std::string(kAnswerBusyMessage)));
  // Reads that are not of a whole bucket, and empty buckets, need no share.
  EXPECT_EQ(get("/v1/db/solbrane/bucket/data/key/b").result_int(), 200);
  // Naming keys keeps this read outside the budget, although it takes the same bucket as the
  // refused ones.
  EXPECT_EQ(get("/v1/db/solbrane/bucket/data/some?keys=a").result_int(), 200);
  EXPECT_EQ(get("/solbrane/empty/allV").result_int(), 200);
  EXPECT_EQ(get("/solbrane/nothing/allV").result_int(), 200);
}

TEST_F(StoreQueryRoutes, AdministratorRoutesRefuseOtherGroups) {
  for (const std::string handler : {"apiAllKeys", "apiAllValues"}) {
    // group_ keeps its initial "viewer" here, so both routes must refuse.
    const HttpResponse refused = get(handler == "apiAllKeys" ? "/api/allKeys" : "/api/allValues");
    EXPECT_EQ(refused.result_int(), 401);
    EXPECT_EQ(refused.body(),
              R"({"code":401,"message":"You don't have the rights to perform this action"})");
    EXPECT_EQ(refused[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_TRUE(log_.logged(
        "error",
        handler + " - [someone][viewer] You don't have the rights to perform this action"));
    // The time taken is logged for a refused request as well.
    EXPECT_TRUE(log_.logged("trace", "==> " + handler + " took "));
  }
}

TEST_F(StoreQueryRoutes, AdministratorsGetTheStoredResults) {
  group_ = "admin";
  const HttpResponse keys = get("/api/allKeys");
  EXPECT_EQ(keys.result_int(), 200);
  EXPECT_EQ(keys.body(), R"(["a","b"])");
  // The keys are a JSON array, but this route sends them as plain text, unlike allK, which answers
  // application/json.
  EXPECT_EQ(keys[boost::beast::http::field::content_type], "text/plain; charset=utf-8");

  const HttpResponse values = get("/api/allValues");
  EXPECT_EQ(values.result_int(), 200);
  // Cutting three bytes from kA removes 0xE9, the quote and the brace. The é put back with them is
  // the two-byte UTF-8 form that the answer must carry.
  EXPECT_EQ(values.body(),
            "[" + std::string(kA.substr(0, kA.size() - 3)) + "é\"}," + std::string(kB) + "]");
}

}  // namespace
}  // namespace solbrane
