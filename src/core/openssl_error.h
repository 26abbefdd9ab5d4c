// The text of OpenSSL's oldest queued error, for failure values. Header-only: only the folders
// that link OpenSSL include it.
#pragma once

#include <openssl/err.h>

#include <string>

namespace solbrane {

inline std::string openSslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

}  // namespace solbrane
