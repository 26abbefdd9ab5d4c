#include "shell/config_file.h"

#include <array>
#include <cstdio>
#include <utility>

#include <fmt/format.h>
#include <boost/json/parser.hpp>

#include "core/file_io.h"
#include "core/text.h"

namespace solbrane {
namespace json = boost::json;
namespace {

using Field = std::string Config::*;

constexpr std::array<std::pair<std::string_view, Field>, 10> kFields = {{
    {"HTTPS", &Config::HTTPS},
    {"PortAPI", &Config::PortAPI},
    {"RunUser", &Config::RunUser},
    {"name", &Config::name},
    {"ip", &Config::ip},
    {"description", &Config::description},
    {"location", &Config::location},
    {"webserver", &Config::webserver},
    {"adminPassword", &Config::adminPassword},
    {"adminORLPassword", &Config::adminORLPassword},
}};

std::string_view kindOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::bool_:
      return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "a number";
    case json::kind::string:
      return "a string";
    case json::kind::array:
      return "an array";
    case json::kind::object:
      return "an object";
    case json::kind::null:
      return "null";
  }
  return "a value";
}

}  // namespace

Result<Config> decodeConfig(std::string_view text) {
  json::parse_options options;
  options.max_depth = 10000;
  json::parser parser({}, options);
  boost::system::error_code ec;
  parser.write_some(text.data(), text.size(), ec);
  if (ec) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Error{"unexpected end of JSON input"};
    }
    return Error{fmt::format("invalid JSON: {}", ec.message())};
  }
  const json::value root = parser.release();

  Config config;
  if (root.is_null()) return config;
  if (!root.is_object()) {
    return Error{fmt::format("cannot decode {} into the configuration: an object is required",
                             kindOf(root))};
  }
  std::string firstFailure;
  for (const auto& [key, value] : root.as_object()) {
    for (const auto& [name, field] : kFields) {
      if (!equalFoldKey(key, name)) continue;
      if (value.is_string()) {
        config.*field = std::string(value.as_string());
      } else if (!value.is_null() && firstFailure.empty()) {
        // Like the other keys, the rest of the file is still read; the first fault is reported.
        firstFailure = fmt::format("cannot decode {} into key \"{}\": a string is required",
                                   kindOf(value), name);
      }
      break;
    }
  }
  if (!firstFailure.empty()) return Error{firstFailure};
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
