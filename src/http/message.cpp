#include "http/message.h"

#include <boost/beast/http/field.hpp>

namespace solbrane {

HttpResponse makeAnswer(const HttpRequest& request, HttpStatus status, std::string_view contentType,
                        std::string body) {
  HttpResponse answer{status, request.version()};
  answer.set(boost::beast::http::field::content_type, contentType);
  answer.body() = std::move(body);
  answer.keep_alive(request.keep_alive());
  answer.prepare_payload();
  return answer;
}

}  // namespace solbrane
