#include "core/charset_text.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "core/text.h"

namespace solbrane {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// A conversion descriptor from one character set to UTF-8, closed on every way out.
class ToUtf8 {
 public:
  explicit ToUtf8(const char* from) : cd_(iconv_open("UTF-8", from)) {}
  ~ToUtf8() {
    if (ok()) iconv_close(cd_);
  }
  ToUtf8(const ToUtf8&) = delete;
  ToUtf8& operator=(const ToUtf8&) = delete;

  // False when iconv does not know the character set.
  bool ok() const { return cd_ != kFailed; }

  // `in` in UTF-8; each sequence the character set does not define (or that the text cuts
  // short) loses `unit` bytes, which become U+FFFD, or the C1 control of the same number with
  // `c1Controls` when the byte is one.
  std::string convert(std::string_view in, std::size_t unit, bool c1Controls) {
    std::string out(in.size() + in.size() / 2 + 16, '\0');
    // iconv's signature is not const-correct; it only reads the input.
    char* inPtr = const_cast<char*>(in.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    std::size_t inLeft = in.size();
    std::size_t written = 0;
    const auto room = [&](std::size_t bytes) {
      if (out.size() - written < bytes) out.resize(std::max(out.size() * 2, written + bytes));
    };
    while (true) {
      char* outPtr = out.data() + written;
      std::size_t outLeft = out.size() - written;
      // With the input consumed, the same call flushes a stateful encoding's shift state.
      const std::size_t done = inLeft > 0 ? iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft)
                                          : iconv(cd_, nullptr, nullptr, &outPtr, &outLeft);
      written = out.size() - outLeft;
      if (done != static_cast<std::size_t>(-1)) {
        if (inLeft == 0) break;
        continue;
      }
      if (errno == E2BIG) {
        room(out.size());
        continue;
      }
      if (inLeft == 0) break;  // a flush that failed otherwise: nothing left to convert
      // EILSEQ or EINVAL: an undefined or cut sequence at inPtr.
      const auto byte = static_cast<unsigned char>(*inPtr);
      room(kReplacementCharacter.size());
      if (c1Controls && byte >= 0x80 && byte <= 0x9F) {
        out[written++] = '\xC2';
        out[written++] = static_cast<char>(byte);
      } else {
        std::copy(kReplacementCharacter.begin(), kReplacementCharacter.end(),
                  out.begin() + static_cast<std::ptrdiff_t>(written));
        written += kReplacementCharacter.size();
      }
      const std::size_t skip = std::min(unit, inLeft);
      inPtr += skip;
      inLeft -= skip;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(written);
    return out;
  }

 private:
  static inline const iconv_t kFailed = reinterpret_cast<iconv_t>(-1);  // NOLINT
  iconv_t cd_;
};

// Whether `text` is valid UTF-8; with `cutAllowed`, a character cut short by the end of `text`
// counts as valid.
bool isValidUtf8(std::string_view text, bool cutAllowed) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;   // bounds of the second byte, which rule out overlong forms,
    unsigned char high = 0xBF;  // surrogates and code points above U+10FFFF
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k == text.size()) return cutAllowed;
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

bool isCharsetNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':' || c == '+';
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The charset that the first meta tag declaring one names, in lower case.
std::optional<std::string> metaCharset(std::string_view head) {
  const std::string lower = toLowerAscii(head);
  for (std::size_t at = lower.find("<meta"); at != std::string::npos;
       at = lower.find("<meta", at + 1)) {
    const std::string_view tag =
        std::string_view(lower).substr(at, lower.find('>', at) - at);  // to the end when open
    for (std::size_t c = tag.find("charset"); c != std::string_view::npos;
         c = tag.find("charset", c + 1)) {
      std::size_t i = c + 7;
      while (i < tag.size() && isSpace(tag[i])) ++i;
      if (i == tag.size() || tag[i] != '=') continue;
      ++i;
      while (i < tag.size() && isSpace(tag[i])) ++i;
      // A page kept inside a JSON text has its quotes escaped.
      if (i + 1 < tag.size() && tag[i] == '\\' && (tag[i + 1] == '"' || tag[i + 1] == '\'')) ++i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) ++i;
      const std::size_t start = i;
      while (i < tag.size() && isCharsetNameByte(tag[i])) ++i;
      if (i > start) return std::string(tag.substr(start, i - start));
    }
  }
  return std::nullopt;
}

bool namesUnicode(std::string_view charset) {
  std::string bare;
  for (const char c : charset) {
    if (c != '-' && c != '_') bare += c;
  }
  return bare == "utf8" || bare == "utf16" || bare == "utf16le" || bare == "utf16be";
}

std::string fromWindows1252(std::string text) {
  if (isAscii(text)) return text;
  ToUtf8 cd("WINDOWS-1252");
  if (!cd.ok()) return text;  // only without the system's conversion modules
  return cd.convert(text, 1, true);
}

}  // namespace

std::string utf8FromSniffedText(std::string text) {
  const std::string_view all(text);
  if (all.starts_with("\xEF\xBB\xBF")) return std::string(all.substr(3));
  for (const auto& [mark, charset] : {std::pair{std::string_view("\xFF\xFE"), "UTF-16LE"},
                                      std::pair{std::string_view("\xFE\xFF"), "UTF-16BE"}}) {
    if (all.starts_with(mark)) {
      ToUtf8 cd(charset);
      if (cd.ok()) return cd.convert(all.substr(2), 2, false);
    }
  }

  const std::string_view head = all.substr(0, kCharsetSniffBytes);
  if (const std::optional<std::string> charset = metaCharset(head)) {
    if (namesUnicode(*charset)) return text;
    ToUtf8 cd(charset->c_str());
    if (cd.ok()) return cd.convert(all, 1, false);
  }

  if (!isAscii(head) && isValidUtf8(head, all.size() > head.size())) return text;
  return fromWindows1252(std::move(text));
}

}  // namespace solbrane
