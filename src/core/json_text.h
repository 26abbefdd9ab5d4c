#pragma once

#include <string>
#include <string_view>

namespace solbrane {

// Appends `text` as a JSON string: quotes, backslashes and control characters escaped, <, >
// and & written as \u003c, \u003e and \u0026, the two Unicode line separators escaped, and
// invalid UTF-8 replaced by U+FFFD, so that the result is always valid JSON.
void appendJsonString(std::string& out, std::string_view text);

// The inside of such a string, without the quotation marks: for a string built from parts.
void appendApiEscaped(std::string& out, std::string_view text);

// Appends `text` escaped for the inside of a JSON string, as the connectors' templates write it:
// quotation marks, backslashes and control characters escaped, every other byte unchanged.
void appendJsonEscaped(std::string& out, std::string_view text);

// Whether `text` is a number in JSON syntax: optional minus, an integer part without superfluous
// leading zeros, optional fraction, optional exponent.
bool isJsonNumber(std::string_view text);

}  // namespace solbrane
