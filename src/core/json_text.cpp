#include "core/json_text.h"

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace solbrane {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Quotation mark, backslash and the control characters; false for every other byte.
bool appendControlEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      break;
  }
  if (c >= 0x20) return false;
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
  return true;
}

// Which bytes end a plain run: bit 1 for every JSON string (controls, quotation mark,
// backslash), bit 2 also for the API's strings (<, > and &, and bytes from 0x80 on, which are
// checked as UTF-8 there).
constexpr unsigned char kPlainEnds = 1;
constexpr unsigned char kApiEnds = 2;

constexpr std::array<unsigned char, 256> runEnds() {
  std::array<unsigned char, 256> table{};
  for (unsigned c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\') {
      table[c] = kPlainEnds | kApiEnds;
    } else if (c >= 0x80 || c == '<' || c == '>' || c == '&') {
      table[c] = kApiEnds;
    }
  }
  return table;
}
constexpr std::array<unsigned char, 256> kRunEnds = runEnds();

#if defined(__SSE2__)
// The length of the leading whole 16-byte blocks of `text` without any byte that `ends` stops
// at: results are long runs of plain text, and a block is tested at once rather than a byte.
std::size_t plainBlocks(std::string_view text, unsigned char ends) {
  constexpr std::size_t kBlock = 16;
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i ampersand = _mm_set1_epi8('&');
  const bool api = (ends & kApiEnds) != 0;
  std::size_t i = 0;
  for (; i + kBlock <= text.size(); i += kBlock) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // Signed, below ' ' holds the controls and every byte from 0x80 on.
    __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash));
    if (api) {
      stop = _mm_or_si128(stop, _mm_cmplt_epi8(bytes, space));
      stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(bytes, less),
                                             _mm_or_si128(_mm_cmpeq_epi8(bytes, greater),
                                                          _mm_cmpeq_epi8(bytes, ampersand))));
    } else {
      // Bytes from 0x80 on pass: only the controls among the signed small ones stop.
      stop = _mm_or_si128(stop, _mm_andnot_si128(_mm_cmplt_epi8(bytes, _mm_setzero_si128()),
                                                 _mm_cmplt_epi8(bytes, space)));
    }
    if (_mm_movemask_epi8(stop) != 0) break;
  }
  return i;
}
#else
std::size_t plainBlocks(std::string_view, unsigned char) { return 0; }
#endif

// The length of the run at the start of `text` made only of bytes that `ends` lets through.
std::size_t plainRun(std::string_view text, unsigned char ends) {
  std::size_t i = plainBlocks(text, ends);
  while (i < text.size() && (kRunEnds[static_cast<unsigned char>(text[i])] & ends) == 0) ++i;
  return i;
}

}  // namespace

void appendJsonEscaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  while (!text.empty()) {
    // Plain runs are copied whole; results are mostly plain text.
    const std::size_t run = plainRun(text, kPlainEnds);
    out.append(text.substr(0, run));
    text.remove_prefix(run);
    if (text.empty()) break;
    appendControlEscape(out, static_cast<unsigned char>(text.front()));
    text.remove_prefix(1);
  }
}

// A JSON string as the API writes it: markup characters, controls and the two Unicode line
// separators escaped, invalid UTF-8 replaced by U+FFFD.
void appendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  appendApiEscaped(out, text);
  out += '"';
}

void appendApiEscaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (const std::size_t run = plainRun(text.substr(i), kApiEnds); run > 0) {
      out.append(text.substr(i, run));
      i += run;
      if (i == text.size()) break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (appendControlEscape(out, c)) continue;
    switch (c) {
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
}

}  // namespace solbrane

namespace solbrane {

bool isJsonNumber(std::string_view text) {
  std::size_t i = 0;
  const auto digitAt = [&](std::size_t at) {
    return at < text.size() && text[at] >= '0' && text[at] <= '9';
  };
  const auto skipDigits = [&] {
    const std::size_t start = i;
    while (digitAt(i)) ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (!digitAt(i)) return false;
  if (text[i] == '0') {
    ++i;  // a leading zero stands alone
  } else {
    skipDigits();
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!skipDigits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!skipDigits()) return false;
  }
  return i == text.size();
}

}  // namespace solbrane
