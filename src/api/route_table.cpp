/*
 * Assembles the REST API into one Router: routerAPI prepares the shared services, registers routes
 * either on the bare router or on a group with the token check, and hands the finished table back
 * as const. Log-ins, docs, ping, token refresh and the metric averages go on the bare router, the
 * others on the group. Handlers keep references to the objects behind ApiDependencies, so those
 * must outlive the table. The start time taken first feeds both /uptime and the status view.
 */
#include "api/route_table.h"

#include <chrono>
#include <functional>
#include <memory>

#include <boost/json/value.hpp>

#include "api/claims_literal.h"
#include "api/docs_routes.h"
#include "api/maintenance_routes.h"
#include "api/metrics_routes.h"
#include "api/output_routes.h"
#include "api/reload_routes.h"
#include "api/settings_routes.h"
#include "api/status_routes.h"
#include "api/store_query_routes.h"
#include "api/user_routes.h"
#include "auth/auth_routes.h"
#include "connectors/integration_check.h"
#include "core/duration_text.h"
#include "http/answers.h"
#include "http/limits.h"
#include "logfiles/log_routes.h"
#include "logging/logger.h"
#include "settings/settings_service.h"

namespace solbrane {
namespace json = boost::json;
using Verb = HttpVerb;
namespace {

// Runs behind the middleware given to noRoute and logs whose token asked for the unknown path. A
// context without claims is logged as empty claims rather than dereferenced.
HttpResponse notFound(RequestContext& context) {
  const auto claims = context.get<Claims>(kJwtPayload);
  logger().info("NoRoute claims: {}\n",
                claims != nullptr ? claimsLiteral(*claims) : std::string("Claims{}"));
  return jsonAnswer(HttpStatus::not_found,
                    json::object{{"code", "PAGE_NOT_FOUND"}, {"message", "Page not found"}});
}

// The steady clock keeps the uptime from jumping when the wall clock is set.
Handler uptimeHandler(std::chrono::steady_clock::time_point started) {
  return [started](RequestContext&) {
    // Written directly: this route is polled, and a JSON tree for one string is waste.
    std::string body = "{\"uptime\":";
    // appendJsonString writes the quotes as well as the escapes, so just the braces and the member
    // name are written by hand.
    appendJsonString(body, durationText(std::chrono::steady_clock::now() - started));
    body += '}';
    return makeAnswer(HttpStatus::ok, kJsonType, std::move(body));
  };
}

// The routes that rebuild the outbound client or set its retry policy (the integration check).
void addClientRoutes(Router::Group& api, const ApiDependencies& deps) {
  ClientSlot& clients = deps.clients;
  api.handle(Verb::get, "/reloadCertificates", reloadCertificatesHandler(deps.installDir, clients));
  api.handle(Verb::get, "/api/reloadCertificatesFolder",
             apiReloadCertificatesFolderHandler(deps.installDir, clients));
  // The check gets a callback instead of the slot: it can set the retry policy but has no way to
  // replace the client. It runs on the workers, away from the threads that serve inline routes.
  api.handle(
      Verb::post, "/testIntegration",
      testIntegrationHandler({deps.ingestion.settings, deps.ingestion.deliveries,
                              [&clients](RetryPolicy policy) { clients.setRetryPolicy(policy); }}),
      Runs::kOnWorkers);
}

// What the status view reads of the result writer.
std::function<size_t()> queueDepthOf(GroupCommitWriter& writer) {
  // The depth is read each time the function is called, not when the table is built; the writer is
  // held by reference and must outlive it.
  return [&writer] { return writer.queueDepth(); };
}

}  // namespace

std::shared_ptr<const Router> routerAPI(ApiDependencies deps) {
  const auto started = std::chrono::steady_clock::now();
  auto router = std::make_shared<Router>();
  TokenService& tokens = deps.tokens;
  // One check serves both the guarded group and the unknown paths, so the two cannot come to
  // differ.
  Middleware tokenCheck = tokens.middleware();
  // Only "true" exactly serves TLS, as the listener decides.
  const bool secureCookies = deps.config.HTTPS == "true";
  const LoginServices logins{tokens, deps.dbs, deps.loginThrottle, secureCookies};

  // Anyone may post to a login: its body (a user name and a password) is held to a small limit.
  const auto login = [&](std::string_view path, const TokenIssuer& issuer,
                         std::string_view timingName = {}) {
    router->handle(Verb::post, path, loginHandler(logins, issuer, timingName), Runs::kOnWorkers,
                   kAnonymousBodyLimit);
  };
  // The five log-in paths share one handler factory and differ in the issuer. "/api/auth" and
  // "/login" use the same issuer, and only the first passes a timing name.
  login("/api/auth", kAuthMiddleware, "==> auth");
  addDocsRoutes(*router);
  login("/loginComponent", kAuthComponentMiddleware);
  login("/loginComponent1Year", kAuthComponent1YearMiddleware);
  login("/loginComponent15Years", kAuthComponent15YearsMiddleware);
  login("/login", kAuthMiddleware);
  // Touches neither the store nor the network, so it can be answered inline without holding up
  // other requests.
  router->handle(
      Verb::get, "/ping",
      [](RequestContext&) {
        return jsonAnswer(HttpStatus::ok, json::object{{"message", "pong"}});
      },
      Runs::kInline, kAnonymousBodyLimit);

  // Checks its token itself: an expired one may be refreshed.
  router->handle(Verb::get, "/refresh_token", refreshHandler(tokens, secureCookies),
                 Runs::kOnWorkers, kAnonymousBodyLimit);
  // Unknown paths go through the token check too, which is where notFound gets the claims it logs.
  router->noRoute({tokenCheck}, notFound);

  Router::Group api = router->group("/");
  // Set before any route joins the group, so that none is registered ahead of the check.
  api.use(tokenCheck);
  api.handle(Verb::get, "/uptime", uptimeHandler(started), Runs::kInline);
  // StoreQueries is passed to each factory by value, but the copies share one AnswerBudget through
  // the pointer. The limits therefore hold for all store queries together; a budget for each route
  // would multiply them by the number of routes.
  const StoreQueries queries{deps.dbs, std::make_shared<AnswerBudget>(
                                           kAnswerBudgetBytes, kAnswerMaxWaiting, kAnswerMaxWait)};
  api.handle(Verb::get, "/v1/db/:dbname/bucket/:bucket/some", handleGet(queries));
  api.handle(Verb::get, "/v1/db/:dbname/bucket/:bucket/all", handleGetAll(queries));
  api.handle(Verb::get, "/solbrane/:bucket/allVPattern",
             handleGetAllValuesContainingPattern(queries));
  api.handle(Verb::get, "/solbrane/:bucket/allK", handleGetAllKeys(queries));
  api.handle(Verb::get, "/solbrane/:bucket/allV", handleGetAllValues(queries));
  api.handle(Verb::get, "/solbrane/:bucket/allKV", handleGetAllKeysValues(queries));
  api.handle(Verb::get, "/v1/db/:dbname/bucket/:bucket/key/:key", handleGetThisKey(queries));
  api.handle(Verb::post, "/setsetting", setSettingHandler(deps.settings, deps.startSetup));
  addIngestionRoutes(api, deps.ingestion);
  addClientRoutes(api, deps);
  api.handle(Verb::get, "/api/allKeys", apiAllKeys(queries));
  api.handle(Verb::get, "/api/allValues", apiAllValues(queries));
  api.handle(Verb::get, "/api/outputs", outputCountersHandler(deps.ingestion.deliveries));
  // The wall clock gives the start as a date, the steady clock measures the uptime. The steady
  // value is the one /uptime uses, so both routes count from the same origin.
  addStatusRoutes(api, {.counters = deps.counters,
                        .deliveries = deps.ingestion.deliveries,
                        .storeQueueDepth = queueDepthOf(deps.ingestion.store),
                        .started = deps.ingestion.clock.now(),
                        .startedSteady = started});
  // The inner braces are filled by position, so their order must follow the fields of the struct
  // they initialise. The clock appears twice because the outer struct takes one of its own.
  const MaintenanceRoutes maintenance{
      {deps.dbs, deps.users, deps.settings, deps.installDir, deps.config, deps.ingestion.clock},
      deps.ingestion.clock};
  api.handle(Verb::post, "/backupDatabase", handleBackupDB(maintenance));
  api.handle(Verb::post, "/reinitDatabase", handleReInitDB(maintenance));
  api.handle(Verb::get, "/api/backupKV", apiBackupKV(maintenance));
  api.handle(Verb::get, "/api/reinitKV", apiReinitKV(maintenance));
  addSettingsRoutes(api, deps.settings, deps.ingestion.clock);
  const UserRoutes users{deps.dbs, deps.users, tokens};
  api.handle(Verb::get, "/api/users", apiUsers(users));
  api.handle(Verb::post, "/api/users", apiAddUser(users));
  api.handle(Verb::patch, "/api/users", apiUpdateUser(users));
  api.handle(Verb::get, "/api/users/:username", apiGetUser(users));
  api.handle(Verb::delete_, "/api/users/:username", apiDeleteUser(users));
  // Needs both the router and the group, because the averages are open while the graph sits behind
  // the token check.
  addMetricRoutes(*router, api, deps.dbs, deps.ingestion.clock);
  api.handle(Verb::get, "/partServerlogfile/:nbbytes", handleGetPartServerLogfile(deps.installDir));
  api.handle(Verb::get, "/serverlogfiles/:filename", handleGetServerLogfiles(deps.installDir));
  // Returned as a pointer to const: requests can share the table without locking out writers,
  // since no route is added through it.
  return router;
}

}  // namespace solbrane
