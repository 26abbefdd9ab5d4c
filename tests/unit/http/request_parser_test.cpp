/*
 * Checks which status, if any, is sent back for bytes that a request parser could not accept.
 * answerTo feeds one read to a fresh parser and hands the error, with the same bytes, to
 * refusalOf. The later checks pass error codes directly, for limits and lost connections that are
 * awkward to bring about with text.
 */
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

namespace solbrane {
namespace {

// What the listener answers to `received`, parsed as it arrives in one read.
std::optional<HttpStatus> answerTo(std::string_view received) {
  RequestParser parser;
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(received.data(), received.size()), ec);
  // The bytes go along because the verdict can come before the line is complete: "GET /ping
  // HTTP/0.9" already expects 505 with its line end still to come.
  return refusalOf(ec, received);
}

TEST(RequestParser, MalformedRequestsAreRefusedAndAnOtherVersionIsNamed) {
  const struct {
    std::string_view received;
    std::optional<HttpStatus> answer;
  } cases[] = {
      {"GET /ping HTTP/1.1\r\n\r\n", std::nullopt},     // a request, nothing to refuse
      {"GET /ping HTTP/1.1\r\nHost: a", std::nullopt},  // more to come
      {"GET /ping HTTP/9.9\r\n\r\n", HttpStatus::http_version_not_supported},
      {"GET /ping HTTP/2.0\r\n", HttpStatus::http_version_not_supported},
      {"GET /ping HTTP/0.9", HttpStatus::http_version_not_supported},  // its line end to come
      {"GET /ping HTTP/1.2\r", HttpStatus::http_version_not_supported},
      {"GET /ping HTTP/9.9\n\n", HttpStatus::bad_request},  // a bare line feed
      {"GET /ping HTTP/9.9 \r\n\r\n", HttpStatus::bad_request},
      {"GET /ping HTTP/1.1x\r\n\r\n", HttpStatus::bad_request},
      {"GET /ping HTTP/10.1\r\n\r\n", HttpStatus::bad_request},
      {"GET /ping http/1.1\r\n\r\n", HttpStatus::bad_request},
      {"GET /ping\r\n\r\n", HttpStatus::bad_request},
      {"G@T /ping HTTP/1.1\r\n\r\n", HttpStatus::bad_request},
      {"GET /ping HTTP/1.1\r\nNo colon\r\n\r\n", HttpStatus::bad_request},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       HttpStatus::bad_request},
  };
  for (const auto& c : cases) EXPECT_EQ(answerTo(c.received), c.answer) << c.received;

  EXPECT_EQ(refusalOf(boost::beast::http::error::header_limit, {}),
            HttpStatus::request_header_fields_too_large);
  EXPECT_EQ(refusalOf(boost::beast::http::error::body_limit, {}), HttpStatus::payload_too_large);
  // A client gone is not answered.
  for (const boost::beast::error_code gone :
       {boost::beast::error_code(boost::beast::http::error::end_of_stream),
        boost::beast::error_code(boost::beast::http::error::partial_message),
        boost::beast::error_code(boost::asio::error::eof),
        boost::beast::error_code(boost::asio::error::connection_reset)}) {
    EXPECT_EQ(refusalOf(gone, {}), std::nullopt) << gone.message();
  }
}

}  // namespace
}  // namespace solbrane
