// Decoding of JSON objects into records the way the relay's peers encode them: an object key
// names the field spelled exactly like it, or else the field whose name matches it without
// regard to case; unknown keys are ignored; null leaves a field as it is; a value of another
// type is an error. Later keys win over earlier ones.
//
// Every reader parses with the same rules: nesting up to kJsonMaxDepth levels; raw bytes that
// are not UTF-8 and escapes of lone surrogates are accepted, and the decoded texts carry U+FFFD
// in their place; a number past the range of a double fails the field that decodes it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/result.h"
#include "core/text.h"

namespace solbrane {

// "a boolean", "a number", "a string", ... for error texts.
std::string_view jsonKindName(const boost::json::value& value);

// Deeper nesting is refused: real documents stay far below it, and the limit bounds the work
// spent on a hostile body.
inline constexpr std::size_t kJsonMaxDepth = 10'000;

// Field decoders: the decoded value, nothing for null (the field keeps what it has), or the
// error naming `field`.
// A string, with U+FFFD for each invalid UTF-8 sequence.
Result<std::optional<std::string>> decodeStringField(const boost::json::value& value,
                                                     std::string_view field);
// A JSON integer without fraction or exponent that fits in 64 signed bits.
Result<std::optional<std::int64_t>> decodeInt64Field(const boost::json::value& value,
                                                     std::string_view field);
// Any JSON number within the range of a double (the parser makes infinity of a larger one).
Result<std::optional<double>> decodeDoubleField(const boost::json::value& value,
                                                std::string_view field);

// One known key of a record and where its value goes: a string, integer or number member, or a
// function for any other shape, which gets the row's name for its error texts.
template <typename Record>
struct JsonField {
  using Decode = Status (*)(const boost::json::value& value, std::string_view name, Record& record);
  std::string_view name;
  std::variant<std::string Record::*, std::int64_t Record::*, double Record::*, Decode> member;
};

// What a value of the wrong type for a known key does.
enum class FieldFault {
  kFailsRecord,  // the record fails with the first such error
  kKeepsField,   // the field keeps what it has; the other keys still count
};

namespace json_fields_detail {

// The index of the field `key` names in `names`, or -1; `asciiNames[i]` tells whether
// `names[i]` is ASCII.
int matchField(std::span<const std::string_view> names, std::span<const bool> asciiNames,
               std::string_view key);

constexpr bool isAsciiName(std::string_view name) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

template <typename T>
Status assignUnlessNull(Result<std::optional<T>>&& decoded, T& out) {
  if (!decoded.ok()) return decoded.error();
  if (decoded.value()) out = std::move(*decoded.value());
  return success();
}

template <typename Record>
Status decodeMember(const JsonField<Record>& field, const boost::json::value& value,
                    Record& record) {
  if (const auto* text = std::get_if<0>(&field.member)) {
    if (value.is_string()) {
      // The usual case, decoded in place: results are decoded on the ingestion path.
      std::string& out = record.**text;
      out.clear();
      appendValidUtf8(out, value.get_string());
      return success();
    }
    return assignUnlessNull(decodeStringField(value, field.name), record.**text);
  }
  if (const auto* integer = std::get_if<1>(&field.member)) {
    return assignUnlessNull(decodeInt64Field(value, field.name), record.**integer);
  }
  if (const auto* number = std::get_if<2>(&field.member)) {
    return assignUnlessNull(decodeDoubleField(value, field.name), record.**number);
  }
  return (*std::get_if<3>(&field.member))(value, field.name, record);
}

}  // namespace json_fields_detail

// The error for a record's root that is neither an object nor null: "cannot decode <kind> into
// <what>: an object is required".
Error notAnObjectError(const boost::json::value& root, std::string_view what);

// A record's known keys and how they decode, by the rule at the top of this file: each key goes
// to the field it names, in the object's order, so that of two keys for one field the later
// wins; unknown keys are ignored.
template <typename Record, std::size_t N>
class JsonFieldTable {
 public:
  constexpr explicit JsonFieldTable(const std::array<JsonField<Record>, N>& fields)
      : fields_(fields) {
    for (std::size_t i = 0; i < N; ++i) {
      names_[i] = fields[i].name;
      asciiNames_[i] = json_fields_detail::isAsciiName(fields[i].name);
    }
  }

  Status decodeObject(const boost::json::object& object, Record& record, FieldFault fault) const {
    for (const auto& member : object) {
      const int index = json_fields_detail::matchField(names_, asciiNames_, member.key());
      if (index < 0) continue;
      Status decoded = json_fields_detail::decodeMember(fields_[static_cast<std::size_t>(index)],
                                                        member.value(), record);
      if (!decoded.ok() && fault == FieldFault::kFailsRecord) return decoded;
    }
    return success();
  }

  // A root that is null leaves the record as it is; one that is not an object is an error
  // naming `what` ("a result").
  Status decodeRoot(const boost::json::value& root, Record& record, FieldFault fault,
                    std::string_view what) const {
    if (root.is_null()) return success();
    if (!root.is_object()) return notAnObjectError(root, what);
    return decodeObject(root.get_object(), record, fault);
  }

 private:
  std::array<JsonField<Record>, N> fields_;
  std::array<std::string_view, N> names_{};
  std::array<bool, N> asciiNames_{};  // known at compile time: matching skips the scans
};

// A table made from the rows of another table of the record's keys: `fieldOf(row)` gives each
// row's JsonField, so that one list of keys serves the decoding and whatever else reads it.
template <typename Record, typename Row, std::size_t N, typename FieldOf>
JsonFieldTable<Record, N> fieldTableFrom(const std::array<Row, N>& rows, FieldOf fieldOf) {
  std::array<JsonField<Record>, N> fields{};
  for (std::size_t i = 0; i < N; ++i) fields[i] = fieldOf(rows[i]);
  return JsonFieldTable<Record, N>(fields);
}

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
