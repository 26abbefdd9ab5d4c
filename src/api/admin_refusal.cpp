#include "api/admin_refusal.h"

#include "auth/token_service.h"
#include "http/answers.h"
#include "logging/logger.h"

namespace solbrane {

std::optional<HttpResponse> refusedUnlessAdmin(const RequestContext& context,
                                               std::string_view handler, std::string_view message) {
  if (hasAdminRights(context)) return std::nullopt;
  logger().error("{} - [{}][{}] {}", handler, identityName(context), groupText(context),
                 kNoRightsMessage);
  return codeMessageText(HttpStatus::unauthorized, 401, message);
}

}  // namespace solbrane
