/*
 * Builds an HTTP/1.1 answer (11 is Beast's form of the version) around a body moved in.
 */
#include "http/message.h"

#include <boost/beast/http/field.hpp>

namespace solbrane {

HttpResponse makeAnswer(HttpStatus status, std::string_view contentType, std::string body) {
  HttpResponse answer{status, 11};
  answer.set(boost::beast::http::field::content_type, contentType);
  answer.body() = std::move(body);
  return answer;
}

}  // namespace solbrane
