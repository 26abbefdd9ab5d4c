/*
 * Issues signed tokens and decides whether a request's token may be used. A check finds the token
 * in the request, takes its verified form from the cache or verifies the signature and time
 * claims, then asks the account's standing, which the user directory keeps current. The middleware
 * stores the result in the request context, where the helpers at the end read the name, group,
 * rights and expiry, so they give empty or negative answers for a request that did not pass it.
 * Refresh takes the same steps without the cache and accepts an expired token if it was issued
 * recently enough.
 */
#include "auth/token_service.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/beast/http/field.hpp>

#include "http/answers.h"
#include "http/cookies.h"
#include "logging/logger.h"

namespace solbrane {
namespace http = boost::beast::http;
namespace {

// The integer part of a number claim, saturated to the 64-bit range.
int64_t wholeSeconds(double value) {
  // Converting NaN or an out-of-range double to an integer is undefined behaviour, so those cases
  // are settled before the cast. The limit 9.2e18 lies just below 2^63, about 9.223e18. The cast
  // drops the fraction: 100.9 becomes 100.
  if (std::isnan(value)) return 0;
  if (value >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (value <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

AuthFailure unauthorized(std::string message, TokenRefusal reason = TokenRefusal::kInvalid) {
  return {HttpStatus::unauthorized, std::move(message), reason};
}

TokenRefusal refusalOf(TokenFault fault) {
  return fault == TokenFault::kExpired ? TokenRefusal::kExpired : TokenRefusal::kInvalid;
}

// The view points into `claims`, so it must not be used after they are moved or destroyed. A
// missing or non-string "id" gives the empty name.
std::string_view idClaim(const Claims& claims) {
  const auto id = claims.find("id");
  if (id == claims.end() || !id->value().is_string()) return {};
  return id->value().get_string();
}

// "orig_iat" in whole seconds; 0 (before any account's "valid since") when it is missing.
int64_t issuedAtOf(const Claims& claims) {
  const std::optional<double> issued = numberClaim(claims, "orig_iat");
  return issued ? wholeSeconds(*issued) : 0;
}

}  // namespace

TokenService::TokenService(PKey privateKey, PKey publicKey, UserDirectory& users,
                           const Clock& clock, TokenCounters& refusals, bool cacheTokens)
    : privateKey_(std::move(privateKey)),
      publicKey_(std::move(publicKey)),
      users_(users),
      clock_(clock),
      refusals_(refusals),
      cache_(cacheTokens ? std::make_unique<TokenCache>() : nullptr) {}

int64_t TokenService::nowSeconds() const { return unixSeconds(clock_); }

Result<TokenService::Issued> TokenService::issue(const TokenIssuer& issuer, Claims claims) const {
  // The later of the two times wins. If a password set at second 1000 moved "valid since" to 1001,
  // a login still within second 1000 gets "orig_iat" 1001, and with a 900-second lifetime "exp"
  // 1901.
  const int64_t issuedAt = std::max(nowSeconds(), users_.standingOf(idClaim(claims))->validSince());
  const int64_t expires = issuedAt + issuer.lifetime.count();
  // Both claims are overwritten, which is how refresh() can pass in the old token's claims and get
  // new times.
  claims["exp"] = expires;
  claims["orig_iat"] = issuedAt;
  if (privateKey_ == nullptr) return Error{"failed to create JWT Token"};
  Result<std::string> token = signToken(claims, privateKey_);
  if (!token.ok()) return Error{"failed to create JWT Token"};
  return Issued{std::move(token.value()), expires};
}

// The scheme must be exactly "Bearer", case included, and end at the first blank. The returned
// view points into the request and lives no longer than it.
std::optional<std::string_view> TokenService::bearerToken(const HttpRequest& request) {
  const auto header = request.find(http::field::authorization);
  if (header == request.end()) return std::nullopt;
  const std::string_view value = header->value();
  const size_t blank = value.find(' ');
  if (blank == std::string_view::npos || value.substr(0, blank) != "Bearer") return std::nullopt;
  const std::string_view token = value.substr(blank + 1);
  if (token.empty()) return std::nullopt;
  return token;
}

Result<std::string> TokenService::findToken(const RequestContext& context) {
  const HttpRequest& request = context.request();
  // Header, query, cookie: the first source that gives a token wins; otherwise the error of the
  // last one tried stands.
  if (const auto bearer = bearerToken(request)) return std::string(*bearer);
  if (const auto query = context.query("token"); query && !query->empty()) return *query;
  if (const auto cookie = cookieValue(request, "jwt"); cookie && !cookie->empty()) return *cookie;
  return Error{"cookie token is empty"};
}

std::variant<std::shared_ptr<const CheckedToken>, AuthFailure> TokenService::check(
    const RequestContext& context) {
  // Counting happens here and not where the refusals arise, so each failed check is counted once
  // whichever step refused it.
  auto checked = checkUncounted(context);
  if (const auto* failure = std::get_if<AuthFailure>(&checked)) {
    refusals_.refusedFor(failure->reason);
  }
  return checked;
}

std::variant<std::shared_ptr<const CheckedToken>, AuthFailure> TokenService::checkUncounted(
    const RequestContext& context) {
  // The header is where clients put their token: take it without a copy.
  std::string found;
  // A view of either the request's header or `found`; the string is declared outside the branch so
  // that a query or cookie token stays alive until the end of the check.
  std::string_view token;
  if (const auto bearer = bearerToken(context.request())) {
    token = *bearer;
  } else {
    Result<std::string> other = findToken(context);
    if (!other.ok()) return unauthorized(other.error().text, TokenRefusal::kMissing);
    found = std::move(other.value());
    token = found;
  }
  // The clock is read once, so the cache, the verification and the log interval all judge by the
  // same second.
  const int64_t now = nowSeconds();
  std::shared_ptr<const CheckedToken> checked;
  if (cache_) checked = cache_->find(token, now);
  if (checked == nullptr) {
    auto verified = verify(token, now);
    if (auto* failure = std::get_if<AuthFailure>(&verified)) return std::move(*failure);
    checked = std::get<std::shared_ptr<const CheckedToken>>(std::move(verified));
  }
  // Runs for cached tokens as well: the standing can change after a token was cached, and a hit
  // proves only that its signature and expiry were good.
  if (auto refused =
          refusedAccount(*checked->standing, idClaim(checked->claims), checked->issuedAt, now)) {
    return std::move(*refused);
  }
  return checked;
}

std::variant<std::shared_ptr<const CheckedToken>, AuthFailure> TokenService::verify(
    std::string_view token, int64_t now) {
  if (publicKey_ == nullptr) return unauthorized("the token verification key is not loaded");
  VerifiedToken verified = verifyToken(token, publicKey_, now);
  if (verified.fault != TokenFault::kNone) {
    return unauthorized(std::move(verified.message), refusalOf(verified.fault));
  }

  // A token without a numeric "exp" is answered with 400 rather than 401 and counted under the
  // default reason, kInvalid. The cache needs this time to know when to drop the entry.
  const auto exp = verified.claims.find("exp");
  if (exp == verified.claims.end())
    return AuthFailure{HttpStatus::bad_request, "missing exp field"};
  if (!exp->value().is_number()) {
    return AuthFailure{HttpStatus::bad_request, "exp must be float64 format"};
  }
  const int64_t expSeconds = wholeSeconds(exp->value().to_number<double>());
  if (expSeconds < now) return unauthorized("token is expired", TokenRefusal::kExpired);

  // This is the directory's own object, not a snapshot, so a later disable or password change
  // reaches tokens already in the cache.
  auto standing = users_.standingOf(idClaim(verified.claims));
  // Read before the claims are moved into the CheckedToken below; the same goes for the name used
  // in the line above.
  const int64_t issuedAt = issuedAtOf(verified.claims);
  auto checked = std::make_shared<const CheckedToken>(
      CheckedToken{std::move(verified.claims), issuedAt, std::move(standing)});
  // A refused account's token is cached too: it is refused again without RSA work.
  if (cache_) cache_->insert(token, checked, expSeconds, now);
  return checked;
}

std::optional<AuthFailure> TokenService::refusedAccount(const AccountStanding& standing,
                                                        std::string_view name, int64_t issuedAt,
                                                        int64_t now) {
  if (standing.accepts(issuedAt)) return std::nullopt;
  // An account that is allowed and still refuses the token does so because of the issue time;
  // otherwise the account itself is the reason. The failure returned below makes the same choice
  // for the counter.
  const std::string_view reason =
      standing.allowed() ? kSupersededTokenMessage : kRevokedAccountMessage;
  uint64_t suppressed = 0;
  // A client polling with a refused token must not flood the log: one line per account every
  // few seconds says how many were refused meanwhile.
  if (standing.refusalLineDue(now, suppressed)) {
    if (suppressed == 0) {
      logger().warning("authMiddleware - [{}] token refused: {}", name, reason);
    } else {
      logger().warning(
          "authMiddleware - [{}] token refused: {} ({} more refused since the last "
          "line)",
          name, reason, suppressed);
    }
  }
  return unauthorized(std::string(reason),
                      standing.allowed() ? TokenRefusal::kSuperseded : TokenRefusal::kRevoked);
}

std::variant<TokenService::Issued, AuthFailure> TokenService::refresh(
    const RequestContext& context) const {
  // The token's refusals are counted as the check counts them; a failure to sign is not one.
  const auto refuse = [&refusals = refusals_](AuthFailure failure) {
    refusals.refusedFor(failure.reason);
    return failure;
  };
  Result<std::string> token = findToken(context);
  if (!token.ok()) return refuse(unauthorized(token.error().text, TokenRefusal::kMissing));
  if (publicKey_ == nullptr)
    return refuse(unauthorized("the token verification key is not loaded"));
  const int64_t now = nowSeconds();
  VerifiedToken verified = verifyToken(token.value(), publicKey_, now);
  // An expired token goes on, since renewing one is the purpose here; other faults end the
  // refresh. The window below then limits how old it may be.
  if (verified.fault != TokenFault::kNone && verified.fault != TokenFault::kExpired) {
    return refuse(unauthorized(std::move(verified.message)));
  }
  // A token without a usable "orig_iat" cannot show it is recent enough.
  const std::optional<double> issued = numberClaim(verified.claims, "orig_iat");
  // A token issued exactly kRefreshWindow ago still passes. As issue() writes a new "orig_iat",
  // the window starts again with each refresh.
  if (!issued || wholeSeconds(*issued) < now - kRefreshWindow.count()) {
    return refuse(unauthorized("token is expired", TokenRefusal::kExpired));
  }
  const std::string_view name = idClaim(verified.claims);
  // Checked before signing, so a disabled account or an old password cannot be carried on through
  // a new token.
  if (auto refused =
          refusedAccount(*users_.standingOf(name), name, issuedAtOf(verified.claims), now)) {
    return refuse(std::move(*refused));
  }
  // `name` is a view into these claims and must not be used after this move.
  Result<Issued> renewed = issue(kAuthMiddleware, std::move(verified.claims));
  if (!renewed.ok()) return unauthorized(renewed.error().text);
  return std::move(renewed.value());
}

Middleware TokenService::middleware() {
  // The lambda keeps a bare `this`, so the service must outlive the routes that use the
  // middleware.
  return [this](RequestContext& context) -> std::optional<HttpResponse> {
    auto checked = check(context);
    if (auto* failure = std::get_if<AuthFailure>(&checked)) {
      return authFailureAnswer(kAuthMiddleware, *failure);
    }
    // The identity ("id") is read from the claims when a handler asks for it.
    attachCheckedToken(context, std::get<std::shared_ptr<const CheckedToken>>(std::move(checked)));
    return std::nullopt;
  };
}

void attachCheckedToken(RequestContext& context, std::shared_ptr<const CheckedToken> checked) {
  // The standing is stored first because `checked` is moved away below. The claims pointer is
  // likewise taken before that move; the shared pointer built from both points at the claims but
  // owns the whole CheckedToken.
  context.set<AccountStanding>(kAccountStanding, checked->standing);
  // The claims share the lifetime of the checked token they belong to.
  const Claims* claims = &checked->claims;
  context.set<Claims>(kJwtPayload, std::shared_ptr<const Claims>(std::move(checked), claims));
}

HttpResponse authFailureAnswer(const TokenIssuer& issuer, const AuthFailure& failure) {
  HttpResponse answer = codeMessageJson(failure.status, failure.message);
  answer.set(http::field::www_authenticate, "JWT realm=" + std::string(issuer.realm));
  return answer;
}

namespace {

std::shared_ptr<const Claims> payloadOf(const RequestContext& context) {
  return context.get<Claims>(kJwtPayload);
}

}  // namespace

std::string groupText(const RequestContext& context) {
  const auto standing = context.get<AccountStanding>(kAccountStanding);
  // A request without a checked token has no standing; the text "<nil>" stands for its group in
  // log lines.
  if (standing == nullptr) return "<nil>";
  return standing->group();
}

bool hasAdminRights(const RequestContext& context) {
  const auto standing = context.get<AccountStanding>(kAccountStanding);
  // Without a standing the answer is no, so a route that lacks the middleware grants no admin
  // rights.
  return standing != nullptr && standing->admin();
}

User identityOf(const RequestContext& context) {
  // Only UserName is ever filled; the other fields stay empty, also when there are no claims.
  User user;
  const auto claims = payloadOf(context);
  if (claims == nullptr) return user;
  if (const auto id = claims->find("id"); id != claims->end() && id->value().is_string()) {
    user.UserName = std::string(id->value().get_string());
  }
  return user;
}

std::string identityName(const RequestContext& context) { return identityOf(context).UserName; }

bool tokenStillValid(const RequestContext& context, int64_t nowSeconds) {
  const auto claims = payloadOf(context);
  if (claims == nullptr) return false;
  const std::optional<double> exp = numberClaim(*claims, "exp");
  // Strictly below: with "exp" 100.9 the token is valid at 99 and no longer at 100. A missing
  // "exp" counts as not valid.
  return exp && nowSeconds < wholeSeconds(*exp);
}

}  // namespace solbrane
