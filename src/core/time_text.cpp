/*
 * Turns an instant of the system clock into zero-padded text, in the process's local zone or in
 * UTC. The local forms share localParts, which breaks the instant down by the C library's zone
 * rules and hands back the UTC offset as well; localDateMinute is cut from the text of
 * localDateTime. No state is kept between calls.
 */
#include "core/time_text.h"

#include <ctime>

#include <fmt/format.h>

namespace solbrane {
namespace {

std::tm localParts(SystemTime t, long& offsetSeconds) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm parts{};
  localtime_r(&secs, &parts);
  offsetSeconds = parts.tm_gmtoff;
  return parts;
}

}  // namespace

std::string rfc3339Local(SystemTime t) {
  long offset = 0;
  const std::tm p = localParts(t, offset);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", p.tm_year + 1900,
                                p.tm_mon + 1, p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec);
  if (offset == 0) return out + "Z";
  const char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first, since division would lose it for offsets under an hour. -12600
  // gives "-03:30": 12600 / 3600 = 3 and 210 % 60 = 30.
  const long magnitude = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02}:{:02}", sign, magnitude / 3600, magnitude / 60 % 60);
}

std::string rotationStampUtc(SystemTime t) {
  const auto sinceEpoch = t.time_since_epoch();
  // Rounding down, not towards zero, keeps the milliseconds from going negative before 1970: -0.25
  // s becomes second -1 plus 750 ms.
  auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - secs);
  const std::time_t asTime = static_cast<std::time_t>(secs.count());
  std::tm p{};
  gmtime_r(&asTime, &p);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", p.tm_year + 1900, p.tm_mon + 1,
                     p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec, millis.count());
}

std::string localDateTime(SystemTime t) {
  long offset = 0;
  const std::tm p = localParts(t, offset);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", p.tm_year + 1900, p.tm_mon + 1,
                     p.tm_mday, p.tm_hour, p.tm_min, p.tm_sec);
}

std::string localDateMinute(SystemTime t) {
  std::string text = localDateTime(t);
  text.resize(text.size() - 3);  // without ":ss"
  return text;
}

}  // namespace solbrane
