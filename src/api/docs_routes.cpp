#include "api/docs_routes.h"

#include <boost/beast/http/field.hpp>

#include "api/api_document.h"
#include "http/answers.h"
#include "viewer/viewer_files.h"

namespace solbrane {
namespace {

constexpr std::string_view kDocsPath = "/docs/*any";

HttpResponse docsFile(RequestContext& context) {
  std::string_view name = context.param("any");
  if (name.starts_with('/')) name.remove_prefix(1);
  if (name == "doc.json") return makeAnswer(HttpStatus::ok, kJsonType, apiDocumentJson());
  // The body type owns its bytes: one copy of the embedded file per answer.
  if (const ViewerFile* file = viewerFile(name)) {
    return makeAnswer(HttpStatus::ok, file->contentType, std::string(file->bytes));
  }
  return textAnswer(HttpStatus::not_found, "Not Found");
}

HttpResponse methodNotAllowed(RequestContext&) {
  HttpResponse answer{HttpStatus::method_not_allowed, 11};
  answer.set(boost::beast::http::field::allow, "GET");
  return answer;
}

}  // namespace

void addDocsRoutes(Router& router) {
  router.handle(HttpVerb::get, kDocsPath, docsFile, Runs::kInline, kAnonymousBodyLimit);
  // Every other method, the unknown ones included: the verbs run from `unknown` to `unlink`.
  for (int verb = static_cast<int>(HttpVerb::unknown); verb <= static_cast<int>(HttpVerb::unlink);
       ++verb) {
    if (static_cast<HttpVerb>(verb) == HttpVerb::get) continue;
    router.handle(static_cast<HttpVerb>(verb), kDocsPath, methodNotAllowed, Runs::kInline,
                  kAnonymousBodyLimit);
  }
}

}  // namespace solbrane
