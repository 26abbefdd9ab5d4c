/*
 * Reads the configuration file and decodes its JSON object into a Config of text fields.
 * getConfigService loads the file and passes its text to decodeConfig, which matches each key
 * against kNames and writes the value through the member pointer at the same index in kFields.
 */
#include "shell/config_file.h"

#include <array>
#include <cstdio>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/json/parser.hpp>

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
// Entry i must name the member for kNames[i]: the index found in one table is used in the other,
// so both must be extended or reordered together.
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
  json::parse_options options;
  // The parser's default limit is far lower; raising it lets deeply nested values through, even
  // under keys that are then ignored.
  options.max_depth = 10000;
  json::parser parser({}, options);
  boost::system::error_code ec;
  // Only the first JSON value counts; whatever follows it is not read.
  parser.write_some(text.data(), text.size(), ec);
  if (ec) return jsonParseError(text, ec);
  const json::value root = parser.release();

  Config config;
  // A bare null counts as a configuration with nothing set, whereas other roots that are not
  // objects are errors.
  if (root.is_null()) return config;
  if (!root.is_object()) {
    return Error{fmt::format("cannot decode {} into the configuration: an object is required",
                             jsonKindName(root))};
  }
  std::optional<Error> firstFailure;
  for (const auto& [key, value] : root.as_object()) {
    const int field = matchField(kNames, key);
    if (field < 0) continue;
    // The rest of the file is still read after a fault; the first fault is reported.
    Status decoded = decodeStringField(value, kNames[field], config.*kFields[field]);
    if (!decoded.ok() && !firstFailure) firstFailure = decoded.error();
  }
  // One bad field discards the whole result, including the fields that decoded well.
  if (firstFailure) return *firstFailure;
  return config;
}

Result<Config> getConfigService(const std::filesystem::path& path) {
  Result<std::string> contents = readWholeFile(path);
  // A file that cannot be read is reported only through the returned error; the printed line below
  // is for text that does not decode.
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
