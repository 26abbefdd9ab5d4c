/*
 * Reads and writes whole files through POSIX calls, going on after a signal interrupts a read or
 * write and turning other failures into an Error with the path and errno's text. New contents go
 * to a ".tmp" file that is synced and then renamed over the target, so the path never names a
 * half-written file.
 */
#include "core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/system_error.h"

namespace solbrane {
namespace {

Error systemError(std::string_view what, const std::filesystem::path& path) {
  return Error{fmt::format("{} {}: {}", what, path.string(), errnoText(errno))};
}

}  // namespace

Result<std::string> readWholeFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path);
  std::string contents;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before close(), which may overwrite errno.
      const Error failure = systemError("read", path);
      ::close(fd);
      return failure;
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return contents;
}

Status writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                           mode_t mode) {
  // In the target's own directory, because rename() cannot move a file to another filesystem.
  const std::filesystem::path temporary = path.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return systemError("create", temporary);
  (void)::fchmod(fd, mode);
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const Error failure = systemError("write", temporary);
      ::close(fd);
      ::unlink(temporary.c_str());
      return failure;
    }
    // write() may take fewer bytes than offered; the loop continues with the rest.
    contents.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const Error failure = systemError("sync", temporary);
    ::unlink(temporary.c_str());
    return failure;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const Error failure = systemError("rename", temporary);
    ::unlink(temporary.c_str());
    return failure;
  }
  return success();
}

}  // namespace solbrane
