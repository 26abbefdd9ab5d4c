/*
 * Hands the body of a push request to SettingsStore::push and turns the returned Status into one
 * of two JSON answers.
 */
#include "settings/settings_service.h"

#include <utility>

#include <boost/json/value.hpp>

#include "http/answers.h"
#include "logging/logger.h"
#include "logging/time_track.h"

namespace solbrane {

Handler setSettingHandler(SettingsStore& settings, SetupStarter startSetup) {
  // The starter is moved into the closure, which owns it from then on; the store is held by
  // reference only.
  return [&settings, startSetup = std::move(startSetup)](RequestContext& context) -> HttpResponse {
    const TimeTrack timing("==> handleSetSetting");
    logger().debug("handleSetSetting - push setting");
    if (const Status pushed = settings.push(context.request().body(), startSetup); !pushed.ok()) {
      // The cause goes to the log, while the answer carries a fixed text.
      logger().error("handleSetSetting - can not update setting with err: {}", pushed.error().text);
      return jsonAnswer(HttpStatus::internal_server_error, "Can not update setting!");
    }
    return jsonAnswer(HttpStatus::ok, "Success: new setting correctly pushed!");
  };
}

}  // namespace solbrane
