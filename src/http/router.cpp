#include "http/router.h"

#include <memory>

namespace solbrane {
namespace http = boost::beast::http;

void Router::add(http::verb method, std::string path, RequestHandler handler) {
  routes_.insert_or_assign({method, std::move(path)}, std::move(handler));
}

HttpResponse Router::operator()(const HttpRequest& request) const {
  std::string_view target = request.target();
  target = target.substr(0, target.find('?'));
  const auto route = routes_.find(std::pair{request.method(), std::string(target)});
  if (route != routes_.end()) return route->second(request);
  return makeAnswer(request, HttpStatus::not_found, kJsonType,
                    R"({"code":"PAGE_NOT_FOUND","message":"Page not found"})");
}

RequestHandler routerAPI() {
  auto router = std::make_shared<Router>();
  router->add(http::verb::get, "/ping", [](const HttpRequest& request) {
    return makeAnswer(request, HttpStatus::ok, kJsonType, R"({"message":"pong"})");
  });
  return [router](const HttpRequest& request) { return (*router)(request); };
}

}  // namespace solbrane
