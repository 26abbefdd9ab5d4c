#include "core/json_fields.h"

#include <fmt/format.h>
#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/text.h"

namespace solbrane {
namespace json = boost::json;

std::string_view jsonKindName(const json::value& value) {
  switch (value.kind()) {
    case json::kind::bool_:
      return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "a number";
    case json::kind::string:
      return "a string";
    case json::kind::array:
      return "an array";
    case json::kind::object:
      return "an object";
    case json::kind::null:
      return "null";
  }
  return "a value";
}

int matchField(std::span<const std::string_view> names, std::string_view key) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  // Between ASCII texts, folding keeps the length: most unknown keys fail without a decode.
  const bool asciiKey = isAscii(key);
  for (size_t i = 0; i < names.size(); ++i) {
    if (asciiKey && names[i].size() != key.size() && isAscii(names[i])) continue;
    if (equalFoldKey(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

Status decodeStringField(const json::value& value, std::string_view field, std::string& out) {
  if (value.is_null()) return success();
  if (!value.is_string()) {
    return Error{fmt::format("cannot decode {} into key \"{}\": a string is required",
                             jsonKindName(value), field)};
  }
  out.assign(value.get_string().data(), value.get_string().size());
  return success();
}

Status decodeInt64Field(const json::value& value, std::string_view field, int64_t& out) {
  if (value.is_null()) return success();
  if (value.is_int64()) {
    out = value.get_int64();
    return success();
  }
  if (value.is_uint64() || value.is_double()) {
    // A fraction, an exponent or a value past the 64-bit range.
    return Error{
        fmt::format("cannot decode the number {} into key \"{}\": a 64-bit integer is required",
                    json::serialize(value), field)};
  }
  return Error{fmt::format("cannot decode {} into key \"{}\": a number is required",
                           jsonKindName(value), field)};
}

Status decodeDoubleField(const json::value& value, std::string_view field, double& out) {
  if (value.is_null()) return success();
  if (!value.is_number()) {
    return Error{fmt::format("cannot decode {} into key \"{}\": a number is required",
                             jsonKindName(value), field)};
  }
  out = value.to_number<double>();
  return success();
}

std::vector<const json::key_value_pair*> membersByKey(const json::object& object) {
  std::vector<const json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  return members;
}

Error jsonParseError(std::string_view text, const boost::system::error_code& ec) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error{"unexpected end of JSON input"};
  }
  return Error{fmt::format("invalid JSON: {}", ec.message())};
}

Result<json::value> parseJson(std::string_view text, json::storage_ptr storage) {
  boost::system::error_code ec;
  json::value parsed = json::parse(text, ec, std::move(storage));
  if (ec) return jsonParseError(text, ec);
  return parsed;
}

}  // namespace solbrane
