/*
 * Turns constant tables of operations, tags and example answers into one Swagger 2.0 JSON text.
 * The build walks the operations in table order, assembles each from its parameters, body
 * reference and answers, and groups the results by path. Bodies and answers point by name at
 * schemas made in definitions(), so a name changed on one side must change on the other. The text
 * is built on the first request for it and kept until the process ends.
 */
#include "api/api_document.h"

#include <span>
#include <string_view>

#include <boost/json.hpp>

#include "api/user_routes.h"
#include "settings/record.h"

namespace solbrane {
namespace json = boost::json;
namespace {

// The request body an operation documents.
enum class Body { kNone, kLogin, kSettings, kUser };

// Filled by position in kOperations, so a member added or moved here shifts the meaning of each
// row; `produces` comes last because its default lets most rows leave it out.
struct DocumentedOperation {
  std::string_view method;  // lower case, as the document writes it
  std::string_view path;    // path parameters written {name}
  std::string_view tag;
  std::string_view summary;
  std::string_view description;
  // Chooses the body parameter and its schema in parameters(); kNone also leaves "consumes" out of
  // the operation.
  Body body;
  // Only writes the security entry into the document; nothing here tests a token, so the value has
  // to follow what the route itself demands.
  bool tokenRequired;
  std::string_view produces = "application/json";
};

// The operations the viewer shows, in its order. Each names a route of the table; the black-box
// tests call every one of them against a running relay.
constexpr DocumentedOperation kOperations[] = {
    {"get", "/api/allKeys", "data", "Keys of the stored results",
     "Lists the keys of the results stored in bucket data (API, URL and monitor data).",
     Body::kNone, true},
    {"get", "/api/allValues", "data", "Stored results",
     "Lists the stored results of bucket data as JSON values.", Body::kNone, true},
    {"post", "/api/auth", "autorization", "Log in",
     "Checks a user name and password and answers a token valid 15 minutes, to be sent in the "
     "Authorization header of the other operations.",
     Body::kLogin, false},
    {"get", "/api/backupKV", "admin", "Back up the store",
     "Copies the result store into the backup folder of the installation.", Body::kNone, true},
    {"get", "/api/reinitKV", "admin", "Re-initialise the store",
     "Backs up the result store, then deletes and re-creates it with its buckets, the settings "
     "and the default accounts.",
     Body::kNone, true},
    {"get", "/api/setting", "admin", "Read the settings",
     "Answers the stored settings record as text; empty when none is stored.", Body::kNone, true},
    {"patch", "/api/updateSetting", "admin", "Update the settings",
     "Stores the settings record given in the body and applies its log, rotation, backup and "
     "result file values at once.",
     Body::kSettings, true},
    {"get", "/api/reloadCertificatesFolder", "admin", "Reload the trusted certificates",
     "Rebuilds the outbound client's trust from the system roots and the certificates folder; "
     "refuses a folder holding a file without a certificate.",
     Body::kNone, true},
    {"get", "/api/metrics", "monitoring", "Last hour's load",
     "Averages of the CPU, memory and load figures of the last hour.", Body::kNone, false},
    {"get", "/api/status", "monitoring", "The relay's status",
     "What the relay stored, wrote, delivered, refused and lost since it started, its queues "
     "now and when its settings were last applied. Administrators only.",
     Body::kNone, true},
    {"get", "/metrics", "monitoring", "The relay's status for Prometheus",
     "The figures of /api/status in the Prometheus text format 0.0.4, names prefixed "
     "solbrane_; any valid token, such as a component's, may scrape it.",
     Body::kNone, true, "text/plain; version=0.0.4"},
    {"get", "/api/users", "user", "List the users", "Lists the user accounts.", Body::kNone, true},
    {"post", "/api/users", "user", "Add a user",
     "Creates a user account; name, group, password and enabled are required.", Body::kUser, true},
    {"patch", "/api/users", "user", "Update a user",
     "Replaces a user account; name, group, password and enabled are required.", Body::kUser, true},
    {"get", "/api/users/{username}", "user", "One user", "Answers one user account.", Body::kNone,
     true},
    {"delete", "/api/users/{username}", "user", "Delete a user",
     "Deletes a user account; its tokens are refused from then on.", Body::kNone, true},
};

// A group heading of the viewer, tied to its operations only by the text of `name`.
struct Tag {
  std::string_view name;
  std::string_view description;
};

// The names are compared as text with the `tag` of the operations, so a spelling changed here must
// change in kOperations too.
constexpr Tag kTags[] = {
    {"data", "Stored monitoring results"},
    {"autorization", "Tokens"},
    {"admin", "Administration of the relay"},
    {"monitoring", "The relay's own load"},
    {"user", "User accounts"},
};

// Shown as HTML: the angle brackets around the token placeholder are escaped so that it appears as
// text and is not taken for a tag.
constexpr std::string_view kDescription =
    "<p>The REST API of the solbrane relay: administration of the relay's components, "
    "consultation of the stored API, URL and monitor data, and user management.</p>"
    "<p>Most operations need a user of group <b>admin</b>. First obtain a token from "
    "<code>POST /api/auth</code>, then give it to <b>Authorize</b> (ApiKeyAuth) as "
    "<code>Bearer &lt;token&gt;</code>.</p>";

// `status` is text because it becomes a member name under "responses"; `code` is the number inside
// the example body.
struct ExampleAnswer {
  std::string_view status;
  std::string_view description;
  int code;
  std::string_view message;
};

// The same four answers are attached to every operation, those that need no token included.
constexpr ExampleAnswer kAnswers[] = {
    {"200", "OK", 200, "success processing request"},
    {"400", "Bad Request", 400, "status bad request"},
    {"401", "Unauthorized", 401, "Unauthorized: cookie token is empty"},
    {"500", "Internal Server Error", 500, "server internal error"},
};

// "Answer" gives {"$ref": "#/definitions/Answer"}; the name must be a member of definitions(), or
// the reference leads nowhere.
json::object reference(std::string_view definition) {
  return {{"$ref", "#/definitions/" + std::string(definition)}};
}

// An object of text properties, `required` among them.
json::object textObject(std::span<const std::string_view> names,
                        std::span<const std::string_view> required) {
  json::object properties;
  for (const std::string_view name : names) properties[name] = json::object{{"type", "string"}};
  json::object schema{{"type", "object"}};
  // Left out when empty, as for the settings record: the schema rules of Swagger 2.0 do not allow
  // an empty "required" list.
  if (!required.empty()) schema["required"] = json::array(required.begin(), required.end());
  schema["properties"] = std::move(properties);
  return schema;
}

// The settings and user schemas are derived from kRecordFields and kUserBodyMembers, so a field
// added to those tables appears in the document without a change here. The login members are
// written by hand, and both are required.
json::object definitions() {
  constexpr std::string_view kLogin[] = {"username", "password"};
  std::vector<std::string_view> settings;
  settings.reserve(kRecordFields.size());
  for (const auto& field : kRecordFields) settings.push_back(field.first);
  std::vector<std::string_view> userMembers;
  std::vector<std::string_view> userRequired;
  userMembers.reserve(kUserBodyMembers.size());
  // One pass fills both lists: each member becomes a property, and the required ones are named a
  // second time in `userRequired`.
  for (const UserBodyMember& member : kUserBodyMembers) {
    userMembers.push_back(member.name);
    if (member.required) userRequired.push_back(member.name);
  }
  return {
      {"Answer", json::object{{"type", "object"},
                              {"properties", json::object{{"code", {{"type", "integer"}}},
                                                          {"message", {{"type", "string"}}}}}}},
      {"LoginBody", textObject(kLogin, kLogin)},
      {"Settings", textObject(settings, {})},
      {"UserRequestBody", textObject(userMembers, userRequired)},
  };
}

// Gives the path parameters in path order, then at most one body parameter, which is the most
// Swagger 2.0 allows. The result is empty for an operation with neither.
json::array parameters(const DocumentedOperation& operation) {
  json::array out;
  // Path parameters, as {name} in the path.
  std::string_view rest = operation.path;
  // For "/api/users/{username}" `open` is 11 and `close` is 20, so the name is the 8 characters
  // from 12; dropping 21 characters leaves nothing and ends the loop.
  for (auto open = rest.find('{'); open != std::string_view::npos; open = rest.find('{')) {
    // Each '{' in the table needs its '}': without one, `close + 1` wraps to 0, nothing is removed
    // from `rest` and the loop never ends.
    const auto close = rest.find('}', open);
    out.push_back(json::object{{"name", rest.substr(open + 1, close - open - 1)},
                               {"in", "path"},
                               {"required", true},
                               {"type", "string"}});
    rest.remove_prefix(close + 1);
  }
  const auto body = [&out](std::string_view description, std::string_view definition) {
    out.push_back(json::object{{"name", "body"},
                               {"in", "body"},
                               {"description", description},
                               {"required", true},
                               {"schema", reference(definition)}});
  };
  // Each definition name given here must match a member of definitions() letter for letter.
  switch (operation.body) {
    case Body::kNone:
      break;
    case Body::kLogin:
      body("The user's credentials", "LoginBody");
      break;
    case Body::kSettings:
      body("The settings record; every value is text", "Settings");
      break;
    case Body::kUser:
      body("The user account", "UserRequestBody");
      break;
  }
  return out;
}

// Built anew for each operation, because every operation object owns its own copy of the answers.
json::object responses() {
  json::object out;
  for (const ExampleAnswer& answer : kAnswers) {
    out[answer.status] = json::object{
        {"description", answer.description},
        {"schema", reference("Answer")},
        {"examples", json::object{{"application/json", json::object{{"code", answer.code},
                                                                    {"message", answer.message}}}}},
    };
  }
  return out;
}

json::object operationObject(const DocumentedOperation& operation) {
  json::object out{
      {"tags", json::array{operation.tag}},
      {"summary", operation.summary},
      {"description", operation.description},
  };
  // An operation without a body accepts no content type, so the member is absent rather than an
  // empty list.
  if (operation.body != Body::kNone) out["consumes"] = json::array{"application/json"};
  out["produces"] = json::array{operation.produces};
  // The list is built before the test, so that "parameters" is written only when there is
  // something in it.
  if (json::array list = parameters(operation); !list.empty()) out["parameters"] = std::move(list);
  out["responses"] = responses();
  // "ApiKeyAuth" must equal the name under "securityDefinitions" in buildDocument. Its array stays
  // empty because an API key has no scopes.
  if (operation.tokenRequired)
    out["security"] = json::array{json::object{{"ApiKeyAuth", json::array{}}}};
  return out;
}

std::string buildDocument() {
  json::object paths;
  for (const DocumentedOperation& operation : kOperations) {
    // Indexing adds a null value for a path not seen before, which the next line turns into an
    // object. "/api/users" occurs three times in the table: the first row creates the object, and
    // the later two add their method beside "get" instead of replacing it. Two rows with the same
    // path and method would leave only the last.
    json::value& path = paths[operation.path];
    if (!path.is_object()) path = json::object{};
    // `path` refers into `paths`, so nothing may be inserted into `paths` between taking the
    // reference and this use.
    path.as_object()[operation.method] = operationObject(operation);
  }
  json::array tags;
  for (const Tag& tag : kTags) {
    tags.push_back(json::object{{"name", tag.name}, {"description", tag.description}});
  }
  // No "host" and no "basePath": the viewer calls the relay that served the document, from "/".
  const json::object document{
      {"swagger", "2.0"},
      {"info", json::object{{"description", kDescription},
                            {"title", "Kestrova Solbrane API"},
                            {"contact", json::object{}},
                            {"version", "1.0"}}},
      {"schemes", json::array{}},
      {"paths", std::move(paths)},
      {"securityDefinitions",
       json::object{
           {"ApiKeyAuth", json::object{{"description", "Insert the token here: Bearer <token>"},
                                       {"type", "apiKey"},
                                       {"name", "Authorization"},
                                       {"in", "header"}}}}},
      {"definitions", definitions()},
      {"tags", std::move(tags)},
  };
  return json::serialize(document);
}

}  // namespace

// The local static is initialised once even when several threads make the first call together;
// later calls only return the reference, which stays valid for the rest of the process.
const std::string& apiDocumentJson() {
  static const std::string document = buildDocument();
  return document;
}

}  // namespace solbrane
