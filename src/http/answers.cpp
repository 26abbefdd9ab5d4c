#include "http/answers.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

namespace solbrane {
namespace json = boost::json;
namespace {

constexpr char kHex[] = "0123456789abcdef";

// A JSON string as the API writes it: markup characters, controls and the two Unicode line
// separators escaped, invalid UTF-8 replaced by U+FFFD.
void appendString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // A multi-byte sequence: copied when valid, the replacement character otherwise.
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    bool valid = length >= 2 && c <= 0xF4 && i + length <= text.size();
    uint32_t cp = valid ? (c & (0xFFu >> (length + 1))) : 0;
    for (size_t k = 1; valid && k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      valid = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && cp >= kMin[length] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!valid) {
      out += "\\ufffd";
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, length));
    }
    i += length - 1;
  }
  out += '"';
}

void appendValue(std::string& out, const json::value& value) {
  switch (value.kind()) {
    case json::kind::string: {
      const json::string& s = value.get_string();
      appendString(out, std::string_view(s.data(), s.size()));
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
      std::vector<const json::key_value_pair*> members;
      members.reserve(value.get_object().size());
      for (const auto& member : value.get_object()) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ',';
        first = false;
        appendString(out, std::string_view(member->key().data(), member->key().size()));
        out += ':';
        appendValue(out, member->value());
      }
      out += '}';
      return;
    }
    default:
      out += json::serialize(value);
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) { appendString(out, text); }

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

HttpResponse codeMessageJson(HttpStatus status, std::string_view message) {
  return jsonAnswer(status,
                    json::object{{"code", static_cast<int>(status)},
                                 {"message", json::string_view(message.data(), message.size())}});
}

HttpResponse codeMessageText(HttpStatus status, int code, std::string_view message) {
  std::string body = fmt::format("{{\"code\":{},\"message\":", code);
  body += json::serialize(json::string_view(message.data(), message.size()));
  body += '}';
  return textAnswer(status, std::move(body));
}

}  // namespace solbrane
