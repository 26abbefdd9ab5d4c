#include "install/config_file.h"

#include <array>
#include <cstdio>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/json_fields.h"

namespace solbrane {
namespace json = boost::json;
namespace {

using Field = std::string Config::*;

constexpr std::array<std::string_view, 10> kNames = {
    "HTTPS",       "PortAPI",  "RunUser",   "name",          "ip",
    "description", "location", "webserver", "adminPassword", "adminORLPassword",
};
constexpr std::array<Field, 10> kFields = {
    &Config::HTTPS,
    &Config::PortAPI,
    &Config::RunUser,
    &Config::name,
    &Config::ip,
    &Config::description,
    &Config::location,
    &Config::webserver,
    &Config::adminPassword,
    &Config::adminORLPassword,
};

}  // namespace

Result<Config> decodeConfig(std::string_view text) {
  // Only the first JSON value counts; whatever follows it is not read.
  Config config;
  const Status decoded = readJson(
      text,
      [&config](const json::value& root) -> Status {
        if (root.is_null()) return success();
        if (!root.is_object()) {
          return Error{fmt::format("cannot decode {} into the configuration: an object is required",
                                   jsonKindName(root))};
        }
        std::optional<Error> firstFailure;
        for (const auto& [key, value] : root.as_object()) {
          const int field = matchField(kNames, key);
          if (field < 0) continue;
          // The rest of the file is still read after a fault; the first fault is reported.
          Status one = decodeStringField(value, kNames[field], config.*kFields[field]);
          if (!one.ok() && !firstFailure) firstFailure = one.error();
        }
        if (firstFailure) return *firstFailure;
        return success();
      },
      TrailingText::kIgnored);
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
