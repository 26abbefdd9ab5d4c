// What this build is: its version and the platform it runs on.
#pragma once

#include <string_view>

namespace solbrane {

inline constexpr std::string_view kVersion = "v1.0.0";

// The platform the binary runs on: as reported to the management web server, and as named to
// the operator.
#ifdef _WIN32
inline constexpr std::string_view OS = "windows";
inline constexpr std::string_view kPlatformName = "Windows";
#else
inline constexpr std::string_view OS = "linux";
inline constexpr std::string_view kPlatformName = "Linux";
#endif

}  // namespace solbrane
