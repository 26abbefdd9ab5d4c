#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace solbrane {

// The system's text for an errno value; unlike strerror, safe to call from any thread.
inline std::string errnoText(int error = errno) { return std::generic_category().message(error); }

}  // namespace solbrane
