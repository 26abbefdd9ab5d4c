/*
 * Reads cookies and url-encoded pairs by cutting views off the front of the text, copying only
 * when a key or value is decoded, and writes Set-Cookie values. formUnescape is the shared
 * decoder: formValue skips a pair it rejects, while cookieValue falls back to the raw text.
 */
#include "http/cookies.h"

#include <fmt/format.h>
#include <boost/beast/http/field.hpp>

#include "core/text.h"

namespace solbrane {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> formUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both hex digits must be present: "%4" at the end of the text is malformed, "%41" gives
      // "A".
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> formValue(std::string_view encoded, std::string_view name) {
  while (!encoded.empty()) {
    const size_t amp = encoded.find('&');
    const std::string_view pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    const size_t equals = pair.find('=');
    // The key is decoded before it is compared, so "%61=1" is found as "a". A pair without "=" is
    // all key and has an empty value.
    const auto key = formUnescape(pair.substr(0, equals));
    if (!key || *key != name) continue;
    auto value = formUnescape(equals == std::string_view::npos ? std::string_view()
                                                               : pair.substr(equals + 1));
    if (value) return value;
  }
  return std::nullopt;
}

std::optional<std::string> cookieValue(const HttpRequest& request, std::string_view name) {
  const auto [first, last] = request.equal_range(boost::beast::http::field::cookie);
  for (auto field = first; field != last; ++field) {
    std::string_view rest = field->value();
    while (!rest.empty()) {
      const size_t semicolon = rest.find(';');
      const std::string_view pair = trimBlanks(rest.substr(0, semicolon));
      rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
      const size_t equals = pair.find('=');
      // Names are compared exactly, letter case included, and without decoding.
      if (equals == std::string_view::npos || trimBlanks(pair.substr(0, equals)) != name) continue;
      std::string_view value = pair.substr(equals + 1);
      // Quotes around the value are dropped before decoding, so an encoded quote (%22) inside
      // stays part of the value.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return formUnescape(value).value_or(std::string(value));
    }
  }
  return std::nullopt;
}

// Name, value and path are written as given. As cookieValue decodes what comes back, a value with
// "%", "+" or ";" has to be escaped by the caller to survive the round trip.
std::string setCookieText(std::string_view name, std::string_view value, std::string_view path,
                          long maxAge, bool httpOnly, bool secure) {
  std::string text = fmt::format("{}={}; Path={}", name, value, path);
  // Without Max-Age browsers keep the cookie for the session; zero does not delete it here.
  if (maxAge > 0) text += fmt::format("; Max-Age={}", maxAge);
  if (httpOnly) text += "; HttpOnly";
  if (secure) text += "; Secure";
  text += "; SameSite=Strict";
  return text;
}

}  // namespace solbrane
