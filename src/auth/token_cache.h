#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/jwt.h"
#include "auth/user_directory.h"

namespace solbrane {

// A token that passed verification: its claims, its time of issue ("orig_iat", whole seconds;
// 0 when it has none) and the standing of the account it names.
struct CheckedToken {
  Claims claims;
  int64_t issuedAt = 0;
  std::shared_ptr<const AccountStanding> standing;
};

// Tokens that passed the full check, so that a client's long-lived token is verified with RSA
// once, not on every request. An entry is served only while its "exp" has not passed, so the
// cache never lets a token outlive its expiry; the account's standing is read again on every use.
// Bounded; thread-safe.
class TokenCache {
 public:
  explicit TokenCache(size_t capacity = 16384) : perShardCapacity_(capacity / kShards + 1) {}

  // A cached token still valid at `now` (Unix seconds).
  std::shared_ptr<const CheckedToken> find(std::string_view token, int64_t now);
  void insert(std::string_view token, std::shared_ptr<const CheckedToken> checked, int64_t exp,
              int64_t now);

 private:
  static constexpr size_t kShards = 16;
  struct Entry {
    std::shared_ptr<const CheckedToken> checked;
    int64_t exp;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  struct Shard {
    std::mutex mutex;
    // Looked up by string_view: a hit allocates nothing.
    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries;  // guarded by mutex
  };
  Shard& shardOf(std::string_view token);

  const size_t perShardCapacity_;
  std::array<Shard, kShards> shards_;
};

}  // namespace solbrane
