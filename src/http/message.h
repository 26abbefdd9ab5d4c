// The request and answer types every handler works with.
#pragma once

#include <functional>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace solbrane {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using HttpStatus = boost::beast::http::status;

// Turns one request into its answer. Called concurrently from several threads.
using RequestHandler = std::function<HttpResponse(const HttpRequest&)>;

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// An answer with `body` as it stands, keep-alive following the request.
HttpResponse makeAnswer(const HttpRequest& request, HttpStatus status, std::string_view contentType,
                        std::string body);

}  // namespace solbrane
