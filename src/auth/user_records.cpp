/*
 * Builds and decodes the account records of the user bucket and seeds the two default accounts.
 * For a missing default account, ensureDefaultAccounts has createDefaultAccount hash the initial
 * password, build the record, store it and only then note it in the UserDirectory.
 * defaultAccountRecord and userRecord write different sets of keys, and decodeUserRecord accepts
 * both, so a key added to either writer must hold a string. The validSince time goes into a record
 * as decimal text and is turned back into a number by validSinceOf.
 */
#include "auth/user_records.h"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "auth/passwords.h"
#include "core/json_fields.h"
#include "core/json_text.h"
#include "core/number_text.h"
#include "logging/logger.h"
#include "store/key_ops.h"
#include "store/layout.h"

namespace solbrane {
namespace {

// Holds views only: the texts behind key and value must outlive the compactObject call that reads
// them.
struct Member {
  std::string_view key;
  std::string_view value;
};

std::string compactObject(std::span<const Member> members) {
  std::string out = "{";
  for (const Member& m : members) {
    // The length tells whether a member was written before: out is just the opening brace until
    // then, so the first member gets no comma. No members at all give {}.
    if (out.size() > 1) out += ',';
    appendJsonString(out, m.key);
    out += ':';
    appendJsonString(out, m.value);
  }
  out += '}';
  return out;
}

struct CallerLines {
  std::string_view createAdmin;
  std::string_view readAdminOrl;  // followed by the error
  std::string_view createAdminOrl;
};

const CallerLines& linesOf(AccountsCaller caller) {
  // The rows follow the order of AccountsCaller, whose value is the index: kStartup takes the
  // first row, kApiReinitKV the third. A caller added to the enum needs a row at the same place,
  // or at() throws.
  static constexpr std::array<CallerLines, 3> kLines = {{
      {"Could not create default admin user",
       "initstart - Could not get default admin user with err: ",
       "initstart - Could not create default adminORL user"},
      {"handleReInitDB - Could not create default admin user",
       "handleReInitDB - could not get default admin user with err: ",
       "handleReInitDB - Could not create default adminORL user"},
      {"apiReinitKV - Could not create default admin user",
       "apiReinitKV - could not get default admin user with err: ",
       "apiReinitKV - Could not create default adminORL user"},
  }};
  return kLines.at(static_cast<std::size_t>(caller));
}

// Stores the default record of `account`; the error says why it could not.
Status createDefaultAccount(StoreRegistry& dbs, UserDirectory& users, const DefaultAccount& account,
                            Result<std::string> password, int64_t validSince) {
  if (!password.ok()) {
    return Error{
        fmt::format("the initial password of {}: {}", account.name, password.error().text)};
  }
  // hashAndSalt reports failure as an empty text. The check below keeps a record without a usable
  // hash from being stored.
  const std::string hash = hashAndSalt(password.value());
  if (hash.empty()) {
    return Error{fmt::format("the initial password of {} cannot be hashed", account.name)};
  }
  // A deletion earlier in this process refuses the old tokens of an account created again.
  validSince = std::max(validSince, users.standingOf(account.name)->validSince());
  const std::string record = defaultAccountRecord(account.name, account.group, hash, account.email,
                                                  account.fullName, validSince);
  // The store comes first and the directory second: if the write fails, the directory is not told
  // of an account that the bucket does not hold.
  Status stored = createKey(dbs, kSolbraneStore, buckets::kUser, account.name, record);
  if (!stored.ok()) return Error{fmt::format("storing {}: {}", account.name, stored.error().text)};
  users.noteStored(account.name, record);
  return success();
}

}  // namespace

std::string defaultAccountRecord(std::string_view name, std::string_view group,
                                 std::string_view passwordHash, std::string_view email,
                                 std::string_view fullName, int64_t validSince) {
  std::string out = R"({"name":)";
  appendJsonString(out, name);
  out += R"(,"group":)";
  appendJsonString(out, group);
  out += R"(,"password":)";
  appendJsonString(out, passwordHash);
  out += R"(,"enabled": "true","email":)";
  appendJsonString(out, email);
  out += R"(,"fullName":)";
  appendJsonString(out, fullName);
  // The number goes in quotes because decodeUserRecord takes only strings and null: a bare number
  // would make the whole record undecodable. A validSince of 1001 adds ,"validSince":"1001" and 0
  // adds nothing.
  if (validSince > 0) out += fmt::format(R"(,"validSince":"{}")", validSince);
  out += '}';
  return out;
}

std::string userRecord(const UserRecordFields& fields) {
  std::string fullName = fields.fullName;
  // Works on a copy, as fields is const: Ann "Bo" Lee is stored as Ann 'Bo' Lee.
  std::replace(fullName.begin(), fullName.end(), '"', '\'');
  // A named local because members keeps only a view of it until compactObject has run; the same
  // holds for fullName.
  const std::string since = fields.validSince > 0 ? std::to_string(fields.validSince) : "";
  const std::array<Member, 10> members{{
      {"user", fields.user},
      {"UpdaterGroup", fields.updaterGroup},
      {"lastUpdate", fields.lastUpdate},
      {"name", fields.name},
      {"group", fields.group},
      {"password", fields.password},
      {"email", fields.email},
      {"fullName", fullName},
      {"enabled", fields.enabled},
      {"validSince", since},
  }};
  // An empty since drops the last member by taking 9 of the 10, so validSince must stay at the end
  // of the array, and both counts change with any key added.
  return compactObject(std::span(members).first(since.empty() ? 9 : 10));
}

int64_t validSinceOf(const StoredUser& user) {
  // Text that is no whole number and a negative number both fall back to 0, which refuses no token
  // by its age: "1001" gives 1001, "-5" gives 0.
  const std::optional<int64_t> seconds = wholeNumber<int64_t>(user.validSince);
  return seconds.has_value() && *seconds >= 0 ? *seconds : 0;
}

Result<StoredUser> decodeUserRecord(std::string_view json) {
  Result<boost::json::value> parsed = parseJson(json);
  if (!parsed.ok()) return parsed.error();
  if (!parsed.value().is_object()) return Error{"a user record must be a JSON object"};
  StoredUser user;
  const std::array<std::pair<std::string_view, std::string*>, 6> fields = {{
      {"password", &user.password},
      {"group", &user.group},
      {"email", &user.email},
      {"fullName", &user.fullName},
      {"enabled", &user.enabled},
      {"validSince", &user.validSince},
  }};
  for (const auto& entry : parsed.value().get_object()) {
    const std::string_view key = entry.key();
    // Stays null for keys that StoredUser has no field for, such as the "name" and "lastUpdate"
    // that userRecord writes. Their values are still checked below, then dropped.
    std::string* target = nullptr;
    for (const auto& [name, field] : fields) {
      if (name == key) target = field;
    }
    // Every value must be a string or null, of a known key or not; null empties the field.
    Result<std::optional<std::string>> decoded = decodeStringField(entry.value(), key);
    // One value of another kind rejects the whole record; the fields filled so far are not
    // returned.
    if (!decoded.ok()) return decoded.error();
    if (target != nullptr) *target = std::move(decoded.value()).value_or(std::string());
  }
  return user;
}

EnsureOutcome ensureDefaultAccounts(StoreRegistry& dbs, AccountsCaller caller,
                                    InitialPasswordSource& passwords, UserDirectory& users,
                                    int64_t nowSeconds) {
  const CallerLines& lines = linesOf(caller);

  const Result<std::string> admin =
      getThisKey(dbs, kSolbraneStore, buckets::kUser, kAdminAccount.name);
  // Taken before the creation below, so it tells a bucket that already had an admin from a new
  // one. In a new bucket both accounts are missing and adminORL gets no validSince from here. A
  // failed read of admin counts as not there.
  const bool adminWasThere = admin.ok() && !admin.value().empty();
  // An empty value stands for a missing key. A failed read is neither case: it is not logged here
  // and the work goes on with adminORL.
  if (admin.ok() && admin.value().empty()) {
    // passwords.admin() is evaluated only inside this branch, so the source is not asked for a
    // password when the account exists.
    if (Status created = createDefaultAccount(dbs, users, kAdminAccount, passwords.admin(), 0);
        !created.ok()) {
      // Two lines per failure: first the cause, then the fixed text of the caller.
      logger().error("{}", created.error().text);
      logger().error("{}", lines.createAdmin);
      return {EnsureOutcome::kCreateAdmin};
    }
  }

  // The record holds a hash: only the error may be logged.
  const Result<std::string> adminOrl =
      getThisKey(dbs, kSolbraneStore, buckets::kUser, kAdminOrlAccount.name);
  // A failed read cannot tell a missing account from an existing one, so nothing is created and
  // the work ends.
  if (!adminOrl.ok()) {
    logger().error("{}{}", lines.readAdminOrl, adminOrl.error().text);
    return {EnsureOutcome::kReadAdminOrl};
  }
  if (adminOrl.value().empty()) {
    // adminORL missing beside an admin account was deleted: the tokens it had stay refused.
    const int64_t validSince =
        adminWasThere ? users.refusingAllSoFar(kAdminOrlAccount.name, nowSeconds) : 0;
    // Example: admin is there, adminORL is not, nowSeconds is 1000 and the directory knows no
    // later time. The record then gets validSince 1001, so a token issued at 1000 is refused and
    // one issued at 1001 passes.
    if (Status created =
            createDefaultAccount(dbs, users, kAdminOrlAccount, passwords.adminORL(), validSince);
        !created.ok()) {
      logger().error("{}", created.error().text);
      logger().error("{}", lines.createAdminOrl);
      return {EnsureOutcome::kCreateAdminOrl};
    }
  }
  return {EnsureOutcome::kNone};
}

}  // namespace solbrane
