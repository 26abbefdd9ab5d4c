// The elementary key operations. Each asks the registry for its store afresh and runs one
// short transaction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/registry.h"

namespace solbrane {

// The error of operations that need a bucket that does not exist (or a store that does not:
// reads take a missing store for one without buckets).
inline constexpr std::string_view kBucketDoesNotExist = "Bucket does not exist";
Error bucketDoesNotExist();

// Creates a top-level bucket if it does not exist; an existing one is left as it is.
Status createBucket(StoreRegistry& dbs, std::string_view dbname, std::string_view bucket);

// Names of the top-level buckets in ascending byte order; none for a store that does not exist.
Result<std::vector<std::string>> getBucketNames(StoreRegistry& dbs, std::string_view dbname);

// Insert or replace; creates the bucket when missing.
Status createKey(StoreRegistry& dbs, std::string_view dbname, std::string_view bucket,
                 std::string_view name, std::string_view value);

// Replaces (or creates) key = value in an existing bucket; a missing bucket is success and
// nothing is written.
Status updateKey(StoreRegistry& dbs, std::string_view dbname, std::string_view bucket,
                 std::string_view key, std::string_view value);

// Deletes a key; an absent key is no error. Logs " key: <key> deleted" at debug level either way.
Status deleteKey(StoreRegistry& dbs, std::string_view dbname, std::string_view bucket,
                 std::string_view key);

// The value of a key; an absent key gives the empty text and no error. Reads, as every query,
// through readDB: a store that does not exist is not created.
Result<std::string> getThisKey(StoreRegistry& dbs, std::string_view dbname, std::string_view bucket,
                               std::string_view key);

// The value of a key, or the empty text on any failure.
std::string getKey(StoreRegistry& dbs, std::string_view dbname, std::string_view bucket,
                   std::string_view key);

// Whether `status` is a failure; a failure's text is logged at error level.
bool isError(const Status& status);

}  // namespace solbrane
