// The handlers of the login and refresh routes.
#pragma once

#include <string_view>

#include "auth/issuers.h"
#include "auth/token_service.h"
#include "http/router.h"
#include "store/registry.h"

namespace solbrane {

// POST login with a JSON or form body {"username", "password"}; `timingName`, when not empty,
// gets a timing line.
Handler loginHandler(TokenService& tokens, StoreRegistry& dbs, const TokenIssuer& issuer,
                     std::string_view timingName = {});

// GET /refresh_token.
Handler refreshHandler(TokenService& tokens);

// The username and password of a login body, read by the request's content type; empty texts
// for what is missing.
struct LoginFields {
  std::string username;
  std::string password;
};
Result<LoginFields> readLoginBody(const RequestContext& context);

}  // namespace solbrane
