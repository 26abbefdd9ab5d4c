// A bucket key-value store in one SQLite file: top-level and nested buckets of byte keys and
// byte values, walked in ascending byte order, with parallel read transactions and one
// read-write transaction at a time.
//
// Layout: one table kv(parent, key, value). `parent` encodes the path of the bucket that holds
// the row (each name as a 4-byte big-endian length and its bytes; the empty blob is the root).
// A row whose value is NULL is a nested bucket; a key's value is never NULL (an empty value is
// an empty blob). SQLite compares blobs with memcmp, so a walk of one parent in key order is
// ascending byte order.
#pragma once

#include <sys/types.h>

#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

struct sqlite3;

namespace solbrane {

// A copy being built for `target` by process `pid` is named "<target>.partial-<pid>-<n>"; SQLite
// adds "-journal" to that name for the copy's journal while it writes.
std::string partialCopyName(std::string_view target, pid_t pid, uint64_t n);
// For a file named so, the target's name and the process that builds (or built) it.
struct PartialCopy {
  std::string_view target;
  pid_t pid = 0;
};
std::optional<PartialCopy> partialCopyOwner(std::string_view name);

// The error of a write transaction on a store opened read-only.
inline constexpr std::string_view kReadOnlyStore = "store opened read-only";

// Limits of keys and values, refused with an error before anything is written.
inline constexpr size_t kMaxKeySize = 32768;
inline constexpr size_t kMaxValueSize = 2147483646;

// The path of a bucket from the root: {"data"}, or {"cpu", "overall"} for a nested bucket.
class BucketPath {
 public:
  BucketPath(std::initializer_list<std::string_view> names);
  explicit BucketPath(const std::vector<std::string>& names);
  // A top-level bucket, from anything that reads as text.
  template <typename Text>
  requires std::convertible_to<const Text&, std::string_view> BucketPath(
      const Text& name) {  // NOLINT(google-explicit-constructor)
    append(std::string_view(name));
  }
  // The root, whose keys are the top-level buckets.
  static BucketPath root() { return {}; }

  bool empty() const { return depth_ == 0; }
  // The encoded path of the bucket itself (its rows' parent) and of the bucket holding it.
  const std::string& encoded() const { return encoded_; }
  std::string_view parentEncoded() const;
  std::string_view lastName() const;
  // The bucket that holds this one (empty for a top-level bucket).
  BucketPath parent() const;

 private:
  BucketPath() = default;
  void append(std::string_view name);

  std::string encoded_;
  size_t lastStart_ = 0;  // where the last name's length prefix begins in encoded_
  size_t depth_ = 0;
};

class Connection;

// A read-only view of one consistent state of the store. Valid only inside the callback that
// received it.
class ReadTx {
 public:
  explicit ReadTx(Connection& connection) : connection_(connection) {}
  ReadTx(const ReadTx&) = delete;
  ReadTx& operator=(const ReadTx&) = delete;

  Result<bool> bucketExists(const BucketPath& bucket);
  // The value of `key`; nothing when the key is absent or names a nested bucket.
  Result<std::optional<std::string>> get(const BucketPath& bucket, std::string_view key);
  // Calls `visit` for every key of the bucket in ascending byte order; a nested bucket comes
  // with no value. `visit` returns false to stop early.
  using Visitor = std::function<bool(std::string_view key, std::optional<std::string_view> value)>;
  Status forEach(const BucketPath& bucket, const Visitor& visit);
  // The same from the first key at or after `from` in byte order: a seek, not a walk.
  Status forEachFrom(const BucketPath& bucket, std::string_view from, const Visitor& visit);
  // Names of the top-level buckets in ascending byte order.
  Result<std::vector<std::string>> topLevelBuckets();
  // How much the bucket holds: its keys (nested buckets included) and the bytes of those keys
  // and of their values. Reads the bucket's rows but not the values themselves.
  struct Extent {
    uint64_t keys = 0;
    uint64_t keyBytes = 0;
    uint64_t valueBytes = 0;
  };
  Result<Extent> extent(const BucketPath& bucket);

 protected:
  Connection& connection_;
};

// A read-write transaction: committed when the callback returns success, rolled back otherwise.
class WriteTx : public ReadTx {
 public:
  using ReadTx::ReadTx;

  Status createBucketIfNotExists(const BucketPath& bucket);
  // Writes key = value, replacing an earlier value. Fails on a missing bucket, a key that names
  // a nested bucket and the size limits.
  Status put(const BucketPath& bucket, std::string_view key, std::string_view value);
  // put() for a writer that has seen `bucket` exist in this same transaction (buckets are
  // not removed under it): the bucket is not looked up again, a cost a batch of puts into one
  // bucket would pay for every put.
  Status putInExistingBucket(const BucketPath& bucket, std::string_view key,
                             std::string_view value);
  // Deletes a key; an absent key (empty and oversized ones included) is no error, a nested
  // bucket is.
  Status remove(const BucketPath& bucket, std::string_view key);
};

// One open store file. Thread-safe. Transactions begun after close() fail with "database not
// open"; close() waits for the transactions in progress. Errors never name the file: callers
// say which store they opened.
class Store {
 public:
  // Opens (creating it with bits `mode` if missing) the store file at `path`. A file that can
  // only be opened for reading (immutable, on a read-only mount) is an error. `vfs` names the
  // SQLite VFS the store's files are reached through (tests inject faults so); empty for the
  // default one.
  static Result<std::shared_ptr<Store>> open(const std::filesystem::path& path, mode_t mode,
                                             std::string_view vfs = {});
  // Opens the existing store file at `path` for reading only: nothing is created (a missing
  // file is an error), no write transaction is possible (update() fails with
  // kReadOnlyStore) and nothing in the file is changed.
  static Result<std::shared_ptr<Store>> openReadOnly(const std::filesystem::path& path,
                                                     std::string_view vfs = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Status view(const std::function<Status(ReadTx&)>& fn);
  Status update(const std::function<Status(WriteTx&)>& fn);

  // Writes a consistent copy of the whole store to `target` (replaced if present) with bits
  // `mode`; the copy is itself a store file. Writers go on meanwhile. The copy is built beside
  // the target under a partial name (partialCopyOwner) and moved over it once whole; a failed
  // copy removes its partial file, a process that ends during the copy leaves it behind.
  Status copyTo(const std::filesystem::path& target, mode_t mode);

  // Reads the whole file and checks its structure; the error lists what is wrong.
  Status verifyIntegrity();

  void close();
  const std::filesystem::path& path() const { return path_; }
  bool readOnly() const { return readOnly_; }

 private:
  Store(std::filesystem::path path, bool readOnly, std::string_view vfs);
  Result<std::unique_ptr<Connection>> takeReader();
  void returnReader(std::unique_ptr<Connection> reader);

  const std::filesystem::path path_;
  const bool readOnly_;
  const std::string vfs_;  // empty: the default VFS
  // Transactions hold it shared; close() takes it exclusively.
  std::shared_mutex lifecycle_;
  bool closed_ = false;  // guarded by lifecycle_

  std::mutex writerMutex_;              // one read-write transaction at a time
  std::unique_ptr<Connection> writer_;  // guarded by writerMutex_; none when read-only

  std::mutex readersMutex_;
  std::condition_variable readerFree_;
  std::vector<std::unique_ptr<Connection>> idleReaders_;  // guarded by readersMutex_
  size_t openReaders_ = 0;                                // guarded by readersMutex_
};

}  // namespace solbrane
