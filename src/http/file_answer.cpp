/*
 * Serves one regular file from a single open descriptor, so type, size, mtime and bytes all belong
 * to the same file even if the path is replaced meanwhile. fileAnswer opens and checks the file,
 * settles If-Modified-Since, then lets rangeAsk turn the Range header into a byte range, which
 * readRange loads into memory. Failures on the way become short text answers.
 */
#include "http/file_answer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "core/text.h"
#include "http/http_date.h"

namespace solbrane {
namespace http = boost::beast::http;
namespace {

// Start and length rather than first and last byte, so that an empty file can be expressed as {0,
// 0}.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// What the Range header asks of a file of `size` bytes.
struct RangeAsk {
  // kWhole also stands for a header that is to be ignored; `range` has a meaning for kPart only.
  enum Kind { kWhole, kPart, kUnsatisfiable } kind = kWhole;
  ByteRange range;
};

// The whole text must be digits: a sign, a blank inside or a number beyond 64 bits gives nothing,
// and rangeAsk then ignores the header.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  if (text.empty()) return std::nullopt;
  const auto parsed = std::from_chars(text.data(), end, value);
  if (parsed.ec != std::errc{} || parsed.ptr != end) return std::nullopt;
  return value;
}

// For a file of 1000 bytes, "bytes=200-299" gives {200, 100}, "bytes=900-5000" is cut to {900,
// 100}, "bytes=-300" gives {700, 300} and "bytes=1000-" is unsatisfiable.
RangeAsk rangeAsk(std::string_view header, std::uint64_t size) {
  header = trimBlanks(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || toLowerAscii(header.substr(0, kUnit.size())) != kUnit) {
    return {};
  }
  const std::string_view spec = trimBlanks(header.substr(kUnit.size()));
  const size_t dash = spec.find('-');
  // Several ranges would need a multipart answer: the whole file is an allowed answer instead.
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return {};
  const std::string_view firstText = trimBlanks(spec.substr(0, dash));
  const std::string_view lastText = trimBlanks(spec.substr(dash + 1));
  if (firstText.empty()) {
    const auto suffix = decimal(lastText);
    if (!suffix) return {};
    // A suffix counts bytes from the end, so a suffix of none, or an empty file, leaves nothing to
    // send.
    if (*suffix == 0 || size == 0) return {RangeAsk::kUnsatisfiable, {}};
    // A suffix longer than the file means all of it; without the cut, size - length would wrap
    // below zero.
    const std::uint64_t length = std::min(*suffix, size);
    return {RangeAsk::kPart, {size - length, length}};
  }
  const auto first = decimal(firstText);
  if (!first) return {};
  // The test for zero keeps size - 1 from wrapping. The 0 is not used, as an empty file is found
  // unsatisfiable below.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!lastText.empty()) {
    const auto asked = decimal(lastText);
    // A reversed range such as "bytes=5-2" is bad syntax, not an unsatisfiable range, so this
    // comes before the comparison with the size.
    if (!asked || *asked < *first) return {};
    last = std::min(*asked, last);
  }
  if (*first >= size) return {RangeAsk::kUnsatisfiable, {}};
  return {RangeAsk::kPart, {*first, last - *first + 1}};
}

HttpResponse errorText(HttpStatus status, std::string body) {
  return makeAnswer(status, kTextType, std::move(body));
}

HttpResponse openFailure(int error) {
  if (error == ENOENT || error == ENOTDIR)
    return errorText(HttpStatus::not_found, "404 page not found");
  if (error == EACCES || error == EPERM) return errorText(HttpStatus::forbidden, "403 Forbidden");
  return errorText(HttpStatus::internal_server_error, "500 Internal Server Error");
}

// Closes the descriptor on every way out.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, by then perhaps reused for another file.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// `range.length` bytes from `range.first`; nothing when the file gives fewer or fails.
std::optional<std::string> readRange(int fd, ByteRange range) {
  std::string bytes(range.length, '\0');
  std::uint64_t done = 0;
  while (done < range.length) {
    const ssize_t got = ::pread(fd, bytes.data() + done, range.length - done,
                                static_cast<off_t>(range.first + done));
    // pread may be interrupted by a signal or return fewer bytes than asked, hence the loop. Zero
    // means the file became shorter after its size was taken; the read then fails as a whole,
    // since a short body would not match the announced length.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    done += static_cast<std::uint64_t>(got);
  }
  return bytes;
}

}  // namespace

HttpResponse fileAnswer(const HttpRequest& request, const std::filesystem::path& path,
                        std::string_view contentType) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe; the type
  // check below then turns the pipe down.
  const OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // errno is read before another call can change it.
  if (file.fd() < 0) return openFailure(errno);
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return openFailure(errno);
  // Folders, devices and pipes are no stored files.
  if (!S_ISREG(info.st_mode)) return openFailure(ENOENT);

  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  // HTTP dates carry whole seconds, so the fraction of the mtime is left out of every comparison.
  const std::time_t modified = info.st_mtim.tv_sec;
  const std::string lastModified = httpDate(modified);

  if (request.find(http::field::if_none_match) == request.end()) {
    // A missing header reads as empty text, which does not parse as a date, so the request goes on
    // as an unconditional one.
    const auto since = parseHttpDate(request[http::field::if_modified_since]);
    if (since && modified <= *since) {
      HttpResponse answer{HttpStatus::not_modified, 11};
      answer.set(http::field::last_modified, lastModified);
      return answer;
    }
  }

  RangeAsk ask;
  const auto rangeHeader = request.find(http::field::range);
  if (rangeHeader != request.end()) {
    const auto ifRange = request.find(http::field::if_range);
    // An If-Range that is no date, such as an entity tag, parses to nothing and so differs from
    // the mtime: the Range is dropped and the whole file sent. The date must be equal, not just
    // newer, as the client wants to complete the very version it holds.
    const bool current = ifRange == request.end() || parseHttpDate(ifRange->value()) == modified;
    if (current) ask = rangeAsk(rangeHeader->value(), size);
  }
  if (ask.kind == RangeAsk::kUnsatisfiable) {
    HttpResponse answer = errorText(HttpStatus::range_not_satisfiable, "");
    answer.set(http::field::content_range, "bytes */" + std::to_string(size));
    answer.set(http::field::last_modified, lastModified);
    answer.content_length(0);
    return answer;
  }
  // An empty file sent whole is {0, 0}: readRange then reads nothing and returns an empty body,
  // not a failure.
  const ByteRange range = ask.kind == RangeAsk::kPart ? ask.range : ByteRange{0, size};
  auto bytes = readRange(file.fd(), range);
  if (!bytes) return errorText(HttpStatus::internal_server_error, "500 Internal Server Error");

  HttpResponse answer =
      makeAnswer(ask.kind == RangeAsk::kPart ? HttpStatus::partial_content : HttpStatus::ok,
                 contentType, std::move(*bytes));
  answer.set(http::field::last_modified, lastModified);
  answer.set(http::field::accept_ranges, "bytes");
  if (ask.kind == RangeAsk::kPart) {
    // The last position is inclusive: {900, 100} of 1000 bytes is written "bytes 900-999/1000".
    answer.set(http::field::content_range, "bytes " + std::to_string(range.first) + "-" +
                                               std::to_string(range.first + range.length - 1) +
                                               "/" + std::to_string(size));
  }
  answer.content_length(range.length);
  return answer;
}

}  // namespace solbrane
