/*
 * Answers whole-bucket reads, each within a single read transaction on a store obtained from
 * readDB. Most queries go through walkBucket, which hands rows to a visitor; the text-building
 * ones add joinBucket, which feeds those rows to a JoinedText. The map and extent queries open
 * their own transaction, because they need more than a plain walk. Results are collected in locals
 * that the callbacks capture by reference, and are returned only if the transaction succeeded, so
 * a failure never yields a partial answer.
 */
#include "store/queries.h"

#include "store/key_ops.h"
#include "store/layout.h"

namespace solbrane {
namespace {

using Visitor = ReadTx::Visitor;

// Walks one bucket in a read transaction; a missing bucket, or store, is walked as empty.
Status walkBucket(StoreRegistry& dbs, std::string_view dbname, std::string_view bucket,
                  const Visitor& visit) {
  Result<std::shared_ptr<Store>> store = dbs.readDB(dbname);
  if (!store.ok()) return store.error();
  // A null store is success without a single visit, so callers return their empty result: "[]" or
  // an empty list.
  if (store.value() == nullptr) return success();
  // The local handle keeps the store alive until view returns; for a store opened for this call
  // alone, dropping it afterwards closes the file.
  return store.value()->view([&](ReadTx& tx) { return tx.forEach(BucketPath(bucket), visit); });
}

// Builds a joined text from the elements `element` makes of each row.
template <typename Element>
Result<std::string> joinBucket(StoreRegistry& dbs, std::string_view dbname, std::string_view bucket,
                               Element element, size_t expectedBytes = 0) {
  // Lives outside the transaction, so the text is finished only after the walk is known to have
  // succeeded.
  JoinedText joined(expectedBytes);
  const Status walked = walkBucket(
      dbs, dbname, bucket, [&](std::string_view key, std::optional<std::string_view> value) {
        element(joined, key, value);
        return true;
      });
  if (!walked.ok()) return walked.error();
  return std::move(joined).finish();
}

}  // namespace

// Leaves a trailing comma after every element, which spares a first-element test; finish removes
// the last one.
void JoinedText::add(std::string_view element) {
  text_ += element;
  text_ += ',';
}

std::string JoinedText::finish() && {
  // The constructor's '[' means the text is never empty here, so back() is valid. After adding 1
  // and 2 the text is "[1,2,", which becomes "[1,2]"; with no elements the '[' stays and the
  // result is "[]".
  if (text_.back() == ',') text_.pop_back();
  text_ += ']';
  return std::move(text_);
}

Result<std::vector<std::string>> getAllKeys(StoreRegistry& dbs, std::string_view dbname,
                                            std::string_view bucket) {
  std::vector<std::string> keys;
  const Status walked =
      walkBucket(dbs, dbname, bucket, [&](std::string_view key, std::optional<std::string_view>) {
        // Copied, because the list outlives the transaction the view comes from.
        keys.emplace_back(key);
        return true;
      });
  if (!walked.ok()) return walked.error();
  return keys;
}

Result<std::string> getAllValues(StoreRegistry& dbs, std::string_view dbname,
                                 std::string_view bucket, size_t expectedBytes) {
  return joinBucket(
      dbs, dbname, bucket,
      [](JoinedText& joined, std::string_view, std::optional<std::string_view> v) {
        // A nested bucket has no value but still adds its comma, so elements keep the positions of
        // their rows: 1, nested, 3 gives "[1,,3]".
        joined.add(v.value_or(std::string_view()));
      },
      expectedBytes);
}

Result<std::string> getAllKeysValues(StoreRegistry& dbs, std::string_view dbname,
                                     std::string_view bucket, size_t expectedBytes) {
  // Declared outside the callback so that its capacity is reused from row to row. Capturing it by
  // reference is sound because the walk ends before this function returns.
  std::string pair;
  return joinBucket(
      dbs, dbname, bucket,
      [&pair](JoinedText& joined, std::string_view key, std::optional<std::string_view> value) {
        // assign drops the previous row's text. Key a with value 1 gives "a:1"; a nested bucket a
        // gives "a:".
        pair.assign(key);
        pair += ':';
        pair += value.value_or(std::string_view());
        joined.add(pair);
      },
      expectedBytes);
}

Result<std::vector<std::string>> getAllValuesContainingPattern(StoreRegistry& dbs,
                                                               std::string_view dbname,
                                                               std::string_view bucket,
                                                               std::string_view pattern) {
  std::vector<std::string> values;
  const Status walked =
      walkBucket(dbs, dbname, bucket, [&](std::string_view, std::optional<std::string_view> value) {
        // The presence test must come first, as a nested bucket has no value to search. An empty
        // pattern is found at position 0, so it matches even an empty value.
        if (value && value->find(pattern) != std::string_view::npos) values.emplace_back(*value);
        return true;
      });
  if (!walked.ok()) return walked.error();
  return values;
}

Result<std::map<std::string, std::string>> getFromDatabase(StoreRegistry& dbs,
                                                           std::string_view dbname,
                                                           std::string_view bucket,
                                                           const std::vector<std::string>& keys) {
  Result<std::shared_ptr<Store>> store = dbs.readDB(dbname);
  if (!store.ok()) return store.error();
  // Unlike the walking queries, this one reports a missing store or bucket as an error, so that
  // callers can tell it from a bucket without matches.
  if (store.value() == nullptr) return bucketDoesNotExist();
  std::map<std::string, std::string> found;
  const Status read = store.value()->view([&](ReadTx& tx) -> Status {
    const BucketPath path(bucket);
    const Result<bool> exists = tx.bucketExists(path);
    if (!exists.ok()) return exists.error();
    // Checked before any read and in the same transaction, so the answer and the check see the
    // same state.
    if (!exists.value()) return bucketDoesNotExist();
    if (keys.empty()) {
      return tx.forEach(path, [&](std::string_view key, std::optional<std::string_view> value) {
        // Nested buckets are left out here, as they have no value.
        if (value) found.emplace(key, *value);
        return true;
      });
    }
    for (const auto& key : keys) {
      Result<std::optional<std::string>> value = tx.get(path, key);
      if (!value.ok()) return value.error();
      // A listed key without a value is simply absent from the map, and a key listed twice yields
      // one entry.
      if (value.value()) found.insert_or_assign(key, std::move(*value.value()));
    }
    return success();
  });
  if (!read.ok()) return read.error();
  return found;
}

Result<ReadTx::Extent> bucketExtent(StoreRegistry& dbs, std::string_view dbname,
                                    std::string_view bucket) {
  Result<std::shared_ptr<Store>> store = dbs.readDB(dbname);
  if (!store.ok()) return store.error();
  ReadTx::Extent extent;
  if (store.value() == nullptr) return extent;
  const Status read = store.value()->view([&](ReadTx& tx) -> Status {
    Result<ReadTx::Extent> measured = tx.extent(BucketPath(bucket));
    if (!measured.ok()) return measured.error();
    // The callback can return only a Status, so the measurement leaves through the captured
    // variable.
    extent = measured.value();
    return success();
  });
  if (!read.ok()) return read.error();
  return extent;
}

Result<std::string> getUsers(StoreRegistry& dbs) {
  return joinBucket(
      dbs, kSolbraneStore, buckets::kUser,
      [](JoinedText& joined, std::string_view key, std::optional<std::string_view> value) {
        // Skipping before add leaves no stray comma behind. Only the exact key is left out; one
        // that differs in case is kept.
        if (key != "adminORL") joined.add(value.value_or(std::string_view()));
      });
}

Result<std::string> getAllDataKeys(StoreRegistry& dbs) {
  std::string quoted;
  return joinBucket(
      dbs, kSolbraneStore, buckets::kData,
      [&quoted](JoinedText& joined, std::string_view key, std::optional<std::string_view>) {
        // Wraps the key in quotes, so keys a and b give ["a","b"]; the buffer is reused as in
        // getAllKeysValues.
        quoted.assign("\"");
        quoted += key;
        quoted += '"';
        joined.add(quoted);
      });
}

}  // namespace solbrane
