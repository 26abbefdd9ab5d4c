#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace solbrane {

// The value of the first cookie named `name` in the request's Cookie headers, percent-decoded;
// nothing when there is none.
std::optional<std::string> cookieValue(const HttpRequest& request, std::string_view name);

// A Set-Cookie value: "<name>=<value>; Path=<path>; Max-Age=<n>; HttpOnly; Secure;
// SameSite=Strict". SameSite=Strict keeps browsers from sending the cookie with a request that
// another site started (a cross-site form or link), which would otherwise act with the user's
// token; Secure (for a relay served over HTTPS) keeps them from sending it over plain HTTP.
std::string setCookieText(std::string_view name, std::string_view value, std::string_view path,
                          long maxAge, bool httpOnly, bool secure);

// Percent-decoding of form and query values ("+" is a blank); nothing when malformed.
std::optional<std::string> formUnescape(std::string_view text);

// The first value of `name` in url-encoded "a=1&b=2" text; pairs that do not decode are
// skipped. Nothing when the name is absent.
std::optional<std::string> formValue(std::string_view encoded, std::string_view name);

}  // namespace solbrane
