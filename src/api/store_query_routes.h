// The read-only routes over the local store: the stored results that Zabbix pulls, and any
// bucket of any store for diagnosis. Each handler runs its query in one read transaction and
// writes its timing line under its own name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.h"
#include "store/registry.h"

namespace solbrane {

// GET /solbrane/:bucket/allV: text answer, the joined values in UTF-8 (utf8FromSniffedText).
Handler handleGetAllValues(StoreRegistry& dbs);
// GET /solbrane/:bucket/allK: JSON array of the keys; null when there are none.
Handler handleGetAllKeys(StoreRegistry& dbs);
// GET /solbrane/:bucket/allKV: JSON string of the joined key:value text.
Handler handleGetAllKeysValues(StoreRegistry& dbs);
// GET /solbrane/:bucket/allVPattern with the body {"pattern":"..."}: JSON array of the values
// holding the pattern. A body that is not such an object is answered 400 kPatternMissing.
Handler handleGetAllValuesContainingPattern(StoreRegistry& dbs);
// GET /v1/db/:dbname/bucket/:bucket/some: JSON object of the keys found, the keys given as a
// JSON array body or else as the query parameter "keys"; none: 400 "Must provide keys".
Handler handleGet(StoreRegistry& dbs);
// GET /v1/db/:dbname/bucket/:bucket/all: JSON string of the joined values.
Handler handleGetAll(StoreRegistry& dbs);
// GET /v1/db/:dbname/bucket/:bucket/key/:key: JSON string of the value, empty when absent.
Handler handleGetThisKey(StoreRegistry& dbs);
// GET /api/allKeys, administrators only: text answer, the quoted keys of the stored results.
Handler apiAllKeys(StoreRegistry& dbs);
// GET /api/allValues, administrators only: text answer, the stored results in UTF-8.
Handler apiAllValues(StoreRegistry& dbs);

inline constexpr std::string_view kPatternMissing = "Must provide a pattern";

// The keys of a /some request: the body when it is a JSON array of strings, else the query
// value split at every comma (no trimming); nothing when there are none.
std::vector<std::string> keysOfRequest(std::string_view body,
                                       const std::optional<std::string>& keysQuery);

// The pattern of an allVPattern body: its "pattern" string; nothing when the body is not a
// JSON object with such a member.
std::optional<std::string> patternOfBody(std::string_view body);

}  // namespace solbrane
