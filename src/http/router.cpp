/*
 * Registers routes in one tree of path segments per method and takes a request from its target to
 * an answer. A request is first admitted: its path is decoded and matched, and the route's
 * middlewares run on the header, any of which may answer instead. An admitted request is then
 * finished, which runs the handler at once or returns it as deferred work. The two steps are apart
 * so that a body can be read between them; dispatch joins them for a request that is already
 * whole. Registration and matching take no lock, so routes must be added before requests are
 * served.
 */
#include "http/router.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>

#include "http/answers.h"
#include "http/cookies.h"

namespace solbrane {
namespace http = boost::beast::http;
namespace {

// Empty segments are kept, so a trailing slash makes a different route: "/a/" gives "a" and "",
// "/a" gives "a" alone. The views point into `path`.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// Only a doubled slash is merged; a missing one is not added: "/api/" and "/x" give "/api/x", but
// "/api" and "x" give "/apix".
std::string joinPath(std::string_view base, std::string_view path) {
  std::string out(base);
  if (!out.empty() && out.back() == '/' && !path.empty() && path.front() == '/') out.pop_back();
  out += path;
  return out;
}

}  // namespace

// An unknown name and an empty value both give an empty view. The view points into the context and
// must not outlive it.
std::string_view RequestContext::param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

std::optional<std::string> RequestContext::query(std::string_view name) const {
  return formValue(rawQuery_, name);
}

void Router::Group::handle(HttpVerb method, std::string_view path, Handler handler, Runs runs,
                           std::function<bool()> wouldWait) {
  auto route = std::make_shared<Route>();
  // The group's middlewares are taken as they stand now; those added to the group later do not
  // reach this route.
  route->middlewares = middlewares_;
  route->handler = std::move(handler);
  route->runs = runs;
  route->wouldWait = std::move(wouldWait);
  router_.add(method, joinPath(base_, path), std::move(route));
}

void Router::handle(HttpVerb method, std::string_view path, Handler handler, Runs runs,
                    uint64_t bodyLimit) {
  auto route = std::make_shared<Route>();
  route->handler = std::move(handler);
  route->runs = runs;
  route->bodyLimit = bodyLimit;
  add(method, path, std::move(route));
}

void Router::noRoute(std::vector<Middleware> middlewares, Handler handler, Runs runs) {
  noRoute_ = Route{std::move(middlewares), std::move(handler), runs, nullptr};
}

void Router::add(HttpVerb method, std::string_view path, std::shared_ptr<const Route> route) {
  Node* node = &trees_[method];
  for (const std::string_view segment : splitSegments(path)) {
    if (!segment.empty() && segment.front() == ':') {
      if (!node->param) node->param = std::make_unique<Node>();
      // A node has a single parameter child, so routes that share this position must use the same
      // name: after "/a/:id", adding "/a/:key/x" renames the parameter for both.
      node->paramName = std::string(segment.substr(1));
      node = node->param.get();
    } else if (!segment.empty() && segment.front() == '*') {
      if (!node->catchAll) node->catchAll = std::make_unique<Node>();
      node->catchAllName = std::string(segment.substr(1));
      node = node->catchAll.get();
      // A catch-all takes the whole rest of the path, so segments after it in the pattern are not
      // read.
      break;
    } else {
      auto& child = node->children[std::string(segment)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  // Adding the same method and path again replaces the earlier route.
  node->route = std::move(route);
}

const Router::Route* Router::match(HttpVerb method, std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>& params) const {
  const auto tree = trees_.find(method);
  // The leading slash is required because walk starts at index 1 and a catch-all reaches back to
  // start - 1.
  if (tree == trees_.end() || path.empty() || path.front() != '/') return nullptr;
  return walk(tree->second, path, 1, params);
}

// Depth-first from the segment that begins at `start`: a static segment first, then a
// parameter, then a catch-all. Allocates only for the parameters it keeps.
const Router::Route* Router::walk(const Node& node, std::string_view path, size_t start,
                                  std::vector<std::pair<std::string, std::string>>& params) const {
  const size_t slash = path.find('/', start);
  const bool last = slash == std::string_view::npos;
  const std::string_view segment =
      path.substr(start, last ? std::string_view::npos : slash - start);
  const auto next = [&](const Node& child) -> const Route* {
    // The route is null when the path ends at a node that is only a prefix of longer routes; the
    // search then falls back to the next kind of child.
    return last ? child.route.get() : walk(child, path, slash + 1, params);
  };
  if (const auto child = node.children.find(segment); child != node.children.end()) {
    if (const Route* found = next(*child->second)) return found;
  }
  if (node.param && !segment.empty()) {
    params.emplace_back(node.paramName, segment);
    if (const Route* found = next(*node.param)) return found;
    // Dropped when the branch fails, so that `params` holds only the parameters of the route
    // finally found.
    params.pop_back();
  }
  if (node.catchAll && node.catchAll->route) {
    params.emplace_back(node.catchAllName, path.substr(start - 1));  // with its leading slash
    return node.catchAll->route.get();
  }
  return nullptr;
}

// Turns any exception of the handler into a 500 with an empty body, on an I/O thread and in
// deferred work alike; the details go to stderr only.
HttpResponse runRecovered(const Handler& handler, RequestContext& context) {
  try {
    return handler(context);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Recovery] panic recovered on %s %s: %s\n",
                 std::string(context.request().method_string()).c_str(), context.path().c_str(),
                 e.what());
  } catch (...) {
    std::fprintf(stderr, "[Recovery] panic recovered on %s %s\n",
                 std::string(context.request().method_string()).c_str(), context.path().c_str());
  }
  return HttpResponse{HttpStatus::internal_server_error, 11};
}

// Runs the middlewares in order until one gives an answer or throws a standard exception; the
// handler is then not reached.
Router::Admission Router::runMiddlewares(const Route& route,
                                         std::unique_ptr<RequestContext> context) const {
  for (const auto& middleware : route.middlewares) {
    try {
      if (std::optional<HttpResponse> stopped = middleware(*context)) return std::move(*stopped);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[Recovery] panic recovered in a middleware: %s\n", e.what());
      return HttpResponse{HttpStatus::internal_server_error, 11};
    }
  }
  return Admitted(std::move(context), route);
}

HandlerOutcome Router::finish(Admitted admitted) const {
  const Route& route = *admitted.route_;
  // The body must be complete by now, since its size decides: exactly kLargeBodyBytes still runs
  // inline, one byte more is deferred. wouldWait is asked last, and only for kInlineUnlessLarge.
  const bool inline_ = route.runs == Runs::kInline ||
                       (route.runs == Runs::kInlineUnlessLarge &&
                        admitted.context_->request().body().size() <= kLargeBodyBytes &&
                        !(route.wouldWait && route.wouldWait()));
  if (inline_) return runRecovered(route.handler, *admitted.context_);
  // std::function needs a copyable callable, so the unique context moves into a shared pointer.
  // The handler is copied, which lets the work run without the route.
  return DeferredAnswer([handler = route.handler,
                         shared = std::shared_ptr<RequestContext>(std::move(admitted.context_))] {
    return runRecovered(handler, *shared);
  });
}

HandlerOutcome Router::dispatch(HttpRequest&& request) const {
  Admission admission = admit(std::move(request));
  if (auto* answer = std::get_if<HttpResponse>(&admission)) return std::move(*answer);
  return finish(std::get<Admitted>(std::move(admission)));
}

Router::Admission Router::admit(HttpRequest&& header, std::string_view clientAddress) const {
  auto context = std::make_unique<RequestContext>(std::move(header));
  context->clientAddress_ = clientAddress;
  // A view into the context's own request, as `header` has been moved from; it holds as long as
  // the context does.
  const std::string_view target = context->request().target();
  const size_t question = target.find('?');
  const std::string_view rawPath = target.substr(0, question);
  if (rawPath.find('%') == std::string_view::npos) {
    context->path_ = rawPath;  // nothing to decode
  } else {
    const auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return textAnswer(HttpStatus::bad_request, "400 Bad Request");
    // Decoding comes before the split into segments, so "/a%2Fb" is matched as "/a/b".
    context->path_ = parsed->path();
  }
  // Also turns away targets that are not a path, such as "*".
  if (context->path_.empty() || context->path_.front() != '/') {
    return textAnswer(HttpStatus::bad_request, "400 Bad Request");
  }
  if (question != std::string_view::npos) context->rawQuery_ = target.substr(question + 1);

  const HttpVerb method = context->request().method();
  if (const Route* route = match(method, context->path_, context->params_)) {
    return runMiddlewares(*route, std::move(context));
  }
  // The redirect is tried before the noRoute_ handler, which would otherwise answer these paths
  // itself.
  if (std::optional<HttpResponse> redirect = slashRedirect(method, target)) {
    return std::move(*redirect);
  }
  context->params_.clear();
  if (noRoute_) return runMiddlewares(*noRoute_, std::move(context));
  return textAnswer(HttpStatus::not_found, "404 page not found");
}

// A route that differs only by a trailing slash: send the client there. The location is the
// request's own target, still encoded, with the slash added or removed and the query kept, so
// that no decoded byte (a line end above all) ever reaches an answer header.
std::optional<HttpResponse> Router::slashRedirect(HttpVerb method, std::string_view target) const {
  const size_t question = target.find('?');
  const std::string_view rawPath = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question);
  // "/a/?x=1" becomes "/a", and "/a" becomes "/a/"; the query is put back only after the match,
  // which takes a path alone.
  std::string location(rawPath);
  if (location.size() > 1 && location.back() == '/') {
    location.pop_back();
  } else if (location.size() > 3 && (location.ends_with("%2F") || location.ends_with("%2f"))) {
    location.resize(location.size() - 3);  // an encoded slash
  } else {
    location += '/';
  }
  // `other` is the decoded form, used for checking and matching only; `location` stays encoded for
  // the header.
  std::string other = location;
  if (location.find('%') != std::string::npos) {
    const auto parsed = boost::urls::parse_origin_form(location);
    if (!parsed) return std::nullopt;
    other = parsed->path();
  }
  // A decoded control character is no path of a route; such a request is not redirected.
  const bool control = std::any_of(other.begin(), other.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  // The match only proves that a route exists; the client's next request collects the parameters
  // anew.
  std::vector<std::pair<std::string, std::string>> ignored;
  if (control || match(method, other, ignored) == nullptr) return std::nullopt;
  // Clients may turn a redirected POST into a GET on 301, while 307 makes them repeat the method
  // and the body.
  const auto status =
      method == HttpVerb::get ? HttpStatus::moved_permanently : HttpStatus::temporary_redirect;
  HttpResponse redirect = makeAnswer(status, "text/html; charset=utf-8", "");
  location += query;
  redirect.set(http::field::location, location);
  return redirect;
}

}  // namespace solbrane
