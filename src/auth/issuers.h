// The four token issuers: they differ only in the lifetime of the tokens they issue.
#pragma once

#include <chrono>
#include <string_view>

namespace solbrane {

struct TokenIssuer {
  std::string_view name;
  std::chrono::seconds lifetime;
  std::string_view realm;
};

inline constexpr TokenIssuer kAuthMiddleware{"authMiddleware", std::chrono::seconds(900),
                                             "Kestrova solbrane auth Middleware"};
inline constexpr TokenIssuer kAuthComponentMiddleware{
    "authComponentMiddleware", std::chrono::seconds(5'184'000),
    "Kestrova solbrane auth component Middleware"};
inline constexpr TokenIssuer kAuthComponent1YearMiddleware{
    "authComponent1YearMiddleware", std::chrono::seconds(31'536'000),
    "Kestrova solbrane auth component Middleware"};
inline constexpr TokenIssuer kAuthComponent15YearsMiddleware{
    "authComponent15YearsMiddleware", std::chrono::seconds(473'040'000),
    "Kestrova solbrane auth component Middleware"};

// Only the people's issuer refreshes, within this window after the token's "orig_iat".
inline constexpr std::chrono::seconds kRefreshWindow{900};

}  // namespace solbrane
