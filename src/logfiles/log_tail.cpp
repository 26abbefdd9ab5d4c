#include "logfiles/log_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/json_text.h"
#include "core/system_error.h"

namespace solbrane {

std::int64_t tailByteCount(std::string_view text) {
  // from_chars takes a minus sign but not a plus sign.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  std::int64_t count = 0;
  const char* end = text.data() + text.size();
  const auto parsed = std::from_chars(text.data(), end, count);
  if (parsed.ec != std::errc{} || parsed.ptr != end || count < 0) return 0;
  return count;
}

LogTail readLogTail(const std::filesystem::path& file, std::int64_t count) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {LogTail::Failure::kOpen, {}, errnoText()};
  LogTail tail;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    tail = {LogTail::Failure::kRead, {}, errnoText()};
  } else {
    const std::int64_t size = info.st_size;
    const std::int64_t start = size - count < 0 ? 0 : size - count;
    tail.bytes.resize(static_cast<size_t>(size - start));
    size_t done = 0;
    while (done < tail.bytes.size()) {
      const ssize_t got = ::pread(fd, tail.bytes.data() + done, tail.bytes.size() - done,
                                  static_cast<off_t>(start) + static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // Only a truncation can end the file before the size just seen.
        tail = {LogTail::Failure::kRead, {}, got == 0 ? "EOF" : errnoText()};
        break;
      }
      done += static_cast<size_t>(got);
    }
  }
  ::close(fd);
  return tail;
}

std::string tailJson(std::string_view bytes) {
  std::string body;
  body.reserve(bytes.size() + bytes.size() / 8 + 4);
  appendJsonString(body, bytes);
  // The line feed goes in before the closing quotation mark, escaped as the writer would.
  body.insert(body.size() - 1, "\\n");
  return body;
}

}  // namespace solbrane
