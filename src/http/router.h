// The HTTP router: routes by method and path with ":name" (one segment) and "*name" (the rest)
// parameters matched on the decoded path, groups of routes behind chains of middlewares, a
// not-found chain, and redirects of paths that differ from a route by a trailing slash.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "http/message.h"

namespace solbrane {

// Per-request state that middlewares fill in for the handlers after them.
class RequestContext {
 public:
  explicit RequestContext(HttpRequest&& request) : request_(std::move(request)) {}

  const HttpRequest& request() const { return request_; }
  // The body, moved out for a handler that keeps it; the request's body is empty afterwards.
  std::string takeBody() { return std::move(request_.body()); }
  // The decoded path and the raw query text (without "?").
  const std::string& path() const { return path_; }
  std::string_view rawQuery() const { return rawQuery_; }
  // A path parameter by name; empty when there is none.
  std::string_view param(std::string_view name) const;
  // The first value of a query parameter, decoded; nothing when absent.
  std::optional<std::string> query(std::string_view name) const;

  // Shared values set by middlewares (such as the claims of a checked token) under names that
  // are string literals. Setting and reading allocate nothing.
  template <typename T>
  void set(std::string_view name, std::shared_ptr<const T> value) {
    for (auto& slot : values_) {
      if (slot.name.empty() || slot.name == name) {
        slot = {name, std::move(value), &typeid(T)};
        return;
      }
    }
  }
  template <typename T>
  std::shared_ptr<const T> get(std::string_view name) const {
    for (const auto& slot : values_) {
      if (slot.name == name && *slot.type == typeid(T)) {
        return std::static_pointer_cast<const T>(slot.value);
      }
    }
    return nullptr;
  }

 private:
  friend class Router;
  struct Slot {
    std::string_view name;
    std::shared_ptr<const void> value;
    const std::type_info* type = nullptr;
  };

  HttpRequest request_;
  std::string path_;
  std::string rawQuery_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::array<Slot, 4> values_;
};

// A handler answers a request; a middleware either lets it through (nothing) or answers it and
// stops the chain.
using Handler = std::function<HttpResponse(RequestContext&)>;
using Middleware = std::function<std::optional<HttpResponse>(RequestContext&)>;

// Where a handler runs: on the I/O thread (it must not block: no store, file or slow crypto),
// or on the worker pool.
enum class Runs { kInline, kOnWorkers };

// Built once, then read-only (and thread-safe) while serving.
class Router {
 public:
  // A group of routes under a base path, sharing the middlewares added to it before each
  // route is registered.
  class Group {
   public:
    void use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }
    void handle(HttpVerb method, std::string_view path, Handler handler,
                Runs runs = Runs::kOnWorkers);

   private:
    friend class Router;
    Group(Router& router, std::string base) : router_(router), base_(std::move(base)) {}
    Router& router_;
    std::string base_;
    std::vector<Middleware> middlewares_;
  };

  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void handle(HttpVerb method, std::string_view path, Handler handler,
              Runs runs = Runs::kOnWorkers);
  Group group(std::string base) { return Group(*this, std::move(base)); }
  // The chain for requests that match no route (for any method).
  void noRoute(std::vector<Middleware> middlewares, Handler handler, Runs runs = Runs::kInline);

  // Routes one request; a failure escaping a handler becomes 500 with an empty body and a
  // report on standard error.
  HandlerOutcome dispatch(HttpRequest&& request) const;

 private:
  struct Route {
    std::vector<Middleware> middlewares;
    Handler handler;
    Runs runs = Runs::kOnWorkers;
  };
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;  // static segments
    std::unique_ptr<Node> param;                                         // ":name"
    std::string paramName;
    std::unique_ptr<Node> catchAll;  // "*name": the rest of the path
    std::string catchAllName;
    std::shared_ptr<const Route> route;
  };

  void add(HttpVerb method, std::string_view path, std::shared_ptr<const Route> route);
  const Route* match(HttpVerb method, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>& params) const;
  const Route* walk(const Node& node, std::string_view path, size_t start,
                    std::vector<std::pair<std::string, std::string>>& params) const;
  HandlerOutcome run(const Route& route, std::unique_ptr<RequestContext> context) const;

  std::map<HttpVerb, Node> trees_;
  std::optional<Route> noRoute_;
};

// A handler run with recovery: a failure escaping it gives 500 with an empty body.
HttpResponse runRecovered(const Handler& handler, RequestContext& context);

}  // namespace solbrane
