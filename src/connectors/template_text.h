// Pieces of the connectors' JSON templates.
#pragma once

#include <string>
#include <string_view>

#include "core/json_text.h"

namespace solbrane {

// `,"key":"text"`, the text escaped for the inside of a JSON string.
inline void appendTextMember(std::string& out, std::string_view key, std::string_view text) {
  out += ",\"";
  out += key;
  out += "\":\"";
  appendJsonEscaped(out, text);
  out += '"';
}

}  // namespace solbrane
