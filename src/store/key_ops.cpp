/*
 * Runs bucket and key operations on a store looked up by name, each in a single transaction of its
 * own. Writers go through one helper and readers through another; both return a lookup error
 * before any transaction begins, and otherwise pass on what the callback or the transaction
 * reports. Readers copy results into locals outside the callback, since a transaction's view ends
 * with it. A missing bucket is an error for reading or deleting a key, is created when a key is
 * created, and is silently accepted on update.
 */
#include "store/key_ops.h"

#include "logging/logger.h"

namespace solbrane {
namespace {

// Runs `fn` in a transaction of the store `dbname`; the store's open error is returned as is.
template <typename Fn>
Status inWriteTx(StoreRegistry& dbs, std::string_view dbname, Fn&& fn) {
  // This shared pointer keeps the store object alive until the transaction has ended.
  Result<std::shared_ptr<Store>> store = dbs.getDB(dbname);
  if (!store.ok()) return store.error();
  return store.value()->update(std::forward<Fn>(fn));
}

// Reads create no store: one that does not exist is read as a store without buckets, whose
// outcome is `absent`.
template <typename Fn>
Status inReadTx(StoreRegistry& dbs, std::string_view dbname, Status absent, Fn&& fn) {
  Result<std::shared_ptr<Store>> store = dbs.readDB(dbname);
  if (!store.ok()) return store.error();
  // A null store is a successful lookup that found nothing, so it is tested only after the error
  // and before the pointer is used.
  if (store.value() == nullptr) return absent;
  return store.value()->view(std::forward<Fn>(fn));
}

// Called inside the caller's transaction, so the answer still holds for the step that follows.
Status requireBucket(ReadTx& tx, const BucketPath& bucket) {
  const Result<bool> exists = tx.bucketExists(bucket);
  if (!exists.ok()) return exists.error();
  if (!exists.value()) return bucketDoesNotExist();
  return success();
}

}  // namespace

Error bucketDoesNotExist() { return Error{std::string(kBucketDoesNotExist)}; }

Status createBucket(StoreRegistry& dbs, std::string_view dbname, std::string_view bucket) {
  return inWriteTx(dbs, dbname,
                   [&](WriteTx& tx) { return tx.createBucketIfNotExists(BucketPath(bucket)); });
}

Result<std::vector<std::string>> getBucketNames(StoreRegistry& dbs, std::string_view dbname) {
  std::vector<std::string> names;
  // A store that does not exist yields success here, hence an empty list.
  const Status read = inReadTx(dbs, dbname, success(), [&](ReadTx& tx) -> Status {
    Result<std::vector<std::string>> listed = tx.topLevelBuckets();
    if (!listed.ok()) return listed.error();
    names = std::move(listed.value());
    return success();
  });
  if (!read.ok()) return read.error();
  return names;
}

Status createKey(StoreRegistry& dbs, std::string_view dbname, std::string_view bucket,
                 std::string_view name, std::string_view value) {
  return inWriteTx(dbs, dbname, [&](WriteTx& tx) -> Status {
    const BucketPath path(bucket);
    // Both steps share one transaction: if the put is refused, say for an empty key, a bucket
    // created here is rolled back too.
    if (Status created = tx.createBucketIfNotExists(path); !created.ok()) return created;
    return tx.put(path, name, value);
  });
}

Status updateKey(StoreRegistry& dbs, std::string_view dbname, std::string_view bucket,
                 std::string_view key, std::string_view value) {
  return inWriteTx(dbs, dbname, [&](WriteTx& tx) -> Status {
    const BucketPath path(bucket);
    const Result<bool> exists = tx.bucketExists(path);
    if (!exists.ok()) return exists.error();
    // Nothing is written, and the caller cannot tell this from a stored value.
    if (!exists.value()) return success();
    // Delete then put: the same outcome as a replace, and an absent key is created.
    if (Status removed = tx.remove(path, key); !removed.ok()) return removed;
    // A failure here also undoes the removal, so the earlier value survives.
    return tx.put(path, key, value);
  });
}

Status deleteKey(StoreRegistry& dbs, std::string_view dbname, std::string_view bucket,
                 std::string_view key) {
  return inWriteTx(dbs, dbname, [&](WriteTx& tx) -> Status {
    const BucketPath path(bucket);
    if (Status exists = requireBucket(tx, path); !exists.ok()) return exists;
    // An absent key passes as success and is logged below as well; a key naming a nested bucket
    // stops here.
    if (Status removed = tx.remove(path, key); !removed.ok()) return removed;
    logger().debug(" key: {} deleted", key);
    return success();
  });
}

Result<std::string> getThisKey(StoreRegistry& dbs, std::string_view dbname, std::string_view bucket,
                               std::string_view key) {
  std::string value;
  const Status read = inReadTx(dbs, dbname, bucketDoesNotExist(), [&](ReadTx& tx) -> Status {
    const BucketPath path(bucket);
    if (Status exists = requireBucket(tx, path); !exists.ok()) return exists;
    Result<std::optional<std::string>> found = tx.get(path, key);
    if (!found.ok()) return found.error();
    // An absent key or a nested bucket leaves the result empty, just like a stored empty value.
    if (found.value()) value = std::move(*found.value());
    return success();
  });
  if (!read.ok()) return read.error();
  return value;
}

std::string getKey(StoreRegistry& dbs, std::string_view dbname, std::string_view bucket,
                   std::string_view key) {
  // Errors are dropped without logging; callers needing to tell them from an empty value use
  // getThisKey.
  return getThisKey(dbs, dbname, bucket, key).valueOr("");
}

// Returns true on failure, and logs the error on every such call.
bool isError(const Status& status) {
  if (status.ok()) return false;
  logger().error("{}", status.error().text);
  return true;
}

}  // namespace solbrane
