/*
 * Lets administrators read the stored settings record as text and replace it with a JSON body.
 * Both handlers refuse other users before they touch the store. A replacement is decoded, stamped
 * with its sender and the time, and handed to SettingsStore::update, whose outcome updateAnswer
 * turns into the reply.
 */
#include "api/settings_routes.h"

#include <string>
#include <utility>

#include "api/admin_refusal.h"
#include "auth/token_service.h"
#include "http/answers.h"
#include "logging/logger.h"
#include "logging/time_track.h"
#include "settings/record.h"
#include "settings/settings_update.h"

namespace solbrane {
namespace {

// kNotStored shares the final return with any value outside the enumeration, so an unexpected
// outcome is reported as a failure and not as a success.
HttpResponse updateAnswer(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::kUpdated:
      return codeMessageText(HttpStatus::ok, 200, "Success to update solbrane settings");
    case UpdateOutcome::kIncomplete:
      return codeMessageText(
          HttpStatus::bad_request, 400,
          "some settings were not correctly set. Please check the solbrane logfiles.");
    case UpdateOutcome::kNotStored:
      break;
  }
  return codeMessageText(HttpStatus::bad_request, 400, "Failed to update setting");
}

Handler apiSetting(const SettingsStore& settings, const Clock& clock) {
  return [&settings, &clock](RequestContext& context) -> HttpResponse {
    const TimeTrack timing("==> apiSetting");
    if (auto refused = refusedUnlessAdmin(context, "apiSetting")) return std::move(*refused);
    // Comes after the rights check, so a user who is not an administrator gets the refusal even if
    // the token has expired too.
    if (auto expired = tokenExpiredAnswer(context, "apiSetting", unixSeconds(clock))) {
      return std::move(*expired);
    }
    Result<std::string> text = settings.readText();
    // Having no stored record is not a failure here: it gives an empty text with status 200.
    if (!text.ok()) {
      logger().error("apiSetting - Failed to get the setting with err: {}", text.error().text);
      return codeMessageText(HttpStatus::internal_server_error, 500, "Failed to get the settingn");
    }
    return textAnswer(HttpStatus::ok, std::move(text.value()));
  };
}

Handler apiUpdateSetting(SettingsStore& settings, const Clock& clock) {
  return [&settings, &clock](RequestContext& context) -> HttpResponse {
    const TimeTrack timing("==> apiUpdateSetting");
    if (auto refused = refusedUnlessAdmin(context, "apiUpdateSetting", "Permission denied")) {
      return std::move(*refused);
    }
    // Filled in two steps: the log line of a failed decode needs the user and group, the time is
    // needed only for a body that was accepted.
    UpdateStamp stamp{.user = identityName(context), .group = groupText(context), .lastUpdate = {}};
    // The whole body must decode before update is called, so a malformed one leaves the stored
    // record as it was.
    const Result<configuration> record = decodeConfigurationStrictly(context.request().body());
    if (!record.ok()) {
      logger().error("apiUpdateSetting - [{}][{}] unmarshal with error {}", stamp.user, stamp.group,
                     record.error().text);
      return codeMessageText(HttpStatus::bad_request, 400,
                             "Failed to update solbrane setting, missing required input values");
    }
    stamp.lastUpdate = localDateMinute(clock.now());
    return updateAnswer(settings.update(record.value(), stamp));
  };
}

}  // namespace

void addSettingsRoutes(Router::Group& guarded, SettingsStore& settings, const Clock& clock) {
  guarded.handle(HttpVerb::get, "/api/setting", apiSetting(settings, clock));
  guarded.handle(HttpVerb::patch, "/api/updateSetting", apiUpdateSetting(settings, clock));
}

}  // namespace solbrane
