/*
 * Spreads tokens by hash over 16 shards, each with its own mutex, so requests with different
 * tokens seldom wait for one another. Expired entries go when they are looked up or when an insert
 * finds their shard full.
 */
#include "auth/token_cache.h"

#include <functional>

namespace solbrane {

TokenCache::Shard& TokenCache::shardOf(std::string_view token) {
  return shards_[std::hash<std::string_view>{}(token) % kShards];
}

std::shared_ptr<const CheckedToken> TokenCache::find(std::string_view token, int64_t now) {
  Shard& shard = shardOf(token);
  std::lock_guard lock(shard.mutex);
  const auto found = shard.entries.find(token);
  if (found == shard.entries.end()) return nullptr;
  // An entry whose "exp" equals `now` is still served, matching the test in TokenService::verify.
  if (found->second.exp < now) {
    shard.entries.erase(found);
    return nullptr;
  }
  return found->second.checked;
}

void TokenCache::insert(std::string_view token, std::shared_ptr<const CheckedToken> checked,
                        int64_t exp, int64_t now) {
  Shard& shard = shardOf(token);
  std::lock_guard lock(shard.mutex);
  // The default capacity gives 16384 / 16 + 1 = 1025 entries a shard.
  if (shard.entries.size() >= perShardCapacity_) {
    // Full: drop what has expired, and if that is not enough, everything. Tokens come back
    // through one RSA verification each.
    std::erase_if(shard.entries, [now](const auto& entry) { return entry.second.exp < now; });
    if (shard.entries.size() >= perShardCapacity_) shard.entries.clear();
  }
  shard.entries.insert_or_assign(std::string(token), Entry{std::move(checked), exp});
}

}  // namespace solbrane
