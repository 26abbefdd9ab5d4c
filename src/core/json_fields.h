// Decoding of JSON objects into records the way the relay's peers encode them: an object key
// names the field spelled exactly like it, or else the field whose name matches it without
// regard to case; unknown keys are ignored; null leaves a field as it is; a value of another
// type is an error. Later keys win over earlier ones.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/result.h"

namespace solbrane {

// "a boolean", "a number", "a string", ... for error texts.
std::string_view jsonKindName(const boost::json::value& value);

// The index of the field `key` names in `names`, or -1.
int matchField(std::span<const std::string_view> names, std::string_view key);

// Field decoders: success leaves the decoded value in `out` (untouched for null).
Status decodeStringField(const boost::json::value& value, std::string_view field, std::string& out);
// A JSON integer without fraction or exponent that fits in 64 signed bits.
Status decodeInt64Field(const boost::json::value& value, std::string_view field, int64_t& out);

// Any JSON number, as a double.
Status decodeDoubleField(const boost::json::value& value, std::string_view field, double& out);

// The error for text that did not parse.
Error jsonParseError(std::string_view text, const boost::system::error_code& ec);

// The members of an object in ascending key order.
std::vector<const boost::json::key_value_pair*> membersByKey(const boost::json::object& object);

// Parses the whole text as one JSON value (trailing text is an error). The value's memory comes
// from `storage` (the default heap when none), which must outlive it.
Result<boost::json::value> parseJson(std::string_view text, boost::json::storage_ptr storage = {});

}  // namespace solbrane
