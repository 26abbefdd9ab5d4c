/*
 * Overlays the start values with the configuration file's; an empty PortAPI or RunUser keeps the
 * earlier value.
 */
#include "install/process_values.h"

namespace solbrane {

void applyConfig(ProcessValues& values, const Config& config) {
  values.config = config;
  if (config.HTTPS == "true") values.httpMode = "https://";
  if (!config.PortAPI.empty()) values.portAPI = config.PortAPI;
  if (!config.RunUser.empty()) values.runUser = config.RunUser;
}

}  // namespace solbrane
