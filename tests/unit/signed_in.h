// For route tests that stand in for the token check: a request context as the check leaves it
// for a token of account `id` whose group is now `group`.
#pragma once

#include <memory>
#include <string>

#include <boost/json/serialize.hpp>

#include "auth/token_service.h"
#include "auth/user_directory.h"
#include "http/router.h"

namespace solbrane {

// `claims` are those of the token; "id" is added. The account's group, not the claims', gives
// the rights.
inline void signIn(RequestContext& context, const std::string& id, const std::string& group,
                   Claims claims = {}) {
  claims["id"] = id;
  UserDirectory accounts;
  accounts.noteStored(id, boost::json::serialize(boost::json::object{{"group", group}}));
  attachCheckedToken(context, std::make_shared<const CheckedToken>(
                                  CheckedToken{std::move(claims), 0, accounts.standingOf(id)}));
}

}  // namespace solbrane
