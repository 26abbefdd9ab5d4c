/*
 * Passes each listed pair to createBucket in order; a failure stops none after it.
 */
#include "store/layout.h"

#include "store/key_ops.h"

namespace solbrane {

void createBuckets(StoreRegistry& dbs, std::span<const StoreBucket> list) {
  for (const auto& [store, bucket] : list) (void)createBucket(dbs, store, bucket);
}

}  // namespace solbrane
