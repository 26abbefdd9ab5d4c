// The route table of the REST API.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "http/message.h"

namespace solbrane {

// Routes by method and exact path; a request without a route gets the not-found answer.
// Built once, then read-only while serving.
class Router {
 public:
  void add(boost::beast::http::verb method, std::string path, RequestHandler handler);
  HttpResponse operator()(const HttpRequest& request) const;

 private:
  std::map<std::pair<boost::beast::http::verb, std::string>, RequestHandler, std::less<>> routes_;
};

// The relay's route table.
RequestHandler routerAPI();

}  // namespace solbrane
