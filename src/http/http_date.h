// HTTP dates: the form answers carry (Last-Modified) and the three forms requests may send
// (If-Modified-Since, If-Range).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace solbrane {

// "Sun, 06 Nov 1994 08:49:37 GMT" for the second `t` (UTC), whatever the process locale.
std::string httpDate(std::time_t t);

// The second named by an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), an RFC 850 date
// ("Sunday, 06-Nov-94 08:49:37 GMT") or an asctime date ("Sun Nov  6 08:49:37 1994"); nothing
// for any other text.
std::optional<std::time_t> parseHttpDate(std::string_view text);

}  // namespace solbrane
