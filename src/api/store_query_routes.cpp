#include "api/store_query_routes.h"

#include "api/admin_refusal.h"

#include <map>
#include <utility>

#include <boost/json/value.hpp>

#include "core/charset_text.h"
#include "core/json_fields.h"
#include "core/json_text.h"
#include "core/text.h"
#include "http/answers.h"
#include "logging/logger.h"
#include "logging/time_track.h"
#include "store/key_ops.h"
#include "store/queries.h"

namespace solbrane {
namespace json = boost::json;
namespace {

constexpr std::string_view kSolbrane = "solbrane";
constexpr std::string_view kData = "data";

// The JSON answers below are written directly rather than through a tree: the stored results
// make long texts, and a tree would copy each of them once more.
HttpResponse jsonText(std::string body) {
  return makeAnswer(HttpStatus::ok, kJsonType, std::move(body));
}

HttpResponse jsonStrings(const std::vector<std::string>& texts) {
  std::string body = "[";
  for (const std::string& text : texts) {
    if (body.size() > 1) body += ',';
    appendJsonString(body, text);
  }
  body += ']';
  return jsonText(std::move(body));
}

HttpResponse errorText(const Error& error) {
  return textAnswer(HttpStatus::internal_server_error, error.text);
}

}  // namespace

std::vector<std::string> keysOfRequest(std::string_view body,
                                       const std::optional<std::string>& keysQuery) {
  std::vector<std::string> keys;
  const Status read = readJson(body, [&](const json::value& root) -> Status {
    if (!root.is_array()) return Error{"not an array"};
    for (const json::value& element : root.get_array()) {
      if (!element.is_string()) return Error{"not an array of strings"};
      keys.emplace_back(element.get_string().data(), element.get_string().size());
    }
    return success();
  });
  if (read.ok()) return keys;
  keys.clear();
  if (!keysQuery || keysQuery->empty()) return keys;
  std::string_view rest = *keysQuery;
  while (true) {
    const std::size_t comma = rest.find(',');
    keys.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return keys;
}

std::optional<std::string> patternOfBody(std::string_view body) {
  std::optional<std::string> pattern;
  const Status read = readJson(body, [&](const json::value& root) -> Status {
    if (!root.is_object()) return Error{"not an object"};
    // Keys are matched as in every decoded record: regardless of case, the later one winning.
    for (const auto& member : root.get_object()) {
      if (!equalFoldKey(member.key(), "pattern")) continue;
      if (member.value().is_string()) {
        pattern.emplace(member.value().get_string().data(), member.value().get_string().size());
      } else {
        pattern.reset();
      }
    }
    return success();
  });
  if (!read.ok()) return std::nullopt;
  return pattern;
}

Handler handleGetAllValues(StoreRegistry& dbs) {
  return [&dbs](RequestContext& context) {
    const TimeTrack timing("==> handleGetAllValues");
    Result<std::string> values = getAllValues(dbs, kSolbrane, context.param("bucket"));
    if (!values.ok()) return errorText(values.error());
    return textAnswer(HttpStatus::ok, utf8FromSniffedText(std::move(values).value()));
  };
}

Handler handleGetAllKeys(StoreRegistry& dbs) {
  return [&dbs](RequestContext& context) {
    const TimeTrack timing("==> handleGetAllKeys");
    const Result<std::vector<std::string>> keys =
        getAllKeys(dbs, kSolbrane, context.param("bucket"));
    if (!keys.ok()) return errorText(keys.error());
    // An empty or missing bucket gives null rather than [].
    if (keys.value().empty()) return jsonText("null");
    return jsonStrings(keys.value());
  };
}

Handler handleGetAllKeysValues(StoreRegistry& dbs) {
  return [&dbs](RequestContext& context) {
    const TimeTrack timing("==> handleGetAllKeysValues");
    const Result<std::string> joined = getAllKeysValues(dbs, kSolbrane, context.param("bucket"));
    if (!joined.ok()) return errorText(joined.error());
    return jsonStringAnswer(joined.value());
  };
}

Handler handleGetAllValuesContainingPattern(StoreRegistry& dbs) {
  return [&dbs](RequestContext& context) {
    const TimeTrack timing("==> handleGetAllValuesContainingPattern");
    const std::optional<std::string> pattern = patternOfBody(context.request().body());
    if (!pattern) return textAnswer(HttpStatus::bad_request, std::string(kPatternMissing));
    const Result<std::vector<std::string>> values =
        getAllValuesContainingPattern(dbs, kSolbrane, context.param("bucket"), *pattern);
    if (!values.ok()) return errorText(values.error());
    return jsonStrings(values.value());
  };
}

Handler handleGet(StoreRegistry& dbs) {
  return [&dbs](RequestContext& context) {
    const TimeTrack timing("==> handleGet");
    const std::vector<std::string> keys =
        keysOfRequest(context.request().body(), context.query("keys"));
    if (keys.empty()) return textAnswer(HttpStatus::bad_request, "Must provide keys");
    const Result<std::map<std::string, std::string>> found =
        getFromDatabase(dbs, context.param("dbname"), context.param("bucket"), keys);
    if (!found.ok()) return errorText(found.error());
    // A std::map walks its keys in ascending byte order, the order of every JSON answer.
    std::string body = "{";
    for (const auto& [key, value] : found.value()) {
      if (body.size() > 1) body += ',';
      appendJsonString(body, key);
      body += ':';
      appendJsonString(body, value);
    }
    body += '}';
    return jsonText(std::move(body));
  };
}

Handler handleGetAll(StoreRegistry& dbs) {
  return [&dbs](RequestContext& context) {
    const TimeTrack timing("==> handleGetAll");
    const Result<std::string> joined =
        getAllValues(dbs, context.param("dbname"), context.param("bucket"));
    if (!joined.ok()) return errorText(joined.error());
    return jsonStringAnswer(joined.value());
  };
}

Handler handleGetThisKey(StoreRegistry& dbs) {
  return [&dbs](RequestContext& context) {
    const TimeTrack timing("==> handleGetThisKey");
    const Result<std::string> value =
        getThisKey(dbs, context.param("dbname"), context.param("bucket"), context.param("key"));
    if (!value.ok()) return errorText(value.error());
    return jsonStringAnswer(value.value());
  };
}

Handler apiAllKeys(StoreRegistry& dbs) {
  return [&dbs](RequestContext& context) {
    const TimeTrack timing("==> apiAllKeys");
    if (auto refused = refusedUnlessAdmin(context, "apiAllKeys")) return std::move(*refused);
    Result<std::string> keys = getAllDataKeys(dbs);
    if (!keys.ok()) {
      logger().error("apiAllKeys - Failed to get all keys with error {}", keys.error().text);
      return codeMessageText(HttpStatus::internal_server_error, 500,
                             "Failed to get all keys with error " + keys.error().text);
    }
    return textAnswer(HttpStatus::ok, std::move(keys).value());
  };
}

Handler apiAllValues(StoreRegistry& dbs) {
  return [&dbs](RequestContext& context) {
    const TimeTrack timing("==> apiAllValues");
    if (auto refused = refusedUnlessAdmin(context, "apiAllValues")) return std::move(*refused);
    Result<std::string> values = getAllValues(dbs, kSolbrane, kData);
    if (!values.ok()) {
      logger().error("apiAllValues - error {}", values.error().text);
      return codeMessageText(HttpStatus::internal_server_error, 500,
                             "Failed to get all values with error " + values.error().text);
    }
    return textAnswer(HttpStatus::ok, utf8FromSniffedText(std::move(values).value()));
  };
}

}  // namespace solbrane
