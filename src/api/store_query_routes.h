// The read-only routes over the local store: the stored results that Zabbix pulls, and any
// bucket of any store for diagnosis. Each handler runs its query in one read transaction and
// writes its timing line under its own name.
//
// What every generic route (/solbrane/:bucket/... and /v1/db/:dbname/bucket/:bucket/...) checks
// before reading, in this order:
//   - the buckets of the relay's secrets (isProtectedBucket) are read by administrators only:
//     others get the administrators' refusal (401) and its log line;
//   - a store name that is not isValidStoreName is answered 400 kInvalidStoreName;
//   - a read of a whole bucket takes its share of the answer budget (answer_budget.h) first, or
//     is answered 503 kAnswerBusyMessage with Retry-After.
// Reads never create a store: a store that does not exist answers as a missing bucket does.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/answer_budget.h"
#include "core/result.h"
#include "http/router.h"
#include "store/registry.h"

namespace solbrane {

// What the store query routes share: the stores, and the budget of whole-bucket answers.
struct StoreQueries {
  StoreRegistry& dbs;
  std::shared_ptr<AnswerBudget> answers;
};

// GET /solbrane/:bucket/allV: text answer, the joined values in UTF-8 (utf8FromSniffedText).
Handler handleGetAllValues(StoreQueries queries);
// GET /solbrane/:bucket/allK: JSON array of the keys; null when there are none.
Handler handleGetAllKeys(StoreQueries queries);
// GET /solbrane/:bucket/allKV: JSON string of the joined key:value text.
Handler handleGetAllKeysValues(StoreQueries queries);
// GET /solbrane/:bucket/allVPattern with the body {"pattern":"..."}: JSON array of the values
// holding the pattern. A body that is not such an object is answered 400 kPatternMissing.
Handler handleGetAllValuesContainingPattern(StoreQueries queries);
// GET /v1/db/:dbname/bucket/:bucket/some: JSON object of the keys found, the keys given as a
// JSON array body or else as the query parameter "keys"; none: 400 "Must provide keys"; more
// than kMaxKeysPerRequest: 400 kTooManyKeys.
Handler handleGet(StoreQueries queries);
// GET /v1/db/:dbname/bucket/:bucket/all: JSON string of the joined values.
Handler handleGetAll(StoreQueries queries);
// GET /v1/db/:dbname/bucket/:bucket/key/:key: JSON string of the value, empty when absent.
Handler handleGetThisKey(StoreQueries queries);
// GET /api/allKeys, administrators only: text answer, the quoted keys of the stored results.
Handler apiAllKeys(StoreQueries queries);
// GET /api/allValues, administrators only: text answer, the stored results in UTF-8.
Handler apiAllValues(StoreQueries queries);

inline constexpr std::string_view kPatternMissing = "Must provide a pattern";

// The buckets of store `solbrane` that hold the relay's secrets: the user records with their
// password hashes, the token bucket and the settings record with its key. Matched byte for byte,
// as the store looks buckets up. They are protected in every store, since a copy of the relay's
// store holds them too.
bool isProtectedBucket(std::string_view bucket);

// The most keys one /some request may ask for: each found key is answered with its value, so
// the answer is bounded by this many values.
inline constexpr std::size_t kMaxKeysPerRequest = 10'000;
inline constexpr std::string_view kTooManyKeys = "Too many keys: at most 10000 per request";

// The keys of a /some request: the body when it is a JSON array of strings, else the query
// value split at every comma (no trimming); none when there are none. More than
// kMaxKeysPerRequest is the error kTooManyKeys; the body is parsed without keeping more than
// that many keys.
Result<std::vector<std::string>> keysOfRequest(std::string_view body,
                                               const std::optional<std::string>& keysQuery);

// The pattern of an allVPattern body: its "pattern" string; nothing when the body is not a
// JSON object with such a member.
std::optional<std::string> patternOfBody(std::string_view body);

}  // namespace solbrane
