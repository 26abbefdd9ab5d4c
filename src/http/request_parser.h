// A request parser that refuses, with the header-limit error, a single header name or value
// too long for the fields container (which would otherwise throw from inside the I/O loop).
#pragma once

#include <cstdint>

#include <boost/beast/http/basic_parser.hpp>

#include "http/message.h"

namespace solbrane {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser() = default;

  HttpRequest release() { return std::move(message_); }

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

  HttpRequest message_;
};

}  // namespace solbrane
