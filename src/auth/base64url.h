#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace solbrane {

// Base64 with the URL alphabet and no padding, as token segments are written.
std::string base64UrlEncode(std::string_view bytes);

// Strict decoding: only the URL alphabet, no padding, no stray trailing bits; nothing when the
// text is not such an encoding.
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace solbrane
