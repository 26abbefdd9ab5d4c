/*
 * Keeps one shared standing per account name: whether its tokens are allowed, whether it is an
 * admin, its group and the time its tokens must date from. Stored records are turned into
 * standings at a reload and as single accounts change. The standings are updated in place and
 * never removed from the map, so a checked token that holds one sees later changes without a
 * lookup. The shared mutex guards the map and keeps writers apart; readers of a standing use its
 * atomics, and a small mutex for the group text.
 */
#include "auth/user_directory.h"

#include <algorithm>
#include <utility>

#include "auth/user_records.h"
#include "store/key_ops.h"
#include "store/layout.h"
#include "store/queries.h"

namespace solbrane {

std::string AccountStanding::group() const {
  std::lock_guard lock(groupMutex_);
  return group_;
}

bool AccountStanding::refusalLineDue(int64_t nowSeconds, uint64_t& suppressed) const {
  int64_t last = lastRefusalLine_.load(std::memory_order_relaxed);
  // INT64_MIN means no line was written yet; testing it first also keeps the subtraction from
  // overflowing.
  if (last != INT64_MIN && nowSeconds - last < kRefusalLineInterval) {
    refusedSinceLine_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // One of the requests refused at the same moment writes the line.
  if (!lastRefusalLine_.compare_exchange_strong(last, nowSeconds, std::memory_order_relaxed)) {
    refusedSinceLine_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Takes the count and sets it to zero in one step, so a refusal counted at the same moment goes
  // into this line or the next and is not lost.
  suppressed = refusedSinceLine_.exchange(0, std::memory_order_relaxed);
  return true;
}

bool recordAllowsTokens(std::string_view record) {
  const Result<StoredUser> user = decodeUserRecord(record);
  // Only the exact text "false" disables an account; other values leave it enabled. A record that
  // cannot be decoded allows nothing.
  return user.ok() && user.value().enabled != "false";
}

// The caller must hold `mutex_` exclusively, since this may insert.
AccountStanding& UserDirectory::entryLocked(std::string_view name) {
  auto found = standings_.find(name);
  if (found == standings_.end()) {
    found = standings_.emplace(std::string(name), std::make_shared<AccountStanding>()).first;
  }
  return *found->second;
}

// A null `record` means there is no account; it and an undecodable record both clear the group and
// the rights.
void UserDirectory::applyRecord(AccountStanding& standing, const std::string_view* record) {
  const Result<StoredUser> user =
      record != nullptr ? decodeUserRecord(*record) : Result<StoredUser>(Error{"no account"});
  const bool exists = user.ok();
  std::string group = exists ? user.value().group : std::string();
  const bool admin = exists && group == "admin";
  // "Valid since" first, the rights after it: a check running meanwhile never sees an account
  // allowed again before the tokens it must refuse are.
  if (exists) {
    const int64_t since = validSinceOf(user.value());
    // The time only moves forward. If a deletion at 1000 set it to 1001, a new record saying 900
    // leaves 1001, and the deleted account's tokens stay refused.
    if (since > standing.validSince()) {
      standing.validSince_.store(since, std::memory_order_release);
    }
  }
  {
    std::lock_guard lock(standing.groupMutex_);
    standing.group_ = std::move(group);
  }
  standing.admin_.store(admin, std::memory_order_release);
  standing.allowed_.store(exists && user.value().enabled != "false", std::memory_order_release);
}

Status UserDirectory::reload(StoreRegistry& dbs) {
  Result<std::map<std::string, std::string>> records =
      getFromDatabase(dbs, kSolbraneStore, buckets::kUser, {});
  // A missing bucket counts as a store without accounts. Other errors return before any standing
  // is touched, so the previous state stays in force.
  if (!records.ok() && records.error().text != kBucketDoesNotExist) return records.error();
  const std::map<std::string, std::string> none;
  const auto& stored = records.ok() ? records.value() : none;

  std::unique_lock lock(mutex_);
  // Each standing goes straight to its final value: a check running meanwhile never sees a
  // kept account refused.
  for (auto& [name, standing] : standings_) {
    const auto record = stored.find(name);
    const std::string_view text = record != stored.end() ? record->second : std::string_view();
    // A name with no record left is passed as null and loses its rights, but keeps its entry for
    // the tokens that share it.
    applyRecord(*standing, record != stored.end() ? &text : nullptr);
  }
  for (const auto& [name, record] : stored) {
    if (standings_.contains(name)) continue;
    const std::string_view text = record;
    applyRecord(entryLocked(name), &text);
  }
  loaded_.store(true, std::memory_order_release);
  return success();
}

void UserDirectory::noteStored(std::string_view name, std::string_view record) {
  std::unique_lock lock(mutex_);
  applyRecord(entryLocked(name), &record);
}

void UserDirectory::noteDeleted(std::string_view name, int64_t nowSeconds) {
  std::unique_lock lock(mutex_);
  AccountStanding& standing = entryLocked(name);
  standing.allowed_.store(false, std::memory_order_release);
  standing.admin_.store(false, std::memory_order_release);
  // Every token issued so far is refused, also once the name has an account again.
  standing.validSince_.store(std::max(standing.validSince(), nowSeconds) + 1,
                             std::memory_order_release);
}

// Computes the time without storing it: with "valid since" 1005 and the clock at 1000 it gives
// 1006, so it still advances when the clock lags.
int64_t UserDirectory::refusingAllSoFar(std::string_view name, int64_t nowSeconds) {
  return std::max(standingOf(name)->validSince(), nowSeconds) + 1;
}

void UserDirectory::learn(std::string_view name, std::string_view record) {
  {
    std::shared_lock lock(mutex_);
    if (standings_.contains(name)) return;
  }
  std::unique_lock lock(mutex_);
  // Looked up again because another thread may have added the name between the two locks. A known
  // standing is left alone: it may be newer than this record.
  if (!standings_.contains(name)) applyRecord(entryLocked(name), &record);
}

std::shared_ptr<const AccountStanding> UserDirectory::standingOf(std::string_view name) {
  {
    std::shared_lock lock(mutex_);
    if (const auto found = standings_.find(name); found != standings_.end()) return found->second;
  }
  std::unique_lock lock(mutex_);
  // An unknown name gets an entry too, so a token holding this standing sees the account if it is
  // stored later. try_emplace leaves an entry added between the two locks as it is.
  auto [entry, inserted] = standings_.try_emplace(std::string(name));
  if (inserted) entry->second = std::make_shared<AccountStanding>();
  return entry->second;
}

}  // namespace solbrane
