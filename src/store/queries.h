// Read-only queries over whole buckets. The text-building ones join stored values without
// quoting or escaping: values are JSON texts, so the joins are JSON arrays. Zabbix and other
// tools read these texts as they are, so the joins are an external interface. Each reads through
// readDB: no query creates a store or keeps one open, and a store that does not exist reads as
// one without buckets.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/registry.h"

namespace solbrane {

// Every key, nested buckets included; a missing bucket gives an empty list.
Result<std::vector<std::string>> getAllKeys(StoreRegistry& dbs, std::string_view dbname,
                                            std::string_view bucket);

// "[v1,v2,...]"; a nested bucket is an empty element; a missing bucket gives "[]".
// `expectedBytes`, the answer's size when known (bucketExtent), is allocated at once, so that a
// large answer is not copied as it grows.
Result<std::string> getAllValues(StoreRegistry& dbs, std::string_view dbname,
                                 std::string_view bucket, size_t expectedBytes = 0);

// "[k1:v1,k2:v2,...]"; a nested bucket has an empty value; a missing bucket gives "[]".
// `expectedBytes` as for getAllValues.
Result<std::string> getAllKeysValues(StoreRegistry& dbs, std::string_view dbname,
                                     std::string_view bucket, size_t expectedBytes = 0);

// The values containing `pattern` (byte match; the empty pattern matches every value); nested
// buckets are skipped; a missing bucket gives an empty list.
Result<std::vector<std::string>> getAllValuesContainingPattern(StoreRegistry& dbs,
                                                               std::string_view dbname,
                                                               std::string_view bucket,
                                                               std::string_view pattern);

// Key to value: every key with a value when `keys` is empty, otherwise the listed keys that
// exist with a value. A missing bucket is the error "Bucket does not exist".
Result<std::map<std::string, std::string>> getFromDatabase(StoreRegistry& dbs,
                                                           std::string_view dbname,
                                                           std::string_view bucket,
                                                           const std::vector<std::string>& keys);

// How much the bucket holds (ReadTx::extent); a missing bucket or store holds nothing.
Result<ReadTx::Extent> bucketExtent(StoreRegistry& dbs, std::string_view dbname,
                                    std::string_view bucket);

// "[record,...]" of every user record except the one of adminORL.
Result<std::string> getUsers(StoreRegistry& dbs);

// "["k1","k2",...]" of the keys of the stored results; keys are not escaped.
Result<std::string> getAllDataKeys(StoreRegistry& dbs);

// The join rule: "[" + each element followed by "," with the final comma dropped + "]".
class JoinedText {
 public:
  explicit JoinedText(size_t expectedBytes = 0) {
    text_.reserve(expectedBytes + 2);
    text_ += '[';
  }
  void add(std::string_view element);
  std::string finish() &&;

 private:
  std::string text_;
};

}  // namespace solbrane
