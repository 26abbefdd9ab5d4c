// The last bytes of the service log, as GET /partServerlogfile/:nbbytes gives them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace solbrane {

// The byte count of the route: base-10 64-bit integer with an optional sign; a text that does
// not parse (out of range included) and a negative count both count as 0.
std::int64_t tailByteCount(std::string_view text);

struct LogTail {
  enum class Failure { kNone, kOpen, kRead };
  Failure failure = Failure::kNone;
  std::string bytes;  // kNone: the bytes read
  std::string error;  // kOpen, kRead: the system's reason
};

// The last `count` bytes (count >= 0) of `file` as it stood when opened: the window ends at the
// size seen then, however much is appended meanwhile; a count beyond the size gives the whole
// file.
LogTail readLogTail(const std::filesystem::path& file, std::int64_t count);

// The answer body: `bytes` and a line feed as one JSON string, invalid UTF-8 (a character cut at
// the start of the window) as U+FFFD.
std::string tailJson(std::string_view bytes);

}  // namespace solbrane
