// The values of an installation found while the process starts. They are written only by
// process initialisation and the verb dispatch, before any other thread runs, and read freely
// after.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/identity.h"
#include "install/config_file.h"

namespace solbrane {

struct ProcessValues {
  std::filesystem::path installDir;
  std::string httpMode = "http://";  // "https://" when the file's HTTPS is exactly "true"
  std::string portAPI = "8052";
  std::string runUser;
  std::string localIP;
  std::string localHostname;
  Config config;  // the service configuration file as read at start
};

// Sets httpMode, portAPI and runUser from the configuration file.
void applyConfig(ProcessValues& values, const Config& config);

}  // namespace solbrane
