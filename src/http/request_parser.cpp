#include "http/request_parser.h"

#include <limits>

#include <boost/beast/http/error.hpp>

namespace solbrane {
namespace http = boost::beast::http;
namespace {

// The fields container keeps each name and value in at most 65535 bytes with its line end.
constexpr size_t kMaxFieldPart = std::numeric_limits<uint16_t>::max() - 2;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the request line that `received` begins with ends in a version of the form
// HTTP/<digit>.<digit> (the parser has already checked the method and the target): a version
// this server does not speak rather than a malformed line.
bool namesAVersion(std::string_view received) {
  const std::string_view line = received.substr(0, received.find_first_of("\r\n"));
  const size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view version = line.substr(space + 1);
  const std::string_view rest = received.substr(line.size());
  const bool ended = rest.empty() || rest == "\r" || rest.starts_with("\r\n");
  return ended && version.size() == 8 && version.starts_with("HTTP/") && isDigit(version[5]) &&
         version[6] == '.' && isDigit(version[7]);
}

}  // namespace

std::optional<HttpStatus> refusalOf(const boost::beast::error_code& ec, std::string_view received) {
  if (ec.category() != http::make_error_code(http::error::bad_version).category()) {
    return std::nullopt;
  }
  switch (static_cast<http::error>(ec.value())) {
    case http::error::header_limit:
      return HttpStatus::request_header_fields_too_large;
    case http::error::body_limit:
      return HttpStatus::payload_too_large;
    case http::error::bad_version:
      return namesAVersion(received) ? HttpStatus::http_version_not_supported
                                     : HttpStatus::bad_request;
    case http::error::bad_line_ending:
    case http::error::bad_method:
    case http::error::bad_target:
    case http::error::bad_field:
    case http::error::bad_value:
    case http::error::bad_content_length:
    case http::error::bad_transfer_encoding:
    case http::error::bad_chunk:
    case http::error::bad_chunk_extension:
    case http::error::bad_obs_fold:
    case http::error::multiple_content_length:
    case http::error::buffer_overflow:  // a chunk line or trailer longer than the read buffer
      return HttpStatus::bad_request;
    default:
      return std::nullopt;  // the stream ended, in the middle of a request or between two
  }
}

void RequestParser::on_request_impl(http::verb method, string_view methodText, string_view target,
                                    int version, error_code& ec) {
  if (target.size() > kMaxFieldPart || methodText.size() > kMaxFieldPart) {
    ec = http::error::header_limit;
    return;
  }
  message_.target(target);
  if (method != http::verb::unknown) {
    message_.method(method);
  } else {
    message_.method_string(methodText);
  }
  message_.version(version);
}

void RequestParser::on_field_impl(http::field name, string_view nameText, string_view value,
                                  error_code& ec) {
  if (nameText.size() > kMaxFieldPart || value.size() > kMaxFieldPart) {
    ec = http::error::header_limit;
    return;
  }
  message_.insert(name, nameText, value);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& contentLength,
                                      error_code&) {
  // The declared length is within the body limit (the parser refuses it otherwise) and the
  // listener has taken it from its body budget: one allocation for the whole body.
  if (contentLength) sink().reserve(*contentLength);
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  sink().append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  sink().append(body.data(), body.size());
  return body.size();
}

}  // namespace solbrane
