/*
 * Replaces the store with an empty one and rebuilds what depends on it in a fixed order: store,
 * settings key, default accounts, user directory. reinitialise holds the lock and does the store
 * step, and afterTheNewStore does the key and the accounts. Once a new store exists the directory
 * is reloaded even if a later step failed.
 */
#include "api/reinitialisation.h"

#include <mutex>
#include <string_view>

#include "logging/logger.h"
#include "store/backup.h"
#include "store/key_ops.h"
#include "store/layout.h"

namespace solbrane {
namespace {

std::string_view nameOf(AccountsCaller caller) {
  return caller == AccountsCaller::kApiReinitKV ? "apiReinitKV" : "handleReInitDB";
}

ReinitFailure failureOf(EnsureOutcome::Failure failure) {
  switch (failure) {
    case EnsureOutcome::kCreateAdmin:
      return ReinitFailure::kCreateAdmin;
    case EnsureOutcome::kReadAdminOrl:
      return ReinitFailure::kReadAdminOrl;
    case EnsureOutcome::kCreateAdminOrl:
      return ReinitFailure::kCreateAdminOrl;
    case EnsureOutcome::kNone:
      break;
  }
  return ReinitFailure::kNone;
}

ReinitResult afterTheNewStore(const ReinitServices& services, AccountsCaller caller,
                              bool stopWithoutKey) {
  const std::string_view name = nameOf(caller);
  logger().info("{} - start reinit KV stores", name);

  // Without a random key the work ends in either mode. A key that was not stored is remembered in
  // result, so with stopWithoutKey false the caller can get kKeyNotStored although the accounts
  // were made.
  const KeyReplacement key = services.settings.replaceKey(services.installDir);
  if (key.failure == KeyReplacement::kNoRandom) return {ReinitFailure::kNoRandom, key.error};
  ReinitResult result;
  if (key.failure == KeyReplacement::kNotStored) {
    result = {ReinitFailure::kKeyNotStored, key.error};
    if (stopWithoutKey) return result;
  }

  InitialPasswordSource passwords(services.config, services.installDir);
  const EnsureOutcome accounts = ensureDefaultAccounts(services.dbs, caller, passwords,
                                                       services.users, unixSeconds(services.clock));
  // An account failure takes the place of a remembered kKeyNotStored and carries no error text.
  if (!accounts.ok()) return {failureOf(accounts.failure), {}};

  // The names only feed the log, so a failed listing does not change the result.
  if (Result<std::vector<std::string>> names = getBucketNames(services.dbs, kSolbraneStore);
      names.ok()) {
    for (const std::string& bucket : names.value()) {
      logger().info("{} - recreated bucket name: {}", name, bucket);
    }
  }
  return result;
}

}  // namespace

ReinitResult reinitialise(const ReinitServices& services, AccountsCaller caller,
                          bool stopWithoutKey) {
  // Shared by all callers and held through the reload, so a second run cannot delete the store
  // while the first is still filling it.
  static std::mutex oneAtATime;
  const std::lock_guard lock(oneAtATime);

  const ReinitOutcome store = reinitSolbraneStore(services.dbs);
  switch (store.step) {
    case ReinitStep::kDeleteFailed:
      return {ReinitFailure::kDelete, store.status.error()};
    case ReinitStep::kCreateFailed:
      return {ReinitFailure::kCreate, store.status.error()};
    case ReinitStep::kDone:
      break;
  }
  ReinitResult result = afterTheNewStore(services, caller, stopWithoutKey);
  // The accounts of the old store are gone: their tokens stop working, while those of the
  // default accounts made again pass again.
  if (Status reloaded = services.users.reload(services.dbs); !reloaded.ok()) {
    logger().error("{} - could not read the user accounts: {}", nameOf(caller),
                   reloaded.error().text);
  }
  return result;
}

}  // namespace solbrane
