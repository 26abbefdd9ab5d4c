// A stored file answered to a GET by the usual static-file rules.
#pragma once

#include <filesystem>
#include <string_view>

#include "http/message.h"

namespace solbrane {

// Answers `request` with the regular file at `path`, typed `contentType`:
// - 200 with the whole file, Content-Length, Last-Modified (the file's mtime) and
//   Accept-Ranges: bytes;
// - 304 with no body when If-Modified-Since (honoured only without If-None-Match) is a date
//   not older than the mtime in whole seconds;
// - 206 with Content-Range for a Range of one byte range ("bytes=a-b", "bytes=a-",
//   "bytes=-n") of which some byte lies in the file, 416 with "Content-Range: bytes */size"
//   when none does; a Range of several ranges, of another unit or of bad syntax is ignored, and
//   so is any Range when If-Range is not the file's Last-Modified date;
// - 404 "404 page not found" when there is no regular file at `path`, 403 "403 Forbidden"
//   when it may not be opened, 500 "500 Internal Server Error" when it cannot be read (text).
// The bytes answered are read into the body: the caller bounds the size of what it serves.
HttpResponse fileAnswer(const HttpRequest& request, const std::filesystem::path& path,
                        std::string_view contentType);

}  // namespace solbrane
