// Decoding of JSON objects into records the way the relay's peers encode them: an object key
// names the field spelled exactly like it, or else the field whose name matches it without
// regard to case; unknown keys are ignored; null leaves a field as it is; a value of another
// type is an error. Later keys win over earlier ones.
//
// Every reader parses with the same rules: nesting up to kJsonMaxDepth levels; raw bytes that
// are not UTF-8 and escapes of lone surrogates are accepted, and the decoded texts carry U+FFFD
// in their place; a number past the range of a double fails the field that decodes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/result.h"

namespace solbrane {

// "a boolean", "a number", "a string", ... for error texts.
std::string_view jsonKindName(const boost::json::value& value);

// The index of the field `key` names in `names`, or -1.
int matchField(std::span<const std::string_view> names, std::string_view key);

// Deeper nesting is refused: real documents stay far below it, and the limit bounds the work
// spent on a hostile body.
inline constexpr std::size_t kJsonMaxDepth = 10'000;

// Field decoders: success leaves the decoded value in `out` (untouched for null).
// A string, with U+FFFD for each invalid UTF-8 sequence.
Status decodeStringField(const boost::json::value& value, std::string_view field, std::string& out);
// A JSON integer without fraction or exponent that fits in 64 signed bits.
Status decodeInt64Field(const boost::json::value& value, std::string_view field, int64_t& out);

// Any JSON number within the range of a double (the parser makes infinity of a larger one).
Status decodeDoubleField(const boost::json::value& value, std::string_view field, double& out);

// The error for text that did not parse.
Error jsonParseError(std::string_view text, const boost::system::error_code& ec);

// The members of an object in ascending key order.
std::vector<const boost::json::key_value_pair*> membersByKey(const boost::json::object& object);

// What follows the first JSON value of a text.
enum class TrailingText {
  kRefused,  // an error: the whole text is one value
  kIgnored,  // never read
};

// Parses the text as one JSON value. The value's memory comes from `storage` (the default heap
// when none), which must outlive it.
Result<boost::json::value> parseJson(std::string_view text, boost::json::storage_ptr storage = {},
                                     TrailingText trailing = TrailingText::kRefused);

// The text with each escape of a lone surrogate (\uD800-\uDFFF not in a high-low pair)
// rewritten as \ufffd; nothing when the text holds no such escape, which is the usual case and
// costs one scan for backslashes.
std::optional<std::string> replaceLoneSurrogateEscapes(std::string_view text);

// Parses `text` into a tree kept in an arena on this stack frame and hands its root to `read`,
// whose status is returned. Freeing the tree is one release of the arena, however deep it is,
// and a typical document never reaches the heap.
template <typename Read>
Status readJson(std::string_view text, Read&& read,
                TrailingText trailing = TrailingText::kRefused) {
  alignas(std::max_align_t) unsigned char buffer[4096];
  boost::json::monotonic_resource arena(buffer, sizeof buffer);
  Result<boost::json::value> parsed = parseJson(text, &arena, trailing);
  if (!parsed.ok()) return parsed.error();
  return std::forward<Read>(read)(parsed.value());
}

}  // namespace solbrane
