// A request parser that refuses, with the header-limit error, a single header name or value
// too long for the fields container (which would otherwise throw from inside the I/O loop), and
// that reads the body into a string of the caller's choosing, so that the header can be handed
// on (and checked) before the body is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/message.h"

namespace solbrane {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser() = default;

  // The request read so far; once the header is done, this is the header alone.
  HttpRequest release() { return std::move(message_); }
  // Where the body goes from now on (the released request's own body otherwise); `target` must
  // outlive the parsing. Set it before the body is read: the declared length is reserved in it.
  void bodyInto(std::string& target) { sink_ = &target; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& contentLength,
                         error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  std::string& sink() { return sink_ != nullptr ? *sink_ : message_.body(); }

  HttpRequest message_;
  std::string* sink_ = nullptr;
};

// The answer to a request the parser stopped with `ec`, `received` being what it was parsing
// (the request line first): 431 for a header above its limits, 413 for a body above its limit,
// 505 for a well-formed version other than HTTP/1.0 and HTTP/1.1, 400 for any other malformed
// request line, field or framing. Nothing when `ec` is no fault of the request (the connection
// closed, reset or timed out): there is nobody to answer.
std::optional<HttpStatus> refusalOf(const boost::beast::error_code& ec, std::string_view received);

}  // namespace solbrane
