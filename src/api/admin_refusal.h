// The rights rule as the administrators' routes apply it: a refusal answer and its log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/router.h"

namespace solbrane {

inline constexpr std::string_view kNoRightsMessage =
    "You don't have the rights to perform this action";

// Nothing when the token's group is admin; otherwise logs "<handler> - [<user>][<group>] You
// don't have the rights to perform this action" at error level and gives the 401 answer
// {"code":401,"message":<message>}.
std::optional<HttpResponse> refusedUnlessAdmin(const RequestContext& context,
                                               std::string_view handler,
                                               std::string_view message = kNoRightsMessage);

// The handlers' own expiry test as the maintenance and settings routes answer it: nothing while
// the token's "exp" lies after `nowSeconds`; otherwise logs "<handler> - Token expired!" at
// debug level and gives 200 {"code":200,"message":"token expired"}.
std::optional<HttpResponse> tokenExpiredAnswer(const RequestContext& context,
                                               std::string_view handler, int64_t nowSeconds);

}  // namespace solbrane
