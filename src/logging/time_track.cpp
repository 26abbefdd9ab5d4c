/*
 * Turns a start time into a trace line, checking the level first so disabled tracing formats no
 * duration.
 */
#include "logging/time_track.h"

#include "core/duration_text.h"
#include "logging/logger.h"

namespace solbrane {

void timeTrack(std::chrono::steady_clock::time_point start, std::string_view name) {
  if (!logger().enabled(LogLevel::Trace)) return;
  logger().trace("{} took {}", name, durationText(std::chrono::steady_clock::now() - start));
}

}  // namespace solbrane
