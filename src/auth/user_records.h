// The account records of the user bucket: one key per account name, its value a JSON object
// of strings. The two default accounts are created when missing and otherwise never touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/initial_passwords.h"
#include "auth/user_directory.h"
#include "core/result.h"
#include "store/registry.h"

namespace solbrane {

struct DefaultAccount {
  std::string_view name;
  std::string_view group;
  std::string_view fullName;
  std::string_view email;
};

inline constexpr DefaultAccount kAdminAccount{"admin", "admin", "Kestrova admin user",
                                              "admin@solbrane.local"};
inline constexpr DefaultAccount kAdminOrlAccount{"adminORL", "viewer", "Kestrova token admin",
                                                 "adminorl@solbrane.local"};

// The record of a default account:
//   {"name":"admin","group":"admin","password":"<hash>","enabled": "true","email":"...",
//    "fullName":"..."}
// with one blank after "enabled": as part of the record's stored form. A `validSince` above 0
// (an account created again) is added as a last key "validSince".
std::string defaultAccountRecord(std::string_view name, std::string_view group,
                                 std::string_view passwordHash, std::string_view email,
                                 std::string_view fullName, int64_t validSince = 0);

// What the add and update routes store.
struct UserRecordFields {
  std::string user;          // the account making the change
  std::string updaterGroup;  // and its group
  std::string lastUpdate;    // "2024-05-01 14:07"
  std::string name;
  std::string group;
  std::string password;  // the hash
  std::string email;
  std::string fullName;
  std::string enabled;
  int64_t validSince = 0;  // Unix seconds; tokens issued before are refused
};

// Keys "user", "UpdaterGroup", "lastUpdate", "name", "group", "password", "email", "fullName",
// "enabled", "validSince" in this order, every value a string (validSince in decimal, left out
// when 0). Double quotes in fullName become single ones.
std::string userRecord(const UserRecordFields& fields);

struct StoredUser {
  std::string password;
  std::string group;
  std::string email;
  std::string fullName;
  std::string enabled;
  std::string validSince;
};

// The first second from which the account's tokens are accepted ("validSince"); 0 when the
// record has none or it is not a decimal number.
int64_t validSinceOf(const StoredUser& user);

// A stored record: a JSON object whose values are all strings (null reads as the empty text).
// Keys match exactly; absent ones leave their field empty.
Result<StoredUser> decodeUserRecord(std::string_view json);

// Who asks for the default accounts; it selects the wording of the log lines.
enum class AccountsCaller { kStartup, kHandleReInitDB, kApiReinitKV };

struct EnsureOutcome {
  enum Failure { kNone, kCreateAdmin, kReadAdminOrl, kCreateAdminOrl } failure = kNone;

  bool ok() const { return failure == kNone; }
};

// Creates admin and then adminORL in the user bucket of the solbrane store when missing, each
// with the hash of its initial password; an existing account is left as it is. adminORL created
// while admin was there already is an account created again after a deletion: its record says
// that tokens issued before `nowSeconds` are refused. The bucket must
// exist already: a missing one is a failed read. A failed read of admin skips its creation. Each
// failure is logged at error level and ends the work. Created accounts are noted in `users`.
EnsureOutcome ensureDefaultAccounts(StoreRegistry& dbs, AccountsCaller caller,
                                    InitialPasswordSource& passwords, UserDirectory& users,
                                    int64_t nowSeconds);

}  // namespace solbrane
