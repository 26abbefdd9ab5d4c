/*
 * Makes the request handlers for backing up and re-initialising the store, in two pairs over the
 * same store functions. One pair makes no rights or expiry test of its own and answers plain text
 * or a JSON string; the other tests the admin group, then the expiry, and answers a code and
 * message body. Each handler holds its own copy of the routes structure, but the clock in it is a
 * reference, so the clock must outlive the handlers.
 */
#include "api/maintenance_routes.h"

#include <string>
#include <utility>

#include "api/admin_refusal.h"
#include "http/answers.h"
#include "logging/logger.h"
#include "logging/time_track.h"
#include "store/backup.h"
#include "store/layout.h"

namespace solbrane {
namespace {

// Passes the store's own error text on to the client, unlike failedCode, whose callers send a
// fixed message and keep the detail for the log.
HttpResponse failedText(const Error& error) {
  return textAnswer(HttpStatus::internal_server_error, error.text);
}

HttpResponse failedCode(std::string_view message) {
  return codeMessageText(HttpStatus::internal_server_error, 500, message);
}

// The message of a default account that could not be made, as both routes answer it.
std::string_view accountFailure(ReinitFailure failure) {
  // Called only for the three account failures; the default stands for kCreateAdminOrl and would
  // also take in any other value.
  switch (failure) {
    case ReinitFailure::kCreateAdmin:
      return "Could not create default admin user";
    case ReinitFailure::kReadAdminOrl:
      return "Could not get default adminORL user";
    default:
      return "Could not create default adminORL user";
  }
}

}  // namespace

Handler handleBackupDB(const MaintenanceRoutes& routes) {
  // Captured by value because the handler outlives this call and its `routes` argument.
  return [routes](RequestContext&) {
    // A named local, so that it lives until the handler returns, whichever return is taken.
    const TimeTrack timing("==> handleBackupDB");
    if (Status backup = backupDatabase(routes.services.dbs, kSolbraneStore, routes.clock);
        !backup.ok()) {
      return failedText(backup.error());
    }
    return jsonStringAnswer("Backup database done");
  };
}

Handler apiBackupKV(const MaintenanceRoutes& routes) {
  return [routes](RequestContext& context) {
    const TimeTrack timing("==> apiBackupKV");
    // Rights come before expiry: an expired token of another group gets the 401, and only an
    // administrator's gets the 200 "token expired". Both tests stand before the backup, so a
    // refused request copies nothing.
    if (auto refused = refusedUnlessAdmin(context, "apiBackupKV")) return std::move(*refused);
    if (auto expired = tokenExpiredAnswer(context, "apiBackupKV", unixSeconds(routes.clock))) {
      return std::move(*expired);
    }
    if (Status backup = backupDatabase(routes.services.dbs, kSolbraneStore, routes.clock);
        !backup.ok()) {
      logger().error("apiBackupKV - Could not backup KV store with error {}", backup.error().text);
      // A 400 status with the code 500 in the body: clients read both as they are.
      return codeMessageText(HttpStatus::bad_request, 500, "Could not backup KV store");
    }
    return codeMessageText(HttpStatus::ok, 200, "KV store was successfully backup");
  };
}

Handler handleReInitDB(const MaintenanceRoutes& routes) {
  return [routes](RequestContext&) {
    const TimeTrack timing("==> handleReInitDB");
    const ReinitResult result =
        reinitialise(routes.services, AccountsCaller::kHandleReInitDB, false);
    // Two outcomes leave the switch and reach the "done" answer at the end: kNone and
    // kKeyNotStored. The others return a 500 from within it.
    switch (result.failure) {
      case ReinitFailure::kNone:
        break;
      case ReinitFailure::kDelete:
        logger().error("handleReInitDB - Could not delete DB with errors: {}", result.error.text);
        return failedText(result.error);
      case ReinitFailure::kCreate:
        logger().error("handleReInitDB - Could not create DB with errors: {}", result.error.text);
        return failedText(result.error);
      // Shares its log text with kKeyNotStored but not its outcome: this one ends the request with
      // an error.
      case ReinitFailure::kNoRandom:
        logger().error("handleReInitDB - Failed: could not create key for encryption with err: {}",
                       result.error.text);
        return failedText(result.error);
      case ReinitFailure::kKeyNotStored:
        // The key serves this run; the default accounts were made all the same.
        logger().error("handleReInitDB - Failed: could not create key for encryption with err: {}",
                       result.error.text);
        break;
      case ReinitFailure::kCreateAdmin:
      case ReinitFailure::kReadAdminOrl:
      case ReinitFailure::kCreateAdminOrl:
        // Logged already; an empty 200 would hide that the accounts are missing.
        return textAnswer(HttpStatus::internal_server_error,
                          std::string(accountFailure(result.failure)));
    }
    return jsonStringAnswer("Reinitialized database done");
  };
}

Handler apiReinitKV(const MaintenanceRoutes& routes) {
  return [routes](RequestContext& context) {
    const TimeTrack timing("==> apiReinitKV");
    // Must stay ahead of reinitialise, which deletes the store: past this point the old content
    // may be gone even when the answer is an error.
    if (auto refused = refusedUnlessAdmin(context, "apiReinitKV")) return std::move(*refused);
    if (auto expired = tokenExpiredAnswer(context, "apiReinitKV", unixSeconds(routes.clock))) {
      return std::move(*expired);
    }
    const ReinitResult result = reinitialise(routes.services, AccountsCaller::kApiReinitKV, true);
    // Each listed outcome returns from its case, and a failure gives status 500 with the same code
    // in the body.
    switch (result.failure) {
      case ReinitFailure::kNone:
        return codeMessageText(HttpStatus::ok, 200, "KV store reinitialized successfully");
      case ReinitFailure::kDelete:
        logger().error("apiReinitKV - Could not delete KV store with errors: {}",
                       result.error.text);
        return failedCode("Could not delete KV store");
      case ReinitFailure::kCreate:
        logger().error("apiReinitKV - Could not create KV store with errors: {}",
                       result.error.text);
        return failedCode("Could not create KV store");
      // Here a key that could not be stored is answered as a failure, whereas handleReInitDB logs
      // it and still reports success.
      case ReinitFailure::kNoRandom:
      case ReinitFailure::kKeyNotStored:
        logger().error("apiReinitKV - Failed: could not create key for encryption with err: {}",
                       result.error.text);
        return failedCode("Could not create key setting");
      case ReinitFailure::kCreateAdmin:
      case ReinitFailure::kReadAdminOrl:
      case ReinitFailure::kCreateAdminOrl:
        return failedCode(accountFailure(result.failure));
    }
    // Reached only by a value that matches none of the cases; it keeps the handler from ending
    // without an answer.
    return failedCode("Could not create KV store");
  };
}

}  // namespace solbrane
