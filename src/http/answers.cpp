#include "http/answers.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

namespace solbrane {
namespace json = boost::json;
namespace {

void appendString(std::string& out, std::string_view text) {
  const std::string quoted = json::serialize(json::string_view(text.data(), text.size()));
  out.reserve(out.size() + quoted.size());
  for (const char c : quoted) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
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
