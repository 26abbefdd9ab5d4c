/*
 * Logs users in with a name and a password and renews the tokens they hold. A log-in passes the
 * throttle first, then its fields are read from the body or the query, the account's record is
 * fetched from the user bucket and the password is compared; only then is the account made known
 * to the directory and a token issued. A refresh leaves the checks to the token service. Both
 * answer through tokenAnswer, which hands out the token in the JSON body and as a cookie.
 */
#include "auth/auth_routes.h"

#include <boost/beast/http/field.hpp>
#include <boost/json/value.hpp>

#include "auth/passwords.h"
#include "auth/user_records.h"
#include "core/json_fields.h"
#include "core/time_text.h"
#include "http/answers.h"
#include "http/cookies.h"
#include "http/multipart.h"
#include "logging/logger.h"
#include "logging/time_track.h"
#include "store/key_ops.h"
#include "store/layout.h"

namespace solbrane {
namespace json = boost::json;
namespace http = boost::beast::http;
namespace {

constexpr std::string_view kMissingFields = "missing Username or Password";
constexpr std::string_view kIncorrect = "incorrect Username or Password";
constexpr JsonFieldTable<LoginFields, 2> kLoginFields({{
    {"username", &LoginFields::username},
    {"password", &LoginFields::password},
}});

// The content type without its parameters: "application/json; charset=utf-8" gives
// "application/json". Without a semicolon, find returns npos and substr keeps the whole text. The
// result is a view into the request's header and must not outlive the request.
std::string_view mediaType(const HttpRequest& request) {
  std::string_view type = request[http::field::content_type];
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return type;
}

HttpResponse loginFailure(const TokenIssuer& issuer, std::string_view message) {
  return authFailureAnswer(issuer, AuthFailure{HttpStatus::unauthorized, std::string(message)});
}

// The token goes out twice, in the body the caller has built and in the cookie "jwt" for the path
// "/". maxAge is in seconds and concerns the cookie only.
HttpResponse tokenAnswer(const json::object& body, const std::string& token, long maxAge,
                         bool secure) {
  HttpResponse answer = jsonAnswer(HttpStatus::ok, body);
  answer.set(http::field::set_cookie, setCookieText("jwt", token, "/", maxAge, true, secure));
  return answer;
}

std::string expiryText(int64_t expires) {
  return rfc3339Local(SystemTime(std::chrono::seconds(expires)));
}

// A user name as a log line shows it: an anonymous client chooses it, so it is cut short.
std::string_view loggedName(std::string_view name) {
  constexpr size_t kShown = 128;
  if (name.size() <= kShown) return name;
  // Steps back over UTF-8 continuation bytes (binary 10xxxxxx) so that no character is split. With
  // a two-byte character at bytes 127 and 128, name[128] is a continuation byte, the cut moves to
  // 127 and the character is left out whole. Reading name[cut] is in range because the name is
  // longer than kShown here.
  size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

HttpResponse tooManyFailures(int64_t waitSeconds) {
  HttpResponse answer = codeMessageJson(HttpStatus::too_many_requests,
                                        "too many failed log-ins from this address, retry later");
  answer.set(http::field::retry_after, std::to_string(waitSeconds));
  return answer;
}

// Whether `password` opens `user`. Every outcome costs one comparison with a hash of the
// current cost, so that the time of a refusal does not tell whether the account exists or is
// disabled.
bool passwordOpens(const Result<StoredUser>& user, std::string_view password) {
  if (!user.ok()) {
    (void)comparePasswords(unknownAccountHash(), password);
    return false;
  }
  // Compared before the enabled flag is looked at: joining both into one condition with the flag
  // first would skip the comparison for a disabled account and make its refusal faster.
  const bool matches = comparePasswords(user.value().password, password);
  // Only the exact text "false" disables an account; any other value, an empty one included,
  // leaves it enabled.
  return matches && user.value().enabled != "false";
}

}  // namespace

// Takes the two log-in fields from a JSON body, or else from form fields and the query. A missing
// field is not an error here: it stays empty and loginHandler refuses it. Errors are kept for
// bodies that cannot be read.
Result<LoginFields> readLoginBody(const RequestContext& context) {
  const HttpRequest& request = context.request();
  LoginFields fields;
  if (mediaType(request) == "application/json") {
    // In an arena: the body comes before any token, and a deep one is freed in one release.
    const Status read = readJson(request.body(), [&fields](const json::value& root) -> Status {
      // A JSON null counts as a body without fields, so both stay empty.
      if (root.is_null()) return success();
      if (!root.is_object()) return Error{"the login body is not an object"};
      return kLoginFields.decodeObject(root.get_object(), fields, FieldFault::kFailsRecord);
    });
    if (!read.ok()) return read.error();
    return fields;
  }
  // Form fields, url-encoded or multipart: the body first, then the query.
  std::vector<FormField> multipart;
  const bool encodedBody = mediaType(request) == "application/x-www-form-urlencoded";
  if (mediaType(request) == "multipart/form-data") {
    // Gets the full header and not the result of mediaType, since the boundary that separates the
    // parts is one of its parameters.
    Result<std::vector<FormField>> parsed =
        multipartFields(request[http::field::content_type], request.body());
    if (!parsed.ok()) return parsed.error();
    multipart = std::move(parsed.value());
  }
  // Each field is looked up on its own, so the username may come from the body and the password
  // from the query.
  for (auto [field, name] :
       {std::pair{&fields.username, "username"}, std::pair{&fields.password, "password"}}) {
    std::optional<std::string> value;
    if (encodedBody) value = formValue(request.body(), name);
    for (const FormField& part : multipart) {
      if (part.name == name) {
        // The first part with the name wins. Even an empty part sets the value, and the query is
        // then not asked.
        value = part.value;
        break;
      }
    }
    if (!value) value = formValue(context.rawQuery(), name);
    if (value) *field = std::move(*value);
  }
  return fields;
}

// The handler keeps a reference to issuer and a view of timingName, so both must outlive it;
// services is copied. An empty timingName turns the timing line off.
Handler loginHandler(LoginServices services, const TokenIssuer& issuer,
                     std::string_view timingName) {
  return [services, &issuer, timingName](RequestContext& context) -> HttpResponse {
    std::optional<TimeTrack> timing;
    if (!timingName.empty()) timing.emplace(timingName);

    const std::string& client = context.clientAddress();
    // Asked before the body is parsed and a password compared, so a client that has to wait costs
    // neither.
    if (const std::optional<int64_t> wait = services.throttle.waitBefore(client)) {
      return tooManyFailures(*wait);
    }
    const Result<LoginFields> fields = readLoginBody(context);
    // An unreadable body and a missing field get the same answer, and neither counts as a failure
    // for the throttle, which is told only of refused passwords.
    if (!fields.ok() || fields.value().username.empty() || fields.value().password.empty()) {
      return loginFailure(issuer, kMissingFields);
    }
    const LoginFields& login = fields.value();
    const Result<std::string> record =
        getThisKey(services.dbs, kSolbraneStore, buckets::kUser, login.username);
    // A failed read, an absent account and an undecodable record all become an error result, which
    // passwordOpens turns into the same refusal as a wrong password.
    const Result<StoredUser> user = record.ok() && !record.value().empty()
                                        ? decodeUserRecord(record.value())
                                        : Result<StoredUser>(Error{"no such account"});
    if (!passwordOpens(user, login.password)) {
      logger().warning("login - [{}] log-in refused for client {}: {}", loggedName(login.username),
                       client, kIncorrect);
      if (services.throttle.noteFailure(client)) {
        logger().warning(
            "login - client {} failed too many log-ins: its log-ins wait until it regains an "
            "attempt (one every {} s)",
            client, LoginThrottle::kRegainInterval.count());
      }
      return loginFailure(issuer, kIncorrect);
    }
    // A record that reached the store by another way than the user routes becomes known here,
    // so the token about to be issued passes; a known account's state is never changed by a
    // log-in, which may have raced with its deletion.
    services.tokens.users().learn(login.username, record.value());

    // From here on user and record both hold values, because passwordOpens returns true only for a
    // decoded record.
    Claims claims;
    claims["id"] = login.username;
    claims["group"] = user.value().group;
    claims["fullName"] = user.value().fullName;
    claims["email"] = user.value().email;
    Result<TokenService::Issued> issued = services.tokens.issue(issuer, std::move(claims));
    if (!issued.ok()) return loginFailure(issuer, "failed to create JWT Token");
    const std::string& token = issued.value().token;
    return tokenAnswer(
        json::object{
            {"code", 200}, {"expire", expiryText(issued.value().expires)}, {"token", token}},
        token, static_cast<long>(issuer.lifetime.count()), services.secureCookies);
  };
}

// Renews the token of the request. The handler refers to tokens, which must outlive it.
Handler refreshHandler(TokenService& tokens, bool secureCookies) {
  return [&tokens, secureCookies](RequestContext& context) -> HttpResponse {
    auto refreshed = tokens.refresh(context);
    if (auto* failure = std::get_if<AuthFailure>(&refreshed)) {
      return authFailureAnswer(kAuthMiddleware, *failure);
    }
    const TokenService::Issued& issued = std::get<TokenService::Issued>(refreshed);
    const std::string& token = issued.token;
    std::string oldCookie;
    // The old cookie is only echoed in the answer. When it is absent the refresh still succeeds,
    // with an empty "cookie" member and a line in the log.
    if (auto cookie = cookieValue(context.request(), "jwt")) {
      oldCookie = std::move(*cookie);
    } else {
      logger().error("RefreshResponse with error {}", "named cookie not present");
    }
    // The cookie lives for kRefreshWindow here, whereas a log-in gives it the issuer's token
    // lifetime; "expire" tells when the token itself ends.
    return tokenAnswer(json::object{{"code", 200},
                                    {"cookie", oldCookie},
                                    {"expire", expiryText(issued.expires)},
                                    {"message", "refresh successfully"},
                                    {"token", token}},
                       token, static_cast<long>(kRefreshWindow.count()), secureCookies);
  };
}

}  // namespace solbrane
