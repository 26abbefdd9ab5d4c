// The HTTP router: routes by method and path with ":name" (one segment) and "*name" (the rest)
// parameters matched on the decoded path, groups of routes behind chains of middlewares, a
// not-found chain, and redirects of paths that differ from a route by a trailing slash.
// A request goes through in two steps, so that nothing is read of a body its route refuses:
// `admit` on the header alone (route and middlewares), `finish` once the body is in (handler).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "http/limits.h"
#include "http/message.h"

namespace solbrane {

// Per-request state that middlewares fill in for the handlers after them.
class RequestContext {
 public:
  explicit RequestContext(HttpRequest&& request) : request_(std::move(request)) {}

  const HttpRequest& request() const { return request_; }
  // Where the listener reads the body of an admitted request.
  std::string& body() { return request_.body(); }
  // The body, moved out for a handler that keeps it; the request's body is empty afterwards.
  std::string takeBody() { return std::move(request_.body()); }
  // The decoded path and the raw query text (without "?").
  const std::string& path() const { return path_; }
  std::string_view rawQuery() const { return rawQuery_; }
  // A path parameter by name; empty when there is none.
  std::string_view param(std::string_view name) const;
  // The first value of a query parameter, decoded; nothing when absent.
  std::optional<std::string> query(std::string_view name) const;
  // The address of the client the request came from ("192.0.2.7", "2001:db8::1"); empty when
  // unknown (a request not read from a connection).
  const std::string& clientAddress() const { return clientAddress_; }

  // Keeps `value` until the answer to this request has been written (or its connection has
  // ended), so that what a handler lent its answer, such as a share of a memory budget, comes
  // back only once the answer has left the process. Without a listener (the handler called
  // directly), until the context ends. One value per request; a second replaces the first.
  void holdUntilWritten(std::shared_ptr<const void> value) {
    if (writtenHold_ != nullptr) {
      *writtenHold_ = std::move(value);
    } else {
      held_ = std::move(value);
    }
  }
  // Where the listener keeps that value: `slot` must outlive the handler and be reset once the
  // answer is written.
  void keepHeldIn(std::shared_ptr<const void>* slot) { writtenHold_ = slot; }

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
  std::string clientAddress_;
  std::string path_;
  std::string rawQuery_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::array<Slot, 4> values_;
  std::shared_ptr<const void>* writtenHold_ = nullptr;
  std::shared_ptr<const void> held_;
};

// A handler answers a request; a middleware either lets it through (nothing) or answers it and
// stops the chain.
using Handler = std::function<HttpResponse(RequestContext&)>;
using Middleware = std::function<std::optional<HttpResponse>(RequestContext&)>;

// Where a handler runs: on the I/O thread (it must not block: no store, file or slow crypto),
// on the worker pool, or on the I/O thread unless the body is above kLargeBodyBytes (so that
// decoding one large body never holds the small requests that share its I/O thread) or the
// route's `wouldWait` says that its hand-offs are full (a handler that waits for room must wait
// on a worker, never on an I/O thread).
enum class Runs { kInline, kOnWorkers, kInlineUnlessLarge };

// Built once, then read-only (and thread-safe) while serving.
class Router {
  struct Route;

 public:
  // A request whose header passed its route's middlewares: its body goes into
  // `context().body()`, then `finish` answers it.
  class Admitted {
   public:
    RequestContext& context() { return *context_; }
    // The largest body the route takes, declared or arriving.
    uint64_t bodyLimit() const { return route_->bodyLimit; }

   private:
    friend class Router;
    Admitted(std::unique_ptr<RequestContext> context, const Route& route)
        : context_(std::move(context)), route_(&route) {}
    std::unique_ptr<RequestContext> context_;
    const Route* route_;
  };
  // The answer at once (a middleware stopped the chain, a redirect, a bad path), or the
  // admitted request.
  using Admission = std::variant<HttpResponse, Admitted>;

  // A group of routes under a base path, sharing the middlewares added to it before each
  // route is registered.
  class Group {
   public:
    void use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }
    void handle(HttpVerb method, std::string_view path, Handler handler,
                Runs runs = Runs::kOnWorkers, std::function<bool()> wouldWait = nullptr);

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

  // A route outside any group; its body, declared or arriving, is refused with 413 above
  // `bodyLimit`.
  void handle(HttpVerb method, std::string_view path, Handler handler, Runs runs = Runs::kOnWorkers,
              uint64_t bodyLimit = kBodyLimit);
  Group group(std::string base) { return Group(*this, std::move(base)); }
  // The chain for requests that match no route (for any method).
  void noRoute(std::vector<Middleware> middlewares, Handler handler, Runs runs = Runs::kInline);

  // The first step, on a request whose body is not read yet: its route, and its middlewares
  // (which read only the header, query and cookies). A failure escaping a middleware becomes 500.
  // `clientAddress` is the address of the connection's peer.
  Admission admit(HttpRequest&& header, std::string_view clientAddress = {}) const;
  // The second step, the body in: the route's handler, at once or as work for the workers. A
  // failure escaping the handler becomes 500 with an empty body and a report on standard error.
  HandlerOutcome finish(Admitted admitted) const;
  // Both steps for a request read whole.
  HandlerOutcome dispatch(HttpRequest&& request) const;

 private:
  struct Route {
    std::vector<Middleware> middlewares;
    Handler handler;
    Runs runs = Runs::kOnWorkers;
    std::function<bool()> wouldWait;  // with kInlineUnlessLarge: run on the workers when true
    uint64_t bodyLimit = kBodyLimit;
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
  std::optional<HttpResponse> slashRedirect(HttpVerb method, std::string_view target) const;
  Admission runMiddlewares(const Route& route, std::unique_ptr<RequestContext> context) const;

  std::map<HttpVerb, Node> trees_;
  std::optional<Route> noRoute_;
};

// A handler run with recovery: a failure escaping it gives 500 with an empty body.
HttpResponse runRecovered(const Handler& handler, RequestContext& context);

}  // namespace solbrane
