// The current state of every account, as far as tokens are concerned: an in-memory view of the
// user bucket, so that the token check learns of a deleted, disabled, demoted or re-passworded
// account without a store read per request. Everything that writes the bucket tells the
// directory what it wrote.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.h"
#include "store/registry.h"

namespace solbrane {

// The standing of one account name. The token cache keeps a pointer to it beside a token's
// claims, so a cached token sees a change at once, at the price of a few atomic loads.
class AccountStanding {
 public:
  bool allowed() const { return allowed_.load(std::memory_order_acquire); }
  // Whether the account's group is exactly "admin" now: the rights of its tokens.
  bool admin() const { return admin_.load(std::memory_order_acquire); }
  // The account's group now, for log lines.
  std::string group() const;
  // Tokens issued (their "orig_iat", Unix seconds) before this are refused: the first second
  // after the account's password was last set, the account deleted or created again. 0: none.
  int64_t validSince() const { return validSince_.load(std::memory_order_acquire); }

  // Whether a token issued at `issuedAt` may still be used.
  bool accepts(int64_t issuedAt) const { return allowed() && issuedAt >= validSince(); }

  // Whether a refusal line is due now (at most one every `kRefusalLineInterval` seconds per
  // account); when it is, `suppressed` gets the refusals left unlogged since the last line.
  bool refusalLineDue(int64_t nowSeconds, uint64_t& suppressed) const;

 private:
  friend class UserDirectory;
  std::atomic<bool> allowed_{false};
  std::atomic<bool> admin_{false};
  std::atomic<int64_t> validSince_{0};
  mutable std::mutex groupMutex_;
  std::string group_;  // guarded by groupMutex_
  // Bookkeeping of the log, not of the standing.
  mutable std::atomic<int64_t> lastRefusalLine_{INT64_MIN};
  mutable std::atomic<uint64_t> refusedSinceLine_{0};
};

inline constexpr int64_t kRefusalLineInterval = 10;

// Whether a stored record lets its account use its tokens: it decodes, and "enabled" is not
// exactly "false" (the rule of the log-in).
bool recordAllowsTokens(std::string_view record);

class UserDirectory {
 public:
  // Replaces the whole view with the accounts of the user bucket (a missing bucket holds none).
  // On a read failure the view is left as it was and the error returned. A "valid since" time
  // only ever moves forward: one the directory knows and the record does not is kept.
  Status reload(StoreRegistry& dbs);

  // An account stored (created, replaced or updated) with `record`.
  void noteStored(std::string_view name, std::string_view record);
  // An account deleted at `nowSeconds`: its tokens are refused, and stay refused for an
  // account created again under the name.
  void noteDeleted(std::string_view name, int64_t nowSeconds);
  // The "valid since" that refuses every token of `name` issued so far: the second after both
  // `nowSeconds` and the account's current one (tokens issued right after a change are dated
  // that change's second, which may still lie ahead).
  int64_t refusingAllSoFar(std::string_view name, int64_t nowSeconds);
  // noteStored for a name the directory does not know yet; a known one is left as it is.
  void learn(std::string_view name, std::string_view record);

  // The standing of `name`, never null: a name the directory does not know gets a standing that
  // is not allowed, kept so that a later creation of the account reaches cached tokens too.
  std::shared_ptr<const AccountStanding> standingOf(std::string_view name);

  // Whether the view was loaded at least once.
  bool loaded() const { return loaded_.load(std::memory_order_acquire); }

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Standings =
      std::unordered_map<std::string, std::shared_ptr<AccountStanding>, TextHash, std::equal_to<>>;

  AccountStanding& entryLocked(std::string_view name);
  // The standing of an account stored with `record`, or of no account when `record` is null.
  static void applyRecord(AccountStanding& standing, const std::string_view* record);

  mutable std::shared_mutex mutex_;
  Standings standings_;  // guarded by mutex_; entries are never removed
  std::atomic<bool> loaded_{false};
};

}  // namespace solbrane
