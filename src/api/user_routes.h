// The administrators' routes over the accounts of the user bucket: list, add, update, read and
// delete. Every change is passed on to the directory the token check reads.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "auth/token_service.h"
#include "auth/user_directory.h"
#include "core/result.h"
#include "http/router.h"
#include "store/registry.h"

namespace solbrane {

// The body of the add and update routes.
struct UserRequestBody {
  std::string name;
  std::string group;
  std::string password;
  std::string email;
  std::string fullName;
  std::string enabled;
};

// The members of a user request body, in the body's order; a required one must be present and
// not empty. The API document describes the body from this table too.
struct UserBodyMember {
  std::string_view name;
  std::string UserRequestBody::*field;
  bool required;
};
inline constexpr std::array<UserBodyMember, 6> kUserBodyMembers = {{
    {"name", &UserRequestBody::name, true},
    {"group", &UserRequestBody::group, true},
    {"password", &UserRequestBody::password, true},
    {"email", &UserRequestBody::email, false},
    {"fullName", &UserRequestBody::fullName, false},
    {"enabled", &UserRequestBody::enabled, true},
}};

// Reads the body: a JSON object whose required members (name, group, password, enabled) are
// present and not empty; the error says what is wrong.
Result<UserRequestBody> readUserRequestBody(std::string_view body);

struct UserRoutes {
  StoreRegistry& dbs;
  UserDirectory& users;
  const TokenService& tokens;  // the clock of the own expiry test
};

Handler apiUsers(UserRoutes routes);       // GET /api/users
Handler apiAddUser(UserRoutes routes);     // POST /api/users
Handler apiUpdateUser(UserRoutes routes);  // PATCH /api/users
Handler apiGetUser(UserRoutes routes);     // GET /api/users/:username
Handler apiDeleteUser(UserRoutes routes);  // DELETE /api/users/:username

}  // namespace solbrane
