/*
 * Loads the service configuration from a JSON file into a struct of strings. The file is read
 * whole, then its text is decoded through a table that binds keys to members. Either step's
 * failure returns as the error of the result.
 */
#include "install/config_file.h"

#include <cstdio>
#include <utility>

#include "core/file_io.h"
#include "core/json_fields.h"

namespace solbrane {
namespace json = boost::json;
namespace {

// A new setting needs a member in Config, an entry here and a higher count in the type; a member
// without an entry stays empty whatever the file says.
constexpr JsonFieldTable<Config, 13> kFields({{
    {"HTTPS", &Config::HTTPS},
    {"PortAPI", &Config::PortAPI},
    {"RunUser", &Config::RunUser},
    {"name", &Config::name},
    {"ip", &Config::ip},
    {"description", &Config::description},
    {"location", &Config::location},
    {"webserver", &Config::webserver},
    {"webserverInsecureTLS", &Config::webserverInsecureTLS},
    {"adminPassword", &Config::adminPassword},
    {"adminORLPassword", &Config::adminORLPassword},
    {"outputSpool", &Config::outputSpool},
    {"outputSpoolMaxMB", &Config::outputSpoolMaxMB},
}});

}  // namespace

Result<Config> decodeConfig(std::string_view text) {
  // Only the first JSON value counts; whatever follows it is not read.
  Config config;
  const Status decoded = readJson(
      text,
      [&config](const json::value& root) {
        // The first fault fails the file (the values are then not used).
        return kFields.decodeRoot(root, config, FieldFault::kFailsRecord, "the configuration");
      },
      TrailingText::kIgnored);
  // `config` may already hold fields decoded before the fault, so the error is returned in its
  // place.
  if (!decoded.ok()) return decoded.error();
  return config;
}

Result<Config> getConfigService(const std::filesystem::path& path) {
  Result<std::string> contents = readWholeFile(path);
  if (!contents.ok()) return contents.error();

  Result<Config> decoded = decodeConfig(contents.value());
  if (!decoded.ok()) {
    std::printf(
        "==> Error decoding the solbrane.json config file. Make sure it is a json file. "
        "Error: %s\n",
        decoded.error().text.c_str());
  }
  return decoded;
}

}  // namespace solbrane
