/*
 * Tests how a stored file is answered over HTTP: whole, in part, not modified, or refused. The
 * fixture writes a 20-byte file with a fixed modification time, and answer() builds a GET request
 * with the row's headers and passes it to fileAnswer. The table then checks status, body and
 * headers together, because the conditions affect each other. The date functions behind those
 * headers are tested at the end.
 */
#include "http/file_answer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "http/http_date.h"
#include "temp_dir.h"

namespace solbrane {
namespace {

namespace http = boost::beast::http;

// Each digit stands at its own offset and the letters start at offset 10, so a range can be
// checked by eye: 10-12 is "abc".
constexpr std::string_view kContent = "0123456789abcdefghij";  // 20 bytes
constexpr std::time_t kModified = 1700000000;                  // Tue, 14 Nov 2023 22:13:20 GMT
constexpr std::string_view kModifiedText = "Tue, 14 Nov 2023 22:13:20 GMT";

struct Header {
  http::field name;
  std::string value;
};

struct Case {
  const char* what;
  std::vector<Header> headers;
  int status;
  std::string body;
  std::string contentRange;  // empty: none
};

class FileAnswer : public testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.path() / "stored.bin";
    // The temporary stream is closed at the end of this statement. The time must be set after
    // that, or the write could move it again.
    std::ofstream(file_, std::ios::binary) << kContent;
    const timespec times[2] = {{kModified, 0}, {kModified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
  }

  HttpResponse answer(const std::vector<Header>& headers,
                      const std::optional<std::filesystem::path>& path = std::nullopt) const {
    HttpRequest request{HttpVerb::get, "/stored.bin", 11};
    for (const auto& header : headers) request.set(header.name, header.value);
    return fileAnswer(request, path.value_or(file_), "application/octet-stream");
  }

  TempDir dir_;
  std::filesystem::path file_;
};

TEST_F(FileAnswer, AnswersByRangeAndIfModifiedSince) {
  const std::string whole(kContent);
  // One second before kModified, the smallest step an HTTP date can express, so the file counts as
  // changed since then.
  const std::string older = "Tue, 14 Nov 2023 22:13:19 GMT";
  const std::string later = "Wed, 15 Nov 2023 00:00:00 GMT";
  // Range ends are inclusive and cut to the last byte: 18-99 of 20 bytes gives 18-19, and the
  // suffix -4 starts at 20 - 4 = 16. A well-formed range with no byte in the file gives 416 and
  // the size, while one that is malformed, reversed or multiple is ignored and the whole file is
  // sent with 200. If-None-Match makes If-Modified-Since be ignored, and a date in If-Range must
  // match for the range to count.
  const std::vector<Case> cases = {
      {"no condition", {}, 200, whole, ""},
      {"first bytes", {{http::field::range, "bytes=0-3"}}, 206, "0123", "bytes 0-3/20"},
      {"middle", {{http::field::range, "bytes=10-12"}}, 206, "abc", "bytes 10-12/20"},
      {"open end", {{http::field::range, "bytes=15-"}}, 206, "fghij", "bytes 15-19/20"},
      {"end past the size", {{http::field::range, "bytes=18-99"}}, 206, "ij", "bytes 18-19/20"},
      {"suffix", {{http::field::range, "bytes=-4"}}, 206, "ghij", "bytes 16-19/20"},
      {"suffix past the size", {{http::field::range, "bytes=-50"}}, 206, whole, "bytes 0-19/20"},
      {"unit in capitals, blanks",
       {{http::field::range, " Bytes= 2-3 "}},
       206,
       "23",
       "bytes 2-3/20"},
      {"start at the size", {{http::field::range, "bytes=20-"}}, 416, "", "bytes */20"},
      {"empty suffix", {{http::field::range, "bytes=-0"}}, 416, "", "bytes */20"},
      {"several ranges: whole", {{http::field::range, "bytes=0-1,4-5"}}, 200, whole, ""},
      {"other unit: whole", {{http::field::range, "items=0-1"}}, 200, whole, ""},
      {"reversed: whole", {{http::field::range, "bytes=5-2"}}, 200, whole, ""},
      {"not a number: whole", {{http::field::range, "bytes=a-2"}}, 200, whole, ""},
      {"since the mtime",
       {{http::field::if_modified_since, std::string(kModifiedText)}},
       304,
       "",
       ""},
      {"since later", {{http::field::if_modified_since, later}}, 304, "", ""},
      {"since a second before", {{http::field::if_modified_since, older}}, 200, whole, ""},
      {"since, not a date", {{http::field::if_modified_since, "yesterday"}}, 200, whole, ""},
      {"since, RFC 850 form",
       {{http::field::if_modified_since, "Tuesday, 14-Nov-23 22:13:20 GMT"}},
       304,
       "",
       ""},
      {"since, asctime form",
       {{http::field::if_modified_since, "Tue Nov 14 22:13:20 2023"}},
       304,
       "",
       ""},
      {"since, with If-None-Match",
       {{http::field::if_modified_since, later}, {http::field::if_none_match, "\"x\""}},
       200,
       whole,
       ""},
      {"not modified wins over a range",
       {{http::field::if_modified_since, later}, {http::field::range, "bytes=0-1"}},
       304,
       "",
       ""},
      {"If-Range current",
       {{http::field::range, "bytes=0-1"}, {http::field::if_range, std::string(kModifiedText)}},
       206,
       "01",
       "bytes 0-1/20"},
      {"If-Range stale: whole",
       {{http::field::range, "bytes=0-1"}, {http::field::if_range, older}},
       200,
       whole,
       ""},
      {"If-Range an entity tag: whole",
       {{http::field::range, "bytes=0-1"}, {http::field::if_range, "\"x\""}},
       200,
       whole,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpResponse got = answer(c.headers);
    EXPECT_EQ(got.result_int(), c.status);
    EXPECT_EQ(got.body(), c.body);
    // A field that is not there reads as empty, so a row with "" expects no Content-Range.
    EXPECT_EQ(got[http::field::content_range], c.contentRange);
    // Expected for each status in the table, 304 and 416 included.
    EXPECT_EQ(got[http::field::last_modified], kModifiedText);
    if (c.status == 200 || c.status == 206) {
      // For a 206 this is the length of the part, such as 4 for bytes 0-3, not the file's 20.
      EXPECT_EQ(got[http::field::content_length], std::to_string(c.body.size()));
      EXPECT_EQ(got[http::field::content_type], "application/octet-stream");
      EXPECT_EQ(got[http::field::accept_ranges], "bytes");
    }
    if (c.status == 304) {
      EXPECT_EQ(got.find(http::field::content_type), got.end());
    }
  }
}

TEST_F(FileAnswer, NoRegularFileIsNotFound) {
  std::filesystem::create_directory(dir_.path() / "folder");
  // The last path goes through a regular file as if it were a folder, which fails differently from
  // a missing name but must give the same answer.
  for (const auto& path : {dir_.path() / "missing.zip", dir_.path() / "folder",
                           dir_.path() / "stored.bin" / "below"}) {
    SCOPED_TRACE(path.string());
    // The range is there to show that it does not turn the 404 into a 416.
    const HttpResponse got = answer({{http::field::range, "bytes=0-1"}}, path);
    EXPECT_EQ(got.result_int(), 404);
    EXPECT_EQ(got.body(), "404 page not found");
    EXPECT_EQ(got[http::field::content_type], "text/plain; charset=utf-8");
  }
}

// With no first byte to send, even bytes=0- cannot be met, and neither can a suffix; without a
// range the empty file is a normal 200.
TEST_F(FileAnswer, AnEmptyFileHasNoRange) {
  const auto empty = dir_.path() / "empty.bin";
  std::ofstream(empty).close();
  EXPECT_EQ(answer({}, empty).result_int(), 200);
  EXPECT_EQ(answer({}, empty)[http::field::content_length], "0");
  EXPECT_EQ(answer({{http::field::range, "bytes=0-"}}, empty).result_int(), 416);
  EXPECT_EQ(answer({{http::field::range, "bytes=-5"}}, empty).result_int(), 416);
}

TEST(HttpDate, WritesAndReadsTheThreeForms) {
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The same second in the three forms HTTP allows. The middle one has a two-digit year, where 94
  // must be read as 1994, and the last pads the day with a space.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(parseHttpDate(text), std::optional<std::time_t>(784111777)) << text;
  }
  // Reading is strict: a missing zone, text after the date, a day the month lacks, hour 25 and a
  // one-digit day in the first form are all refused.
  for (const char* text : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 31 Feb 1994 08:49:37 GMT",
                           "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT x",
                           "06 Nov 1994 08:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT"}) {
    EXPECT_EQ(parseHttpDate(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace solbrane
