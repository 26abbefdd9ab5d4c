#include "core/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

namespace solbrane {
namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Decoded {
  char32_t codePoint;
  size_t length;
};

// Decodes one UTF-8 sequence at the start of `s`; nothing when it is not valid UTF-8
// (overlong forms, surrogates and values past U+10FFFF included).
std::optional<Decoded> decodeUtf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return Decoded{b0, 1};
  size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < length) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, length};
}

// Code points that are not shown as they are: controls, line and paragraph separators,
// invisible format characters and non-characters.
bool isPrintable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0xAD || cp == 0x061C || cp == 0x180E) return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E)) return false;
  if ((cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if ((cp & 0xFFFE) == 0xFFFE || (cp >= 0xFDD0 && cp <= 0xFDEF)) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xE0000) return false;                 // tags, variation selectors, private use
  return true;
}

void appendHexEscape(std::string& out, char prefix, uint32_t value, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Folds a code point onto the ASCII letter it is a case variant of, if any.
char32_t foldToAscii(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
  if (cp == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  if (cp == 0x212A) return 'k';  // KELVIN SIGN
  return cp;
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const auto decoded = decodeUtf8(text);
    if (!decoded) {
      appendHexEscape(out, 'x', static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const char32_t cp = decoded->codePoint;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintable(cp)) {
          out.append(text.substr(0, decoded->length));
        } else if (cp < 0x80) {
          appendHexEscape(out, 'x', cp, 2);
        } else if (cp < 0x10000) {
          appendHexEscape(out, 'u', cp, 4);
        } else {
          appendHexEscape(out, 'U', cp, 8);
        }
    }
    text.remove_prefix(decoded->length);
  }
  out += '"';
  return out;
}

bool equalFoldKey(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const auto da = decodeUtf8(a);
    const auto db = decodeUtf8(b);
    if (!da || !db) {
      // Invalid bytes only ever match themselves.
      if (a[0] != b[0]) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    if (foldToAscii(da->codePoint) != foldToAscii(db->codePoint)) return false;
    a.remove_prefix(da->length);
    b.remove_prefix(db->length);
  }
  return a.empty() && b.empty();
}

namespace {

// The end of the run of ASCII bytes that starts at `at`, found eight bytes at a time: decoded
// texts and keys are nearly always ASCII, and both checks sit on the result path.
size_t asciiRunEnd(std::string_view text, size_t at) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  while (at + sizeof(uint64_t) <= text.size()) {
    uint64_t word = 0;
    std::memcpy(&word, text.data() + at, sizeof word);
    if ((word & kHighBits) != 0) break;
    at += sizeof word;
  }
  while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80) ++at;
  return at;
}

}  // namespace

bool isAscii(std::string_view text) { return asciiRunEnd(text, 0) == text.size(); }

void appendValidUtf8(std::string& out, std::string_view text) {
  constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD
  out.reserve(out.size() + text.size());                     // one allocation for valid text
  size_t clean = 0;  // start of the valid run not yet appended
  size_t at = 0;
  while ((at = asciiRunEnd(text, at)) < text.size()) {
    if (const auto decoded = decodeUtf8(text.substr(at))) {
      at += decoded->length;
      continue;
    }
    out.append(text.substr(clean, at - clean));
    out += kReplacement;
    clean = ++at;
  }
  out.append(text.substr(clean));
}

std::string asciiFallback(std::string_view text, char replacement) {
  std::string out;
  out.reserve(text.size());
  size_t clean = 0;  // start of the ASCII run not yet appended
  size_t at = 0;
  while ((at = asciiRunEnd(text, at)) < text.size()) {
    out.append(text.substr(clean, at - clean));
    out += replacement;
    const auto decoded = decodeUtf8(text.substr(at));
    clean = at += decoded ? decoded->length : 1;
  }
  out.append(text.substr(clean));
  return out;
}

std::string_view trimSpaces(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

namespace {

// The length of the white-space character that starts (or, with `atEnd`, ends) `text`; 0 when
// there is none.
std::size_t whiteSpaceLength(std::string_view text, bool atEnd) {
  if (text.empty()) return 0;
  const char ascii = atEnd ? text.back() : text.front();
  if (ascii == ' ' || (ascii >= '\t' && ascii <= '\r')) return 1;
  static constexpr std::string_view kUnicodeSpaces[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
      "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (const std::string_view space : kUnicodeSpaces) {
    if (atEnd ? text.ends_with(space) : text.starts_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
  while (const std::size_t n = whiteSpaceLength(text, false)) text.remove_prefix(n);
  while (const std::size_t n = whiteSpaceLength(text, true)) text.remove_suffix(n);
  return text;
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

bool unreservedByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Keeps what `kept` accepts, writes a space as `space` when it is set, and every other byte as %XX.
template <typename Kept>
std::string percentEscape(std::string_view text, Kept kept, char space) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (kept(c)) {
      out += c;
    } else if (c == ' ' && space != '\0') {
      out += space;
    } else {
      out += '%';
      out += kUpperHex[byte >> 4U];
      out += kUpperHex[byte & 0x0FU];
    }
  }
  return out;
}

}  // namespace

std::string queryEscape(std::string_view text) { return percentEscape(text, unreservedByte, '+'); }

std::string pathSegmentEscape(std::string_view text) {
  return percentEscape(
      text,
      [](char c) {
        return unreservedByte(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' ||
               c == '@';
      },
      '\0');
}

std::string attrCharEscape(std::string_view text) {
  return percentEscape(
      text,
      [](char c) {
        return unreservedByte(c) || c == '!' || c == '#' || c == '$' || c == '&' || c == '+' ||
               c == '^' || c == '`' || c == '|';
      },
      '\0');
}

}  // namespace solbrane
