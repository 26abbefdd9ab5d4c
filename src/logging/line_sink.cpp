/*
 * Writes bytes to standard error, continuing after short writes and repeating interrupted calls.
 */
#include "logging/line_sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "core/system_error.h"

namespace solbrane {

Status StderrSink::write(std::string_view bytes) {
  // Static, so that all instances share one lock, as they share one descriptor.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{std::string("write standard error: ") + errnoText(errno)};
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return success();
}

}  // namespace solbrane
