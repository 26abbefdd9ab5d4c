// Small text helpers shared by the logger, the configuration decoder and the JSON decoders.
#pragma once

#include <string>
#include <string_view>

namespace solbrane {

// Double-quoted form with backslash escapes: \" \\ \a \b \f \n \r \t \v, other control
// characters and invalid UTF-8 bytes as \xNN, non-printing code points as \uNNNN; printable
// UTF-8 text is kept as it is.
std::string quoteText(std::string_view text);

// Whether a JSON object key names the same field as `b` without regard to letter case. Meant
// for matching against ASCII field names: ASCII letters fold, and so do the two non-ASCII
// letters whose simple case folding is ASCII ("ſ" matches "s", the Kelvin sign matches "k").
bool equalFoldKey(std::string_view a, std::string_view b);

// Whether every byte is below 0x80.
bool isAscii(std::string_view text);

// Appends `text` with U+FFFD for each byte that does not start a valid UTF-8 sequence (a cut
// sequence, an overlong form, a surrogate, a byte from another code page), as the JSON writers
// here and the peers' JSON decoders do: decoded texts stay valid UTF-8 in files and bodies.
void appendValidUtf8(std::string& out, std::string_view text);

// Each ASCII byte kept, and each other character (a valid UTF-8 sequence, or one byte that does
// not start one) written as one `replacement`.
std::string asciiFallback(std::string_view text, char replacement);

// Removes leading and trailing space characters (' ' only, not tabs or line breaks).
std::string_view trimSpaces(std::string_view text);

// Removes leading and trailing blanks (spaces and tabs), as around HTTP header values.
std::string_view trimBlanks(std::string_view text);

// Removes leading and trailing white space: ASCII space, tab, line feed, vertical tab, form feed,
// carriage return, and the Unicode spaces U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
std::string_view trimWhiteSpace(std::string_view text);

std::string toLowerAscii(std::string_view text);

// Query-string and form escaping: letters, digits and "-._~" kept, a space as "+", every other
// byte as %XX.
std::string queryEscape(std::string_view text);

// One segment of a URL path: letters, digits, "-._~" and "$&+:=@" kept, every other byte (a
// space, "/", "?", ...) as %XX, so that the text stays inside its segment.
std::string pathSegmentEscape(std::string_view text);

// The value characters of an extended header parameter (RFC 8187 attr-char: letters, digits and
// "!#$&+-.^_`|~") kept, every other byte as %XX.
std::string attrCharEscape(std::string_view text);

}  // namespace solbrane
