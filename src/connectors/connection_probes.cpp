/*
 * Prepares and judges the requests that test whether a monitoring tool can be reached with the
 * connection values a caller posts. decodeConnectionValues reads the values, toolNamed finds the
 * tool, probeTarget derives scheme and end point, and probeRequest builds the request from them.
 * Nothing is sent here: the outcome of the sending comes back to judgeProbe, which turns it into a
 * Verdict. For an InfluxDB that is not "1.x" there is no request to build. listsOrganization,
 * separate from that path, searches an answer body for an organization.
 */
#include "connectors/connection_probes.h"

#include <array>
#include <utility>

#include <boost/json/value.hpp>

#include "core/json_fields.h"
#include "core/json_text.h"
#include "core/text.h"
#include "zabbix/rpc_bodies.h"

namespace solbrane {
namespace json = boost::json;
namespace {

// The names of the posted keys that hold each setting of a tool, not the settings themselves;
// probeTarget looks them up in the ConnectionValues.
struct ToolKeys {
  std::string_view name;
  std::string_view server;
  std::string_view port;
  std::string_view ssl;
};

// In the order of Tool.
constexpr std::array<ToolKeys, 5> kTools{{
    {"Splunk", "splunkCollectorServer", "splunkCollectorPort", "splunkSSL"},
    {"Zabbix", "zabbixServer", "zabbixPort", "zabbixSSL"},
    {"Elastic", "elasticServer", "elasticPort", "elasticSSL"},
    {"Canopsis", "canopsisServer", "canopsisPort", "canopsisSSL"},
    {"InfluxDB", "influxDBServer", "influxDBPort", "influxDBSSL"},
}};

// The tool's value is the index into kTools, and toolNamed casts the index back, so table and enum
// must change together.
const ToolKeys& keysOf(Tool tool) { return kTools.at(static_cast<std::size_t>(tool)); }

BasicCredentials credentials(const ConnectionValues& values, std::string_view user,
                             std::string_view password) {
  // Sent even when both are empty, as the connectors send theirs.
  return {values.get(user), values.get(password)};
}

OutboundRequest splunkProbe(const ProbeTarget& target, const ConnectionValues& values) {
  std::string body = R"({"index":")";
  // Only the index name needs escaping, as the rest is fixed text. With splunkIndex main the body
  // is {"index":"main", "event":"Kestrova HEC connexion successful"}. A probe that Splunk accepts
  // therefore leaves a real event in that index.
  appendJsonEscaped(body, values.get("splunkIndex"));
  body += R"(", "event":"Kestrova HEC connexion successful"})";
  // No Content-Type of our own: the client's default applies, as for the Splunk output.
  return {.method = "POST",
          .url = target.httpMode + target.endPoint + "/services/collector",
          .headers = {"Authorization: Splunk " + values.get("splunkAuthorizationToken")},
          .body = std::move(body),
          .basicAuth = std::nullopt};
}

OutboundRequest zabbixProbe(const ProbeTarget& target, const ConnectionValues& values) {
  // A login attempt, so the probe tests user and password as well as the address. judgeProbe finds
  // a refusal in the body, not in the status.
  return {.method = "POST",
          .url = target.httpMode + target.endPoint + "/api_jsonrpc.php",
          .headers = {"Content-Type: application/json-rpc"},
          .body = zabbixLoginBody(values.get("zabbixUser"), values.get("zabbixPwd"),
                                  values.get("zabbixVersion")),
          .basicAuth = std::nullopt};
}

// Elasticsearch and Canopsis: a GET with the JSON content type and basic authentication.
OutboundRequest authenticatedGet(const ProbeTarget& target, std::string_view path,
                                 BasicCredentials credentials) {
  return {.method = "GET",
          .url = target.httpMode + target.endPoint + std::string(path),
          .headers = {"Content-Type: application/json"},
          .body = {},
          .basicAuth = std::move(credentials)};
}

OutboundRequest influxDB1Probe(const ProbeTarget& target, const ConnectionValues& values) {
  // Lists the databases: a read that changes nothing on the server, sent as a form with the query
  // in q.
  return {.method = "POST",
          .url = target.httpMode + target.endPoint + "/query",
          .headers = {"Content-Type: application/x-www-form-urlencoded"},
          .body = "q=SHOW DATABASES",
          .basicAuth = credentials(values, "influxDBUser", "influxDBPwd")};
}

}  // namespace

std::string ConnectionValues::get(std::string_view key) const {
  const auto found = values_.find(key);
  // A missing key and an empty value look the same to callers. That is why a missing SSL key leads
  // to http and a missing influxDBVersion counts as not "1.x".
  return found == values_.end() ? std::string() : found->second;
}

DecodedConnectionValues decodeConnectionValues(std::string_view body) {
  DecodedConnectionValues out;
  const Status read = readJson(body, [&out](const json::value& root) -> Status {
    // A body that is just null is no error: it yields an empty set of values.
    if (root.is_null()) return success();
    if (!root.is_object()) return notAnObjectError(root, "the connection values");
    // Keeps the first error but lets the loop finish, so the good members after a bad one are
    // still stored. With {"zabbixPort":10051,"zabbixServer":"zbx"} the port becomes empty, the
    // server is zbx and the error is about the port.
    std::optional<Error> first;
    for (const auto& member : root.get_object()) {
      Result<std::optional<std::string>> text = decodeStringField(member.value(), member.key());
      if (!text.ok() && !first) first = text.error();
      // A member of another kind, or null, still replaces an earlier one, with an empty text.
      out.values.set(std::string(member.key()),
                     text.ok() && text.value() ? std::move(*text.value()) : std::string());
    }
    if (first) return *first;
    return success();
  });
  // The values read so far stay in out beside the error, so a caller must look at error and not
  // take filled values as success.
  if (!read.ok()) out.error = read.error().text;
  return out;
}

std::optional<Tool> toolNamed(std::string_view name) {
  for (std::size_t i = 0; i < kTools.size(); ++i) {
    // The case counts: "Splunk" is found, "splunk" is not.
    if (kTools.at(i).name == name) return static_cast<Tool>(i);
  }
  return std::nullopt;
}

ProbeTarget probeTarget(Tool tool, const ConnectionValues& values) {
  const ToolKeys& keys = keysOf(tool);
  return {.httpMode = values.get(keys.ssl) == "true" ? "https://" : "http://",
          .endPoint = values.get(keys.server) + ":" + values.get(keys.port)};
}

std::optional<OutboundRequest> probeRequest(Tool tool, const ProbeTarget& target,
                                            const ConnectionValues& values) {
  // Has no default case, so a compiler that warns about unhandled enum values can point here when
  // a tool is added.
  switch (tool) {
    case Tool::kSplunk:
      return splunkProbe(target, values);
    case Tool::kZabbix:
      return zabbixProbe(target, values);
    case Tool::kElastic:
      return authenticatedGet(target, "/_license/basic_status",
                              credentials(values, "elasticUser", "elasticPwd"));
    case Tool::kCanopsis:
      // The final slash is part of the route.
      return authenticatedGet(target, "/api/v2/healthcheck/",
                              credentials(values, "canopsisUser", "canopsisPwd"));
    case Tool::kInfluxDB:
      // Any version but "1.x", a missing one included, yields no request. The caller must check
      // for that before sending.
      if (values.get("influxDBVersion") == "1.x") return influxDB1Probe(target, values);
      return std::nullopt;
  }
  // Reached only by a value that is none of the listed tools.
  return std::nullopt;
}

Verdict judgeProbe(Tool tool, const OutboundOutcome& outcome) {
  // Applies to every tool before its own rules, and to 200 alone: a 401 for wrong credentials
  // counts as unreachable, and so does a 201.
  if (!outcome.ok() || outcome.value().status != 200) return Verdict::kUnreachable;
  const std::string_view body = trimWhiteSpace(outcome.value().body);
  switch (tool) {
    case Tool::kZabbix:
      // A refused login still answers 200, with an error member.
      return body.find("error") == std::string_view::npos ? Verdict::kReached : Verdict::kToolError;
    case Tool::kCanopsis:
      // Compares text, not parsed JSON: the member must appear exactly so, with one blank after
      // the colon, or the verdict is kUnhealthy.
      return body.find(R"("overall": true)") != std::string_view::npos ? Verdict::kReached
                                                                       : Verdict::kUnhealthy;
    // For these tools the status 200 checked above is enough; the body is not looked at.
    case Tool::kSplunk:
    case Tool::kElastic:
    case Tool::kInfluxDB:
      break;
  }
  return Verdict::kReached;
}

bool listsOrganization(std::string_view answerBody, std::string_view org) {
  bool listed = false;
  const Status read = readJson(answerBody, [&](const json::value& root) -> Status {
    const json::object* object = root.if_object();
    const json::value* orgs = object != nullptr ? object->if_contains("orgs") : nullptr;
    // A missing "orgs", or one that is no array, means not listed rather than an error.
    if (orgs == nullptr || !orgs->is_array()) return success();
    for (const json::value& entry : orgs->get_array()) {
      const json::object* fields = entry.if_object();
      const json::value* name = fields != nullptr ? fields->if_contains("name") : nullptr;
      // Entries that are no objects, or have no text as name, are passed over. For
      // {"orgs":[{"id":1},{"name":"ops"}]} the answer is true for ops and false for Ops.
      if (name != nullptr && name->is_string() && name->get_string() == org) listed = true;
    }
    return success();
  });
  // A body that cannot be read also gives false, so callers cannot tell it from an organization
  // that is absent.
  return read.ok() && listed;
}

}  // namespace solbrane
