/*
 * Renders parsed claims as one line of text for logs, not as JSON to be read back. Objects and
 * arrays recurse through appendLiteral and appendEntries, which append to a single string, so
 * nested values need no joining afterwards. Numbers of every kind pass through floatText and so
 * follow one format.
 */
#include "api/claims_literal.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/json_fields.h"
#include "core/text.h"

namespace solbrane {
namespace json = boost::json;
namespace {

// Declared first because the two functions call each other.
void appendLiteral(std::string& out, const json::value& value);

void appendEntries(std::string& out, const json::object& object) {
  // Walks the members in key order, so equal claims give the same text however the token ordered
  // them.
  const auto members = membersByKey(object);
  bool first = true;
  for (const auto* member : members) {
    if (!first) out += ", ";
    first = false;
    out += quoteText(std::string_view(member->key().data(), member->key().size()));
    out += ':';
    appendLiteral(out, member->value());
  }
}

void appendLiteral(std::string& out, const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      out += "interface {}(nil)";
      return;
    case json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      // Integers become doubles too, so one beyond 2^53 may lose its last digits in the log.
      out += floatText(value.to_number<double>());
      return;
    case json::kind::string: {
      const json::string& s = value.get_string();
      out += quoteText(std::string_view(s.data(), s.size()));
      return;
    }
    case json::kind::array: {
      out += "[]interface {}{";
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ", ";
        first = false;
        appendLiteral(out, element);
      }
      out += '}';
      return;
    }
    case json::kind::object:
      out += "map[string]interface {}{";
      appendEntries(out, value.get_object());
      out += '}';
      return;
  }
}

}  // namespace

// Writes the scientific form first to learn the decimal exponent: 1700000000 gives "1.7e+09" and
// keeps it, while 123456 has exponent 5 and is written again as "123456".
std::string floatText(double value) {
  char scientific[64];
  const auto sci = std::to_chars(scientific, scientific + sizeof scientific, value,
                                 std::chars_format::scientific);
  const std::string_view sciText(scientific, static_cast<size_t>(sci.ptr - scientific));
  const size_t e = sciText.find('e');
  int exponent = 0;
  if (e != std::string_view::npos) {
    const char* start = sciText.data() + e + 1;
    // std::from_chars takes a minus sign but no plus, so "+09" would fail and leave the exponent
    // at 0.
    if (*start == '+') ++start;
    std::from_chars(start, sciText.data() + sciText.size(), exponent);
  }
  if (exponent < -4 || exponent >= 6) return std::string(sciText);
  // The range test keeps the fixed form short; a value such as 1e300 never gets here.
  char fixed[64];
  const auto fix = std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed);
  return std::string(fixed, fix.ptr);
}

std::string claimsLiteral(const json::object& claims) {
  std::string out = "Claims{";
  appendEntries(out, claims);
  out += '}';
  return out;
}

}  // namespace solbrane
