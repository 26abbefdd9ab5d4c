/*
 * An empty optional lets the handler go on; a filled one is the answer it has to return at once,
 * already logged by the time the caller gets it.
 */
#include "api/admin_refusal.h"

#include "auth/token_service.h"
#include "http/answers.h"
#include "logging/logger.h"

namespace solbrane {

std::optional<HttpResponse> refusedUnlessAdmin(const RequestContext& context,
                                               std::string_view handler, std::string_view message) {
  if (hasAdminRights(context)) return std::nullopt;
  // Logs the fixed text even when the caller passes its own `message`, which goes only into the
  // answer.
  logger().error("{} - [{}][{}] {}", handler, identityName(context), groupText(context),
                 kNoRightsMessage);
  return codeMessageText(HttpStatus::unauthorized, 401, message);
}

std::optional<HttpResponse> tokenExpiredAnswer(const RequestContext& context,
                                               std::string_view handler, int64_t nowSeconds) {
  if (tokenStillValid(context, nowSeconds)) return std::nullopt;
  logger().debug("{} - Token expired!", handler);
  return codeMessageText(HttpStatus::ok, 200, "token expired");
}

}  // namespace solbrane
