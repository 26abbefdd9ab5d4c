#include "auth/user_directory.h"

#include <mutex>
#include <utility>

#include "auth/user_records.h"
#include "store/key_ops.h"
#include "store/layout.h"
#include "store/queries.h"

namespace solbrane {

bool AccountStanding::refusalLineDue(int64_t nowSeconds, uint64_t& suppressed) const {
  int64_t last = lastRefusalLine_.load(std::memory_order_relaxed);
  if (last != INT64_MIN && nowSeconds - last < kRefusalLineInterval) {
    refusedSinceLine_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // One of the requests refused at the same moment writes the line.
  if (!lastRefusalLine_.compare_exchange_strong(last, nowSeconds, std::memory_order_relaxed)) {
    refusedSinceLine_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  suppressed = refusedSinceLine_.exchange(0, std::memory_order_relaxed);
  return true;
}

bool recordAllowsTokens(std::string_view record) {
  const Result<StoredUser> user = decodeUserRecord(record);
  return user.ok() && user.value().enabled != "false";
}

void UserDirectory::setLocked(std::string_view name, bool allowed) {
  auto found = standings_.find(name);
  if (found == standings_.end()) {
    found = standings_.emplace(std::string(name), std::make_shared<AccountStanding>()).first;
  }
  found->second->allowed_.store(allowed, std::memory_order_release);
}

Status UserDirectory::reload(StoreRegistry& dbs) {
  Result<std::map<std::string, std::string>> records =
      getFromDatabase(dbs, kSolbraneStore, buckets::kUser, {});
  if (!records.ok() && records.error().text != kBucketDoesNotExist) return records.error();
  const std::map<std::string, std::string> none;
  const auto& stored = records.ok() ? records.value() : none;

  std::unique_lock lock(mutex_);
  // Each standing goes straight to its final value: a check running meanwhile never sees a
  // kept account refused.
  for (auto& [name, standing] : standings_) {
    const auto record = stored.find(name);
    standing->allowed_.store(record != stored.end() && recordAllowsTokens(record->second),
                             std::memory_order_release);
  }
  for (const auto& [name, record] : stored) {
    if (!standings_.contains(name)) setLocked(name, recordAllowsTokens(record));
  }
  loaded_.store(true, std::memory_order_release);
  return success();
}

void UserDirectory::noteStored(std::string_view name, std::string_view record) {
  const bool allowed = recordAllowsTokens(record);
  std::unique_lock lock(mutex_);
  setLocked(name, allowed);
}

void UserDirectory::noteDeleted(std::string_view name) {
  std::unique_lock lock(mutex_);
  setLocked(name, false);
}

void UserDirectory::learn(std::string_view name, std::string_view record) {
  {
    std::shared_lock lock(mutex_);
    if (standings_.contains(name)) return;
  }
  const bool allowed = recordAllowsTokens(record);
  std::unique_lock lock(mutex_);
  if (!standings_.contains(name)) setLocked(name, allowed);
}

std::shared_ptr<const AccountStanding> UserDirectory::standingOf(std::string_view name) {
  {
    std::shared_lock lock(mutex_);
    if (const auto found = standings_.find(name); found != standings_.end()) return found->second;
  }
  std::unique_lock lock(mutex_);
  auto [entry, inserted] = standings_.try_emplace(std::string(name));
  if (inserted) entry->second = std::make_shared<AccountStanding>();
  return entry->second;
}

}  // namespace solbrane
