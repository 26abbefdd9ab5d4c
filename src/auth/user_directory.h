// Which accounts may still use the tokens issued to them: an in-memory view of the user bucket,
// so that the token check learns of a deleted or disabled account without a store read per
// request. Everything that writes the bucket tells the directory what it wrote.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.h"
#include "store/registry.h"

namespace solbrane {

// The standing of one account name. The token cache keeps a pointer to it beside a token's
// claims, so a cached token sees a change at once, at the price of one atomic load.
class AccountStanding {
 public:
  bool allowed() const { return allowed_.load(std::memory_order_acquire); }

  // Whether a refusal line is due now (at most one every `kRefusalLineInterval` seconds per
  // account); when it is, `suppressed` gets the refusals left unlogged since the last line.
  bool refusalLineDue(int64_t nowSeconds, uint64_t& suppressed) const;

 private:
  friend class UserDirectory;
  std::atomic<bool> allowed_{false};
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
  // On a read failure the view is left as it was and the error returned.
  Status reload(StoreRegistry& dbs);

  // An account stored (created, replaced or updated) with `record`.
  void noteStored(std::string_view name, std::string_view record);
  // An account deleted.
  void noteDeleted(std::string_view name);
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

  void setLocked(std::string_view name, bool allowed);

  mutable std::shared_mutex mutex_;
  Standings standings_;  // guarded by mutex_; entries are never removed
  std::atomic<bool> loaded_{false};
};

}  // namespace solbrane
