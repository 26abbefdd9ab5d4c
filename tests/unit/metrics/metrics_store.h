// Reading and seeding the series of store `metrics` in tests.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "store/engine.h"
#include "store/registry.h"

namespace solbrane {

using Series = std::map<std::string, std::string>;

// Returns the bucket's pairs in key order. An empty subbucket reads the bucket itself, and a
// bucket that does not exist gives an empty map, so callers cannot tell missing from empty.
inline Series seriesOf(StoreRegistry& dbs, std::string_view bucket, std::string_view subbucket) {
  Series series;
  const BucketPath path = subbucket.empty() ? BucketPath{bucket} : BucketPath{bucket, subbucket};
  (void)dbs.getDB("metrics").value()->view([&](ReadTx& tx) -> Status {
    Result<bool> exists = tx.bucketExists(path);
    if (!exists.ok() || !exists.value()) return success();
    return tx.forEach(path, [&](std::string_view key, std::optional<std::string_view> value) {
      // An entry without a value is a nested bucket; the marker keeps it visible in a comparison.
      series.emplace(key, value.value_or("<bucket>"));
      return true;
    });
  });
  return series;
}

// Creates the buckets as needed and writes one pair in a single transaction; a failure throws, so
// a test cannot go on with missing seed data.
inline void putSample(StoreRegistry& dbs, std::string_view bucket, std::string_view subbucket,
                      std::string_view key, std::string_view value) {
  const Status put = dbs.getDB("metrics").value()->update([&](WriteTx& tx) -> Status {
    const BucketPath path{bucket, subbucket};
    // The parent comes first, since the nested bucket is created inside it.
    if (Status made = tx.createBucketIfNotExists(path.parent()); !made.ok()) return made;
    if (Status made = tx.createBucketIfNotExists(path); !made.ok()) return made;
    return tx.put(path, key, value);
  });
  if (!put.ok()) throw std::runtime_error(put.error().text);
}

}  // namespace solbrane
