// Tokens of the relay: issuing at login and refresh, and the check in front of every protected
// route. Built once when the process starts; read-only (and thread-safe) afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "auth/issuers.h"
#include "auth/jwt.h"
#include "auth/token_cache.h"
#include "auth/user_directory.h"
#include "core/clock.h"
#include "http/router.h"
#include "status/counters.h"

namespace solbrane {

// The authenticated identity of a request that passed the check: only the user name is known.
struct User {
  std::string UserName;
  std::string FullName;
  std::string Group;
  std::string Email;
  std::string Enabled;
};

// The refusal of a token whose account was deleted or disabled after it was issued.
inline constexpr std::string_view kRevokedAccountMessage =
    "the account of this token is disabled or deleted";
// The refusal of a token issued before its account's password was last set (or before the
// account was deleted and created again).
inline constexpr std::string_view kSupersededTokenMessage =
    "the token was issued before its account's password was last set";

// The name under which the check leaves the token's claims in the request context.
inline constexpr std::string_view kJwtPayload = "JWT_PAYLOAD";
// The name under which it leaves the standing of the token's account: its current group and
// state, which decide the rights of the request (the claims only say what they were at issue).
inline constexpr std::string_view kAccountStanding = "account";

// The identity of a request that passed the check: the user name from the "id" claim.
User identityOf(const RequestContext& context);

struct AuthFailure {
  HttpStatus status;
  std::string message;
  TokenRefusal reason = TokenRefusal::kInvalid;  // what the status figures count it under
};

class TokenService {
 public:
  // Either key may be missing (it failed to load): then every login fails with "failed to
  // create JWT Token" and every check with the load error. `users` says which accounts may still
  // use their tokens; `refusals` counts every refused token by its reason.
  TokenService(PKey privateKey, PKey publicKey, UserDirectory& users, const Clock& clock,
               TokenCounters& refusals, bool cacheTokens = true);

  int64_t nowSeconds() const;

  // The accounts whose tokens the check accepts.
  UserDirectory& users() const { return users_; }

  struct Issued {
    std::string token;
    int64_t expires = 0;  // its "exp", Unix seconds
  };
  // A signed token for `claims` issued now by `issuer`; sets "exp" and "orig_iat". Right after
  // the account's password was set, within the same second, the token is dated the next second,
  // so that it is told apart from the tokens that change refused.
  Result<Issued> issue(const TokenIssuer& issuer, Claims claims) const;

  // The token the request carries: header "Authorization: Bearer <t>", query "token", cookie
  // "jwt", in that order; the error of the last source tried when none gives one.
  static Result<std::string> findToken(const RequestContext& context);
  // The token of an "Authorization: Bearer <token>" header.
  static std::optional<std::string_view> bearerToken(const HttpRequest& request);

  // The full check; the verified token on success. A token of an account that was deleted or
  // disabled since it was issued is refused (401, kRevokedAccountMessage), and so is one issued
  // before the account's password was last set (401, kSupersededTokenMessage). Each refusal is
  // counted by its reason in the service's refusal counters.
  std::variant<std::shared_ptr<const CheckedToken>, AuthFailure> check(
      const RequestContext& context);

  // A new 15-minute token from a valid (or merely expired) one issued or refreshed within the
  // refresh window, of an account that may still use its tokens. Refusals of the token are
  // counted as check() counts them.
  std::variant<Issued, AuthFailure> refresh(const RequestContext& context) const;

  // The middleware of the protected routes: answers failures itself, otherwise stores the
  // claims under "JWT_PAYLOAD" and the account's standing under kAccountStanding.
  Middleware middleware();

 private:
  PKey privateKey_;
  std::variant<std::shared_ptr<const CheckedToken>, AuthFailure> checkUncounted(
      const RequestContext& context);
  // RSA verification and the time claims of a token that is not in the cache.
  std::variant<std::shared_ptr<const CheckedToken>, AuthFailure> verify(std::string_view token,
                                                                        int64_t now);
  // Nothing when the account `name` may use a token issued at `issuedAt`; else the refusal,
  // logged.
  static std::optional<AuthFailure> refusedAccount(const AccountStanding& standing,
                                                   std::string_view name, int64_t issuedAt,
                                                   int64_t now);

  PKey publicKey_;
  UserDirectory& users_;
  const Clock& clock_;
  TokenCounters& refusals_;
  std::unique_ptr<TokenCache> cache_;  // null when caching is off
};

// The failure answer of the token routes: WWW-Authenticate "JWT realm=<realm>" and
// {"code":N,"message":"M"}.
HttpResponse authFailureAnswer(const TokenIssuer& issuer, const AuthFailure& failure);

// Leaves a checked token in the request context as the middleware does: its claims under
// "JWT_PAYLOAD", its account's standing under kAccountStanding.
void attachCheckedToken(RequestContext& context, std::shared_ptr<const CheckedToken> checked);

// The rights rule: whether the group of the token's account is exactly "admin" now (a token
// keeps no rights its account has lost since it was issued).
bool hasAdminRights(const RequestContext& context);
// The user name and the account's current group text, for log lines.
std::string identityName(const RequestContext& context);
std::string groupText(const RequestContext& context);
// The handlers' own expiry test: the current second is below the integer part of "exp".
bool tokenStillValid(const RequestContext& context, int64_t nowSeconds);

}  // namespace solbrane
