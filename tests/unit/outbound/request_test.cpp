#include "outbound/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace solbrane {
namespace {

using namespace std::string_literals;

OutboundRequest requestWith(std::string url, std::vector<std::string> headers,
                            std::string method = "POST") {
  return {.method = std::move(method),
          .url = std::move(url),
          .headers = std::move(headers),
          .body = "a body may hold anything\r\n\0\x7f"s,
          .basicAuth = BasicCredentials{"user\r\n", "pass\nword"}};  // sent base64-encoded
}

constexpr const char* kUrl = "http://127.0.0.1:8088/services/collector";

TEST(CheckSendable, PassesWhatTheConnectorsSend) {
  const std::vector<OutboundRequest> good = {
      requestWith(kUrl, {}),
      requestWith(kUrl, {"Authorization: Splunk 5f0c-41b2 ~!@#$%^&*()_+={}[]|\\;'\"<>,.?/"}),
      requestWith(kUrl, {"Content-Type:", "Expect:", "Accept: application/json"}),
      requestWith(kUrl, {"Authorization: Token caf\xc3\xa9\xff"}),  // bytes from 0x80 on pass
      requestWith(kUrl, {"X-Time: 09:05:00"}),                      // colons in the value
      requestWith("https://[::1]:8086/api/v2/write?org=a%20b&bucket=c+d&precision=ns", {}),
      requestWith("http://h/q", {}, "GET"),
      requestWith("http://h/q", {}, "DELETE"),
  };
  for (const OutboundRequest& request : good) {
    const Status status = checkSendable(request);
    EXPECT_TRUE(status.ok()) << request.url << " " << status.error().text;
  }
}

TEST(CheckSendable, RefusesControlCharactersInHeadersAndNamesTheHeaderWithoutItsValue) {
  const std::string authorization = "the header \"Authorization\" holds a control character";
  const std::string token = "the header \"X-Token\" holds a control character";
  const std::string inName = "a header name holds a control character";
  const struct {
    std::vector<std::string> headers;
    std::string reason;
  } cases[] = {
      {{"Authorization: Splunk t\r\nContent-Length: 0\r\n\r\nGET /x HTTP/1.1"}, authorization},
      {{"Accept: json", "Authorization: Token t\n"}, authorization},
      {{"X-Token: a\rb"}, token},
      {{"X-Token: a\0b"s}, token},
      // Tabs too: nothing sent here carries one, and one in a token is a pasting mistake.
      {{"X-Token: a\tb"}, token},
      {{"X-Token: a\x7f"}, token},
      {{"X-Token: \x1b[2J"}, token},
      // In a name, or a line without a colon: nothing of it is shown.
      {{"X\r\nInjected: secret"}, inName},
      {{"X\tY: v"}, inName},
      {{"no colon secret\n"}, inName},
  };
  for (const auto& c : cases) {
    const Status status = checkSendable(requestWith(kUrl, c.headers));
    ASSERT_FALSE(status.ok()) << c.reason;
    EXPECT_EQ(status.error().text,
              "POST http://127.0.0.1:8088/services/collector: not sent, " + c.reason);
  }
}

// Every byte value at every place of a line long enough to be read eight bytes at a time, among
// neighbours that could mislead a word-wide test (blanks, 0x7E, bytes from 0x80 on).
TEST(CheckSendable, JudgesEveryByteValueAtEveryPlace) {
  for (const char neighbour : {'a', ' ', '\x7e', '\x80', '\xff'}) {
    for (std::size_t place = 0; place < 19; ++place) {
      for (unsigned value = 0; value < 256; ++value) {
        std::string token(19, neighbour);
        token[place] = static_cast<char>(value);
        const bool control = value < 0x20 || value == 0x7F;
        EXPECT_EQ(checkSendable(requestWith(kUrl, {"X-Token: " + token})).ok(), !control)
            << value << " at " << place;
        const bool controlOrBlank = control || value == ' ' || neighbour == ' ';
        EXPECT_EQ(checkSendable(requestWith("http://h/" + token, {})).ok(), !controlOrBlank)
            << value << " at " << place;
      }
    }
  }
}

TEST(CheckSendable, RefusesControlCharactersAndBlanksInTheUrlAndMethodShownQuoted) {
  const struct {
    std::string method, url, error;
  } cases[] = {
      {"POST", "http://127.0.0.1:8088/ HTTP/1.1\r\nX:/services/collector",
       R"(POST "http://127.0.0.1:8088/ HTTP/1.1\r\nX:/services/collector": not sent, the URL )"
       "holds a control character or a blank"},
      {"POST", "http://h:1/write?db=a b",
       R"(POST "http://h:1/write?db=a b": not sent, the URL holds a control character or a blank)"},
      {"POST", "http://h\t:1/",
       R"(POST "http://h\t:1/": not sent, the URL holds a control character or a blank)"},
      {"POST", "http://h:1/\x7f",
       R"(POST "http://h:1/\x7f": not sent, the URL holds a control character or a blank)"},
      {"POST", "http://h:1/\0"s,
       R"(POST "http://h:1/\x00": not sent, the URL holds a control character or a blank)"},
      {"GET / HTTP/1.1\r\n", "http://h:1/",
       R"("GET / HTTP/1.1\r\n" "http://h:1/": not sent, the method holds a control character )"
       "or a blank"},
  };
  for (const auto& c : cases) {
    const Status status = checkSendable(requestWith(c.url, {}, c.method));
    ASSERT_FALSE(status.ok()) << c.error;
    EXPECT_EQ(status.error().text, c.error);
  }
}

}  // namespace
}  // namespace solbrane
