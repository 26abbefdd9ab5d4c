// The handlers of the login and refresh routes.
#pragma once

#include <string_view>

#include "auth/issuers.h"
#include "auth/login_throttle.h"
#include "auth/token_service.h"
#include "http/router.h"
#include "store/registry.h"

namespace solbrane {

// What the log-in routes share; each lives for the whole process.
struct LoginServices {
  TokenService& tokens;
  StoreRegistry& dbs;
  LoginThrottle& throttle;  // failed log-ins per client address
  bool secureCookies;       // served over HTTPS: the "jwt" cookie is marked Secure
};

// POST login with a JSON or form body {"username", "password"}; `timingName`, when not empty,
// gets a timing line. A failure is logged with the user name and the client's address; a client
// that failed too often is answered 429 with Retry-After until it may try again.
Handler loginHandler(LoginServices services, const TokenIssuer& issuer,
                     std::string_view timingName = {});

// GET /refresh_token.
Handler refreshHandler(TokenService& tokens, bool secureCookies);

// The username and password of a login body, read by the request's content type; empty texts
// for what is missing.
struct LoginFields {
  std::string username;
  std::string password;
};
Result<LoginFields> readLoginBody(const RequestContext& context);

}  // namespace solbrane
