/*
 * Parses JSON text into a Boost.JSON tree and turns its values into typed fields of records.
 * parseJson() first has replaceLoneSurrogateEscapes() rewrite the escapes that stand for half a
 * character; raw bytes that are not UTF-8 stay in the tree until decodeStringField() replaces
 * them. matchField() finds the field a key names, and the decoders return an empty optional for
 * null, so that a caller can tell "leave the field" from a value or an Error.
 */
#include "core/json_fields.h"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

#include <boost/json/parser.hpp>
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

int json_fields_detail::matchField(std::span<const std::string_view> names,
                                   std::span<const bool> asciiNames, std::string_view key) {
  // The exact spelling is sought among all names first, so that a key equal to a later name is not
  // taken by an earlier one that differs only in case.
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  // Between ASCII texts, folding keeps the length: most unknown keys fail without a decode.
  const bool asciiKey = isAscii(key);
  for (size_t i = 0; i < names.size(); ++i) {
    // Differing lengths prove nothing once either side has non-ASCII characters, whose other-case
    // forms can take a different number of bytes.
    if (asciiKey && names[i].size() != key.size() && asciiNames[i]) continue;
    if (equalFoldKey(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

Result<std::optional<std::string>> decodeStringField(const json::value& value,
                                                     std::string_view field) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) {
    return Error{fmt::format("cannot decode {} into key \"{}\": a string is required",
                             jsonKindName(value), field)};
  }
  // Filled in place: the text is not moved on its way out.
  Result<std::optional<std::string>> decoded{std::optional<std::string>(std::in_place)};
  appendValidUtf8(*decoded.value(), value.get_string());
  return decoded;
}

Result<std::optional<int64_t>> decodeInt64Field(const json::value& value, std::string_view field) {
  if (value.is_null()) return std::optional<int64_t>();
  // The parser stores 5 as int64, but 5.0 and 5e0 as double and 9223372036854775808 as uint64, so
  // those three are refused although their values are whole.
  if (value.is_int64()) return std::optional<int64_t>(value.get_int64());
  if (value.is_uint64() || value.is_double()) {
    // A fraction, an exponent or a value past the 64-bit range.
    return Error{
        fmt::format("cannot decode the number {} into key \"{}\": a 64-bit integer is required",
                    json::serialize(value), field)};
  }
  return Error{fmt::format("cannot decode {} into key \"{}\": a number is required",
                           jsonKindName(value), field)};
}

Result<std::optional<double>> decodeDoubleField(const json::value& value, std::string_view field) {
  if (value.is_null()) return std::optional<double>();
  if (!value.is_number()) {
    return Error{fmt::format("cannot decode {} into key \"{}\": a number is required",
                             jsonKindName(value), field)};
  }
  // Integer kinds are converted too; beyond 2^53 they can lose their lowest digits.
  const double number = value.to_number<double>();
  if (!std::isfinite(number)) {
    return Error{fmt::format(
        "cannot decode a number into key \"{}\": it is out of the range of a 64-bit float", field)};
  }
  return std::optional<double>(number);
}

Error notAnObjectError(const json::value& root, std::string_view what) {
  return Error{
      fmt::format("cannot decode {} into {}: an object is required", jsonKindName(root), what)};
}

std::vector<const json::key_value_pair*> membersByKey(const json::object& object) {
  std::vector<const json::key_value_pair*> members;
  members.reserve(object.size());
  // The pointers refer to the object's own members, so the result is usable only while the object
  // lives and is not modified.
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  return members;
}

Error jsonParseError(std::string_view text, const boost::system::error_code& ec) {
  // Empty or blank text gets its own message, whatever the parser's code says.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error{"unexpected end of JSON input"};
  }
  return Error{fmt::format("invalid JSON: {}", ec.message())};
}

namespace {

// The UTF-16 unit of the four hex digits at `at`, or -1.
int hexUnit(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int unit = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    // For "d83d" the unit grows 13, 216, 3459, 55357, which is 0xD83D.
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

bool hasSurrogateEscape(std::string_view text) {
  for (size_t at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at + 1)) {
    if (at + 2 < text.size() && text[at + 1] == 'u' &&
        (text[at + 2] == 'd' || text[at + 2] == 'D')) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> replaceLoneSurrogateEscapes(std::string_view text) {
  if (!hasSurrogateEscape(text)) return std::nullopt;
  std::string out(text);
  size_t at = out.find('\\');
  while (at != std::string::npos && at + 1 < out.size()) {
    // Outside strings a backslash is a syntax error anyway; inside, each escape is stepped
    // over whole so that "\\ud83d" (an escaped backslash) is left alone.
    size_t next = at + 2;
    // Other escapes and incomplete hex digits give -1 and stay unchanged, so a malformed escape is
    // left for the parser to judge.
    const int unit = out[at + 1] == 'u' ? hexUnit(out, at + 2) : -1;
    if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      next = at + 6;
      // Four digits were found, so next is at most out.size() and compare() cannot throw.
      const bool paired = isHighSurrogate(unit) && out.compare(next, 2, "\\u") == 0 &&
                          isLowSurrogate(hexUnit(out, next + 2));
      if (paired) {
        // Steps over the low half as well; the next round would otherwise take it for a lone one.
        next += 6;
      } else {
        out.replace(at + 2, 4, "fffd");
      }
    }
    at = out.find('\\', next);
  }
  return out;
}

Result<json::value> parseJson(std::string_view text, json::storage_ptr storage,
                              TrailingText trailing) {
  json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  // Bytes that are not UTF-8 are kept and replaced when a field decodes its text.
  options.allow_invalid_utf8 = true;
  const std::optional<std::string> repaired = replaceLoneSurrogateEscapes(text);
  // This may be a view of repaired, which therefore has to live until parsing is done.
  const std::string_view input = repaired ? std::string_view(*repaired) : text;
  // The values under construction start in this buffer, as with json::parse.
  alignas(std::max_align_t) unsigned char stack[BOOST_JSON_STACK_BUFFER_SIZE];
  json::parser parser(json::storage_ptr(), options, stack);
  // The storage given to the constructor serves the parser's temporary needs; the one given here
  // holds the resulting value.
  parser.reset(std::move(storage));
  boost::system::error_code ec;
  if (trailing == TrailingText::kIgnored) {
    // write_some() stops after the first complete value, while write() fails when anything but
    // whitespace follows it.
    parser.write_some(input.data(), input.size(), ec);
  } else {
    parser.write(input.data(), input.size(), ec);
  }
  if (ec) return jsonParseError(text, ec);
  return parser.release();
}

}  // namespace solbrane
