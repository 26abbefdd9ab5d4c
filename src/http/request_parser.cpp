#include "http/request_parser.h"

#include <limits>

#include <boost/beast/http/error.hpp>

namespace solbrane {
namespace http = boost::beast::http;
namespace {

// The fields container keeps each name and value in at most 65535 bytes with its line end.
constexpr size_t kMaxFieldPart = std::numeric_limits<uint16_t>::max() - 2;

}  // namespace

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
