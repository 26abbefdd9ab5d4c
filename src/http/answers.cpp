/*
 * Builds answers in two steps: the body text is written first, then makeAnswer joins it with a
 * status and a content type. JSON values pass through answerJson, whose recursive writer sends
 * strings and keys to appendJsonString and takes object members in the order membersByKey gives.
 * attachmentDisposition stands apart and yields just a header value.
 */
#include "http/answers.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "core/json_fields.h"
#include "core/json_text.h"
#include "core/text.h"

namespace solbrane {
namespace json = boost::json;
namespace {

// Nested values are appended to the same `out`. The recursion goes one call deeper per nesting
// level, so a deep value costs stack.
void appendValue(std::string& out, const json::value& value) {
  switch (value.kind()) {
    case json::kind::string: {
      const json::string& s = value.get_string();
      appendJsonString(out, std::string_view(s.data(), s.size()));
      return;
    }
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        appendValue(out, element);
      }
      out += ']';
      return;
    }
    case json::kind::object: {
      const auto members = membersByKey(value.get_object());
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, std::string_view(member->key().data(), member->key().size()));
        out += ':';
        appendValue(out, member->value());
      }
      out += '}';
      return;
    }
    // Numbers, booleans and null have no text to escape and no keys to order, so the library's own
    // form serves.
    default:
      out += json::serialize(value);
  }
}

}  // namespace

std::string answerJson(const json::value& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

HttpResponse jsonAnswer(HttpStatus status, const json::value& value) {
  return makeAnswer(status, kJsonType, answerJson(value));
}

HttpResponse textAnswer(HttpStatus status, std::string body) {
  return makeAnswer(status, kTextType, std::move(body));
}

// The code in the body is the HTTP status itself, whereas codeMessageText takes a code that may
// differ from its status.
HttpResponse codeMessageJson(HttpStatus status, std::string_view message) {
  return jsonAnswer(status,
                    json::object{{"code", static_cast<int>(status)},
                                 {"message", json::string_view(message.data(), message.size())}});
}

HttpResponse codeMessageText(HttpStatus status, int code, std::string_view message) {
  // Doubled braces are fmt's escape for a literal one.
  std::string body = fmt::format("{{\"code\":{},\"message\":", code);
  body += json::serialize(json::string_view(message.data(), message.size()));
  body += '}';
  return textAnswer(status, std::move(body));
}

HttpResponse jsonStringAnswer(std::string_view text) {
  std::string body;
  body.reserve(text.size() + 2);
  appendJsonString(body, text);
  return makeAnswer(HttpStatus::ok, kJsonType, std::move(body));
}

// The name é"1.txt gives filename="_\"1.txt"; filename*=UTF-8''%C3%A9%221.txt after "attachment;
// ".
std::string attachmentDisposition(std::string_view fileName) {
  std::string value = "attachment; filename=\"";
  for (const char c : asciiFallback(fileName, '_')) {
    if (c == '"' || c == '\\') value += '\\';
    value += c;
  }
  value += '"';
  if (!isAscii(fileName)) {
    std::string utf8;
    // Invalid bytes are replaced before the escaping, so that the %XX text decodes to the UTF-8 it
    // declares.
    appendValidUtf8(utf8, fileName);
    value += "; filename*=UTF-8''";
    value += attrCharEscape(utf8);
  }
  return value;
}

}  // namespace solbrane
