#pragma once

#include <chrono>
#include <string>

namespace solbrane {

using SystemTime = std::chrono::system_clock::time_point;

// Local time in RFC 3339 form to the second: "2024-03-01T10:15:00+01:00", or "...Z" when the
// local zone is UTC at that instant.
std::string rfc3339Local(SystemTime t);

// UTC time as used in rotated file names: "2024-03-01T09-15-00.000".
std::string rotationStampUtc(SystemTime t);

// Local time as "2024-03-01 10:15:00".
std::string localDateTime(SystemTime t);

// Local time to the minute, as "2024-03-01 10:15".
std::string localDateMinute(SystemTime t);

}  // namespace solbrane
