// The request and answer types every handler works with.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace solbrane {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using HttpStatus = boost::beast::http::status;
using HttpVerb = boost::beast::http::verb;

// Work that may block (store, files, slow crypto): the listener runs it on its worker pool,
// never on an I/O thread.
using DeferredAnswer = std::function<HttpResponse()>;

// What a request handler gives: the answer at once, or the work that makes it.
using HandlerOutcome = std::variant<HttpResponse, DeferredAnswer>;

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// An answer with `body` as it stands.
HttpResponse makeAnswer(HttpStatus status, std::string_view contentType, std::string body);

}  // namespace solbrane
