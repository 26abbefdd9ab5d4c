// Conversion of stored texts of unknown character set to UTF-8, for the routes whose answers
// monitoring tools read as UTF-8 text. Only the start of the text is looked at, so that a large
// answer costs one scan when it needs no conversion.
#pragma once

#include <cstddef>
#include <string>

namespace solbrane {

// How many bytes at the start of a text decide its character set.
inline constexpr std::size_t kCharsetSniffBytes = 1024;

// The text in UTF-8, the character set chosen from its first kCharsetSniffBytes bytes:
//   1. a byte-order mark (UTF-8, UTF-16LE, UTF-16BE) selects its encoding; the mark is dropped;
//   2. else an HTML meta declaration of a charset ("<meta charset=...>" or "charset=" within a
//      meta's content) selects that character set, converted with iconv; a name iconv does not
//      know is passed over as if there were no declaration, and UTF-8 or UTF-16 pass unchanged
//      (an ASCII declaration cannot sit in a UTF-16 text);
//   3. else, when those bytes hold a byte of 0x80 or above and are valid UTF-8 (a character cut
//      by the limit is ignored), the text is unchanged;
//   4. else the whole text is read as Windows-1252; pure ASCII is unchanged.
// Bytes the chosen character set does not define become U+FFFD, but the five bytes Windows-1252
// leaves undefined, which become the C1 controls of the same number.
std::string utf8FromSniffedText(std::string text);

}  // namespace solbrane
