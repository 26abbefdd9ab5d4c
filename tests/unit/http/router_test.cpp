/*
 * Drives a Router in memory, without a socket: the fixture registers plain routes, a group with a
 * middleware and a not-found chain, and the router tests send requests through dispatch, or
 * through admit and then finish. An outcome holds either a ready answer or a deferred one, and a
 * helper runs the deferred kind on the test's own thread so that both can be compared alike. Echo
 * handlers put their route's name and parameters into the body, which shows the route that
 * matched. The last tests check the JSON and header text builders on their own, with no router.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/answers.h"

namespace solbrane {
namespace {

HttpRequest request(HttpVerb method, const std::string& target) {
  // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  HttpRequest r{method, target, 11};
  return r;
}

HttpResponse answerOf(HandlerOutcome outcome) {
  // The outcome is taken by value, so the ready answer can be moved out of it. With a
  // DeferredAnswer inside, the next line calls it here and now, on the calling thread.
  if (auto* ready = std::get_if<HttpResponse>(&outcome)) return std::move(*ready);
  return std::get<DeferredAnswer>(outcome)();
}

Handler echo(const std::string& name) {
  return [name](RequestContext& context) {
    std::string body = name;
    // The order in the body is this list's, not the path's, and a parameter the route lacks reads
    // as empty and is skipped. A dbname is not listed, so /v1/db/solbrane/bucket/data/key/n1
    // echoes only "key data n1".
    for (const char* param : {"bucket", "key", "any"}) {
      if (!context.param(param).empty()) body += " " + std::string(context.param(param));
    }
    return textAnswer(HttpStatus::ok, body);
  };
}

class RouterTest : public testing::Test {
 protected:
  void SetUp() override {
    router_.handle(HttpVerb::get, "/ping", echo("ping"), Runs::kInline);
    router_.handle(HttpVerb::get, "/docs/*any", echo("docs"));
    // A step of the chain that returns an answer ends it, and nullopt passes the request on to the
    // last handler. Without an Authorization header an unmatched request therefore gets 401 "no
    // token", and with one it gets 404 "none".
    router_.noRoute({[](RequestContext& c) -> std::optional<HttpResponse> {
                      if (c.request()[boost::beast::http::field::authorization].empty()) {
                        return textAnswer(HttpStatus::unauthorized, "no token");
                      }
                      return std::nullopt;
                    }},
                    [](RequestContext&) { return textAnswer(HttpStatus::not_found, "none"); });
    Router::Group group = router_.group("/");
    group.handle(HttpVerb::get, "/open", echo("open"));
    // The middleware leaves a value in the request's context under a name, and /guarded reads it
    // back by the same name and type. The body "yes" thus shows that this ran before the handler;
    // a null pointer would give "no".
    group.use([](RequestContext& c) -> std::optional<HttpResponse> {
      c.set<std::string>("seen", std::make_shared<const std::string>("yes"));
      return std::nullopt;
    });
    group.handle(HttpVerb::get, "/solbrane/:bucket/allV", echo("allV"));
    group.handle(HttpVerb::get, "/v1/db/:dbname/bucket/:bucket/key/:key", echo("key"));
    group.handle(HttpVerb::post, "/solbrane/data2solbrane", echo("post"));
    group.handle(HttpVerb::get, "/guarded", [](RequestContext& c) {
      const auto seen = c.get<std::string>("seen");
      return textAnswer(HttpStatus::ok, seen != nullptr ? *seen : "no");
    });
    // The return type has to be spelled out: the body only throws, so the lambda would otherwise
    // be deduced to return void.
    group.handle(HttpVerb::get, "/boom",
                 [](RequestContext&) -> HttpResponse { throw std::runtime_error("boom"); });
    // This route runs inline or deferred depending on the body's size and on the predicate passed
    // last. The predicate reads handOffsFull_ through this on each call, so a test can flip the
    // flag long after registration.
    group.handle(
        HttpVerb::post, "/results",
        [](RequestContext& c) {
          return textAnswer(HttpStatus::ok, std::to_string(c.takeBody().size()));
        },
        Runs::kInlineUnlessLarge, [this] { return handOffsFull_; });
  }

  // The verb is a parameter, so this also sends POST despite its name. The token is there only to
  // get past the first step of the not-found chain, which looks at whether the header is empty and
  // not at its value.
  HttpResponse get(HttpVerb method, const std::string& target, bool token = false) {
    HttpRequest r = request(method, target);
    if (token) r.set(boost::beast::http::field::authorization, "Bearer x");
    return answerOf(router_.dispatch(std::move(r)));
  }

  Router router_;
  bool handOffsFull_ = false;
};

TEST_F(RouterTest, MatchesStaticsParametersAndTheRestOfThePath) {
  const struct {
    HttpVerb method;
    const char* target;
    const char* body;
  } cases[] = {
      {HttpVerb::get, "/ping", "ping"},
      {HttpVerb::get, "/ping?x=1", "ping"},
      {HttpVerb::get, "/solbrane/data/allV", "allV data"},
      {HttpVerb::get, "/solbrane/a%20b/allV", "allV a b"},  // matched on the decoded path
      {HttpVerb::get, "/v1/db/solbrane/bucket/data/key/n1", "key data n1"},
      {HttpVerb::get, "/docs/index.html", "docs /index.html"},
      {HttpVerb::get, "/docs/swagger/ui.css", "docs /swagger/ui.css"},
      {HttpVerb::post, "/solbrane/data2solbrane", "post"},
      {HttpVerb::get, "/guarded", "yes"},  // the group's middleware ran first
      {HttpVerb::get, "/open", "open"},    // registered before the middleware was added
  };
  for (const auto& c : cases) {
    const HttpResponse answer = get(c.method, c.target);
    EXPECT_EQ(answer.result(), HttpStatus::ok) << c.target;
    EXPECT_EQ(answer.body(), c.body) << c.target;
  }
}

TEST_F(RouterTest, NoRouteChainWrongMethodsAndRedirects) {
  EXPECT_EQ(get(HttpVerb::get, "/nothing").body(), "no token");
  EXPECT_EQ(get(HttpVerb::get, "/nothing", true).body(), "none");
  EXPECT_EQ(get(HttpVerb::post, "/ping", true).body(), "none");  // wrong method: no route
  // The empty segment between the two slashes does not satisfy :bucket, so the request falls
  // through to the not-found chain.
  EXPECT_EQ(get(HttpVerb::get, "/solbrane//allV", true).body(), "none");

  // A path that matches only once its trailing slash is dropped is redirected. GET gets 301, while
  // POST gets 307, which obliges the client to repeat the same method and body instead of turning
  // the request into a GET.
  const HttpResponse permanent = get(HttpVerb::get, "/ping/");
  EXPECT_EQ(permanent.result(), HttpStatus::moved_permanently);
  EXPECT_EQ(permanent[boost::beast::http::field::location], "/ping");
  const HttpResponse temporary = get(HttpVerb::post, "/solbrane/data2solbrane/");
  EXPECT_EQ(temporary.result(), HttpStatus::temporary_redirect);
  EXPECT_EQ(temporary[boost::beast::http::field::location], "/solbrane/data2solbrane");
}

TEST_F(RouterTest, RedirectsKeepTheEncodedPathAndTheQuery) {
  // Matching uses the decoded path, but Location is cut from the target as it was sent: %20 stays
  // %20, and a %0d in the query is carried over still encoded. "/ping%2F" decodes to "/ping/" and
  // so redirects to "/ping". The requests carry no token, which is why the rows without a redirect
  // expect 401.
  const struct {
    HttpVerb method;
    const char* target;
    HttpStatus status;
    const char* location;  // nothing: no redirect
  } cases[] = {
      {HttpVerb::get, "/ping/?token=T", HttpStatus::moved_permanently, "/ping?token=T"},
      {HttpVerb::get, "/ping%2F", HttpStatus::moved_permanently, "/ping"},
      {HttpVerb::get, "/solbrane/a%20b/allV/", HttpStatus::moved_permanently,
       "/solbrane/a%20b/allV"},
      {HttpVerb::post, "/solbrane/data2solbrane/?a=%0d", HttpStatus::temporary_redirect,
       "/solbrane/data2solbrane?a=%0d"},
      // A decoded control character is no path to send anyone to: the not-found chain answers.
      {HttpVerb::get, "/solbrane/x%0d%0aSet-Cookie:%20jwt=attacker;%20HttpOnly/allV/",
       HttpStatus::unauthorized, nullptr},
      {HttpVerb::get, "/solbrane/x%7f/allV/", HttpStatus::unauthorized, nullptr},
  };
  for (const auto& c : cases) {
    const HttpResponse answer = get(c.method, c.target);
    EXPECT_EQ(answer.result(), c.status) << c.target;
    // Looking the field up tells an absent header from an empty one; reading it with the index
    // operator gives an empty string for both.
    const auto location = answer.find(boost::beast::http::field::location);
    if (c.location == nullptr) {
      EXPECT_EQ(location, answer.end()) << c.target;
    } else {
      ASSERT_NE(location, answer.end()) << c.target;
      EXPECT_EQ(location->value(), c.location) << c.target;
    }
  }
}

TEST_F(RouterTest, MiddlewaresRunOnTheHeaderAndTheHandlerOnTheBody) {
  // Refused on the header alone: nothing is left to read a body into.
  Router::Admission refused = router_.admit(request(HttpVerb::post, "/unknown"));
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(refused));
  EXPECT_EQ(std::get<HttpResponse>(refused).result(), HttpStatus::unauthorized);

  // Admission succeeds before any body exists. The Admitted value carries the request and its
  // context on to finish, so what the middleware stored is still there for the handler.
  Router::Admission admitted = router_.admit(request(HttpVerb::get, "/guarded"));
  ASSERT_TRUE(std::holds_alternative<Router::Admitted>(admitted));
  EXPECT_EQ(answerOf(router_.finish(std::get<Router::Admitted>(std::move(admitted)))).body(),
            "yes");

  // Decoding a large body, or waiting for room in full hand-offs, must not hold the I/O thread;
  // a small body with room is answered at once.
  for (const bool full : {false, true}) {
    handOffsFull_ = full;
    // The limit itself still counts as small. With room, sizes 0 and kLargeBodyBytes are answered
    // at once and only kLargeBodyBytes + 1 is deferred; with the hand-offs full, all three are
    // deferred.
    for (const uint64_t size : {uint64_t{0}, kLargeBodyBytes, kLargeBodyBytes + 1}) {
      Router::Admission result = router_.admit(request(HttpVerb::post, "/results"));
      ASSERT_TRUE(std::holds_alternative<Router::Admitted>(result));
      auto& pending = std::get<Router::Admitted>(result);
      // The body is filled in after admission, in the place where a connection would read it, so
      // finish decides by the size found here.
      pending.context().body().assign(size, 'x');
      HandlerOutcome outcome = router_.finish(std::move(pending));
      EXPECT_EQ(std::holds_alternative<DeferredAnswer>(outcome), full || size > kLargeBodyBytes)
          << size << (full ? " full" : "");
      EXPECT_EQ(answerOf(std::move(outcome)).body(), std::to_string(size));
    }
  }
}

TEST_F(RouterTest, AFailingHandlerAnswers500WithAnEmptyBody) {
  // Capturing has to begin before the request, because the failure is reported while it is
  // handled. The exception's text must reach stderr and stay out of the answer.
  testing::internal::CaptureStderr();
  const HttpResponse answer = get(HttpVerb::get, "/boom");
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.result(), HttpStatus::internal_server_error);
  EXPECT_TRUE(answer.body().empty());
  EXPECT_NE(report.find("boom"), std::string::npos);
}

TEST_F(RouterTest, OnlyInlineRoutesAnswerOnTheCallingThread) {
  EXPECT_TRUE(
      std::holds_alternative<HttpResponse>(router_.dispatch(request(HttpVerb::get, "/ping"))));
  EXPECT_TRUE(
      std::holds_alternative<DeferredAnswer>(router_.dispatch(request(HttpVerb::get, "/open"))));
  // "%zz" is not a valid percent escape, so the path cannot be decoded and the answer is 400
  // rather than a missing route.
  EXPECT_EQ(get(HttpVerb::get, "/bad%zz").result(), HttpStatus::bad_request);
}

TEST(Answers, JsonKeysSortedAndMarkupEscaped) {
  const boost::json::value value = {
      {"token", "a<b>&c"}, {"code", 200}, {"expire", "x"}, {"list", boost::json::array{1, "é"}}};
  EXPECT_EQ(answerJson(value),
            R"({"code":200,"expire":"x","list":[1,"é"],"token":"a\u003cb\u003e\u0026c"})");
  // The NUL is appended as a string of length one because a literal converted from a plain pointer
  // would end at it. The invalid byte 0xff turns into U+FFFD, and the line separator U+2028 is
  // escaped.
  EXPECT_EQ(
      answerJson(boost::json::string("tab\t bad\xff sep\xe2\x80\xa8 nul" + std::string(1, '\0'))),
      R"("tab\t bad\ufffd sep\u2028 nul\u0000")");
  EXPECT_EQ(codeMessageText(HttpStatus::unauthorized, 401, "Permission \"denied\"").body(),
            R"({"code":401,"message":"Permission \"denied\""})");
}

// The name stays one quoted parameter whatever it holds; a name with non-ASCII bytes adds its
// UTF-8 form, percent-encoded, beside an ASCII fallback.
TEST(Answers, AttachmentDispositionQuotesTheName) {
  // The ASCII fallback puts one underscore for each character, not each byte: the two bytes of é
  // and the three of € both become "_". A byte that is not valid UTF-8 also gives "_", and appears
  // as U+FFFD, written %EF%BF%BD, in the encoded form. Quotes and backslashes inside the quoted
  // form get a backslash in front.
  const struct {
    std::string_view name;
    std::string_view value;
  } cases[] = {
      {"logs.zip", R"(attachment; filename="logs.zip")"},
      {"a; filename=evil.exe", R"(attachment; filename="a; filename=evil.exe")"},
      {R"(say "hi"\.zip)", R"(attachment; filename="say \"hi\"\\.zip")"},
      {"journal-\xc3\xa9t\xc3\xa9 \xe2\x82\xac.zip",
       R"(attachment; filename="journal-_t_ _.zip"; filename*=UTF-8''journal-%C3%A9t%C3%A9%20%E2%82%AC.zip)"},
      {"\"\xff;x", R"(attachment; filename="\"_;x"; filename*=UTF-8''%22%EF%BF%BD%3Bx)"},
  };
  for (const auto& c : cases) EXPECT_EQ(attachmentDisposition(c.name), c.value) << c.name;
}

}  // namespace
}  // namespace solbrane
