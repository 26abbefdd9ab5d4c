/*
 * Builds the handlers that list, store, show and delete the accounts in the user bucket of
 * kSolbraneStore. A handler refuses a caller who is not an administrator before it touches the
 * store. Adding and updating share storeUser, which a Change steers: it reads the body, checks the
 * name, hashes the password, builds the record, writes it and then tells the user directory.
 * Storing and deleting keep that order, store first and directory second, so a write that fails
 * leaves the directory's view of the account as it was.
 */
#include "api/user_routes.h"

#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "api/admin_refusal.h"
#include "auth/passwords.h"
#include "auth/user_names.h"
#include "auth/user_records.h"
#include "core/json_fields.h"
#include "core/time_text.h"
#include "http/answers.h"
#include "logging/logger.h"
#include "logging/time_track.h"
#include "store/key_ops.h"
#include "store/layout.h"
#include "store/queries.h"

namespace solbrane {
namespace json = boost::json;
namespace {

constexpr std::string_view kPermissionDenied = "Permission denied";
constexpr std::string_view kNameRefused = "Failed: username does not comply with the alphanum set";

// The decoding table is built from kUserBodyMembers on the first call and kept for the life of the
// program. Because the decoder and the check for required members both read that one list, a
// member added there reaches both.
const auto& userFields() {
  static const auto fields =
      fieldTableFrom<UserRequestBody>(kUserBodyMembers, [](const UserBodyMember& member) {
        return JsonField<UserRequestBody>{member.name, member.field};
      });
  return fields;
}

// "[<user>][<group>]" of the acting administrator, as every line of these routes begins.
std::string actor(const RequestContext& context) {
  return fmt::format("[{}][{}]", identityName(context), groupText(context));
}

// "2024-05-01 14:07": the local time of a change, to the minute.
std::string minuteOfChange() { return localDateMinute(std::chrono::system_clock::now()); }

// What differs between adding and updating.
struct Change {
  // Names the route in the log lines that storeUser writes for both routes.
  std::string_view handler;
  std::string_view unreadable;  // the 400 message of a bad body
  std::string_view storeFailed;
  std::string_view stored;
  // Chooses createKey over updateKey, and decides whether the name is checked before or after it
  // is logged.
  bool add;
};

constexpr Change kAdd{"apiAddUser", "Failed to add user, missing required input values",
                      "Failed to add user", "Suceeded to add user", true};
constexpr Change kUpdate{"apiUpdateUser", "Failed to update user, missing required input values",
                         "Failed to update user", "Suceeded to update user", false};

// Puts 400 both in the HTTP status and in the code of the body, unlike some answers of
// apiDeleteUser, where the two differ.
HttpResponse bad(std::string_view message) {
  return codeMessageText(HttpStatus::bad_request, 400, message);
}

// From when the account's tokens are accepted once `body` is stored: as before when the account
// exists and keeps its password, else only those issued from now on (a new password, or an
// account created, perhaps again under a name that had one: its older tokens must not come back).
int64_t validSinceAfterStoring(const UserRoutes& routes, const UserRequestBody& body) {
  // The old record has to be read before the new one is written, so this function must run ahead
  // of createKey or updateKey; afterwards it would compare the password with its own new hash and
  // always find it kept.
  const Result<std::string> stored =
      getThisKey(routes.dbs, kSolbraneStore, buckets::kUser, body.name);
  // A failed read, an empty value (no such account) and a record that cannot be decoded all fall
  // through to the strict outcome below, which refuses the older tokens.
  if (stored.ok() && !stored.value().empty()) {
    const Result<StoredUser> user = decodeUserRecord(stored.value());
    // The clear password of the request is checked against the hash in the old record. An update
    // that changes only the email and sends the same password therefore keeps the old time, and
    // the user stays logged in.
    if (user.ok() && comparePasswords(user.value().password, body.password)) {
      return validSinceOf(user.value());
    }
  }
  return routes.users.refusingAllSoFar(body.name, routes.tokens.nowSeconds());
}

// Stores the account described by the request body, for both routes. Each failure returns at once
// with a 400 answer, and nothing is written before the body, the name and the password hash have
// all passed. The caller must already have refused those who are not administrators.
HttpResponse storeUser(const UserRoutes& routes, const Change& change, RequestContext& context) {
  const std::string who = actor(context);
  Result<UserRequestBody> read = readUserRequestBody(context.request().body());
  if (!read.ok()) {
    // The precise reason goes to the log only; the client gets the fixed message of the route.
    logger().error("{} - {} unmarshal with error {}", change.handler, who, read.error().text);
    return bad(change.unreadable);
  }
  // A reference, not a copy: the administrator's fields corrected further down must be the ones
  // that go into the record.
  UserRequestBody& body = read.value();
  // Adding checks the name after announcing it; updating checks it first and never names it.
  if (!change.add && !compliesWithNameRule(body.name)) {
    logger().error("{} - {} {}", change.handler, who, kNameRefused);
    return bad(kNameRefused);
  }
  // A password that cannot be hashed is refused: storing an empty hash would report success
  // for an account nobody can log in to.
  Result<std::string> hash = hashPassword(body.password);
  if (!hash.ok()) {
    logger().error("{} - {} Failed: {}", change.handler, who, hash.error().text);
    return bad("Failed: " + hash.error().text);
  }
  if (change.add) {
    logger().info("apiAddUser - {} adding user {}", who, body.name);
    if (!compliesWithNameRule(body.name)) {
      logger().error("apiAddUser - {} Failed: username {} does not comply with the alphanum set",
                     who, body.name);
      return bad(kNameRefused);
    }
  }
  // The administrator account stays an enabled administrator: otherwise one request could
  // lock every administrator out of the routes that could undo it.
  if (body.name == kAdminAccount.name) {
    // Overrides what the request asked for: an update of this account with enabled "false" is
    // stored with "true", and the request still succeeds.
    body.enabled = "true";
    body.group = kAdminAccount.group;
  }

  // Built after the correction above, so it carries the final group and enabled values. The record
  // holds the hash and not the clear password, which is used here only to decide validSince.
  const std::string record = userRecord({
      .user = identityName(context),
      .updaterGroup = groupText(context),
      .lastUpdate = minuteOfChange(),
      .name = body.name,
      .group = body.group,
      .password = hash.value(),
      .email = body.email,
      .fullName = body.fullName,
      .enabled = body.enabled,
      .validSince = validSinceAfterStoring(routes, body),
  });
  const Status stored =
      change.add ? createKey(routes.dbs, kSolbraneStore, buckets::kUser, body.name, record)
                 : updateKey(routes.dbs, kSolbraneStore, buckets::kUser, body.name, record);
  if (!stored.ok()) {
    logger().error("{} - {} Failed to {} user {}{}", change.handler, who,
                   change.add ? "create" : "update", body.name, change.add ? "" : " info");
    return bad(change.storeFailed);
  }
  // Reached only once the store holds the record. Told earlier, the directory could follow a
  // change that the store then failed to keep.
  routes.users.noteStored(body.name, record);
  logger().debug("{} - {} Suceeded to update user {} info", change.handler, who, body.name);
  return codeMessageText(HttpStatus::ok, 200, change.stored);
}

}  // namespace

// Decodes the JSON into the fields, then looks for required members that are still empty. An
// absent member leaves its string empty, so absent and empty give the same error: a body with a
// name but with group "" fails with: the field "group" is required. The first such member in table
// order is the one reported.
Result<UserRequestBody> readUserRequestBody(std::string_view body) {
  UserRequestBody fields;
  const Status read = readJson(body, [&fields](const json::value& root) -> Status {
    return userFields().decodeRoot(root, fields, FieldFault::kFailsRecord, "a user");
  });
  if (!read.ok()) return read.error();
  for (const UserBodyMember& member : kUserBodyMembers) {
    if (member.required && (fields.*member.field).empty()) {
      return Error{fmt::format("the field \"{}\" is required", member.name)};
    }
  }
  return fields;
}

// Lists the accounts as text. Besides the administrator check it tests the token's expiry itself,
// against the clock of the token service, before it reads the store.
Handler apiUsers(UserRoutes routes) {
  return [routes](RequestContext& context) {
    const TimeTrack timing("==> apiUsers");
    if (auto refused = refusedUnlessAdmin(context, "apiUsers", kPermissionDenied)) {
      return std::move(*refused);
    }
    if (!tokenStillValid(context, routes.tokens.nowSeconds())) {
      return codeMessageText(HttpStatus::unauthorized, 401, "Your token is expired");
    }
    Result<std::string> users = getUsers(routes.dbs);
    if (!users.ok()) {
      logger().error("Users - {} Failed to get all the users with err: {}", actor(context),
                     users.error().text);
      return codeMessageText(HttpStatus::internal_server_error, 500, "Failed to get all the user");
    }
    logger().debug("apiUsers - {} Successfully list all users", actor(context));
    // Moves the text out of the result, so a long list is not copied.
    return textAnswer(HttpStatus::ok, std::move(users).value());
  };
}

Handler apiAddUser(UserRoutes routes) {
  return [routes](RequestContext& context) {
    const TimeTrack timing("==> apiAddUser");
    if (auto refused = refusedUnlessAdmin(context, "apiAddUser", kPermissionDenied)) {
      return std::move(*refused);
    }
    return storeUser(routes, kAdd, context);
  };
}

// Passes no refusal message of its own, unlike the other handlers here, so refusedUnlessAdmin
// applies its default.
Handler apiUpdateUser(UserRoutes routes) {
  return [routes](RequestContext& context) {
    const TimeTrack timing("==> apiUpdateUser");
    if (auto refused = refusedUnlessAdmin(context, "apiUpdateUser")) return std::move(*refused);
    return storeUser(routes, kUpdate, context);
  };
}

Handler apiGetUser(UserRoutes routes) {
  return [routes](RequestContext& context) {
    const TimeTrack timing("==> apiGetUser");
    if (auto refused = refusedUnlessAdmin(context, "apiGetUser", kPermissionDenied)) {
      return std::move(*refused);
    }
    const std::string_view name = context.param("username");
    Result<std::string> record = getThisKey(routes.dbs, kSolbraneStore, buckets::kUser, name);
    if (!record.ok()) {
      logger().error("apiGetUser - {} Failed to get user {} details", actor(context), name);
      return bad("Failed to get user details");
    }
    // An empty value stands for an absent key, not for a failed read, which was answered above. It
    // is answered with status 200 and only the message tells that there is no such user.
    if (record.value().empty()) {
      logger().info("apiGetUser - {} User {} not found", actor(context), name);
      return codeMessageText(HttpStatus::ok, 200, "User not found");
    }
    return textAnswer(HttpStatus::ok, std::move(record).value());
  };
}

Handler apiDeleteUser(UserRoutes routes) {
  return [routes](RequestContext& context) {
    const std::string_view name = context.param("username");
    // Declared before the timer and so destroyed after it: the text stays valid for as long as the
    // timer runs.
    const std::string timingName = fmt::format("==> apiDeleteUser - [{}]", name);
    const TimeTrack timing(timingName);
    if (auto refused = refusedUnlessAdmin(context, "apiDeleteUser", kPermissionDenied)) {
      return std::move(*refused);
    }
    // The status stays 200 here; only the body says what went wrong.
    if (name.empty()) return codeMessageText(HttpStatus::ok, 400, "Missing required inputs");
    const std::string who = actor(context);
    logger().info("apiDeleteUser - {} deleting user {}", who, name);
    // Tested before the store is read, so this account gets the same answer whether or not its
    // record exists.
    if (name == kAdminAccount.name) {
      return textAnswer(HttpStatus::ok, "We cannot delete the default 'admin' user");
    }
    // An absent account ends here, without a delete in the store or a note to the directory.
    if (getKey(routes.dbs, kSolbraneStore, buckets::kUser, name).empty()) {
      return codeMessageText(HttpStatus::ok, 200, "User not found");
    }
    if (Status deleted = deleteKey(routes.dbs, kSolbraneStore, buckets::kUser, name);
        !deleted.ok()) {
      logger().error("apiDeleteUser - {} Failed user {} not deleted, err: {}", who, name,
                     deleted.error().text);
      return codeMessageText(HttpStatus::internal_server_error, 500, "Failed to delete user");
    }
    // Comes after the deletion has succeeded; on a failure the handler has already returned and
    // the account stays known to the directory. The present time in seconds goes along with the
    // name.
    routes.users.noteDeleted(name, routes.tokens.nowSeconds());
    logger().debug("apiDeleteUser - {} Success : user {} deleted", who, name);
    return codeMessageText(HttpStatus::ok, 200, "Success to delete user");
  };
}

}  // namespace solbrane
