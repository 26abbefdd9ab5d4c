// The settings store: the settings key, the stored record and the applied snapshot, as one
// object that every reader and writer of the settings is handed.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "settings/applied.h"
#include "settings/record.h"
#include "settings/settings_update.h"
#include "status/counters.h"
#include "store/registry.h"

namespace solbrane {

// Re-initialisation's key: a fresh key, in use from now on and stored in its protected form. A
// key that could not be stored still serves this run.
struct KeyReplacement {
  enum Failure { kNone, kNoRandom, kNotStored } failure = kNone;
  Error error;
};

// Starts a connector set-up in the background; the connector subsystems provide it.
using SetupStarter = std::function<void(const SetupRequest&, const AppliedSettings&)>;

// Reading is lock-free: current() hands out the snapshot in place, which is never changed, only
// replaced. The writers (start-up, a push, an update, a key replacement) take one lock for the
// whole of their read, store and publish, so that two of them that overlap land one after the
// other: neither rebuilds the snapshot from one the other is about to replace, and the stored
// record, the applied snapshot and the logger's level all end as the later one left them.
// `dbs`, `changes` and `clock` must outlive the store.
class SettingsStore {
 public:
  // `changes` is told the time (of `clock`) and the kind of every replacement of the snapshot.
  SettingsStore(StoreRegistry& dbs, SettingsApplied& changes, const Clock& clock);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // The applied settings, read once per request or job and passed down from there, so that
  // everything one request does sees one snapshot. Never null: the defaults until start-up
  // applies the stored record.
  std::shared_ptr<const AppliedSettings> current() const {
    return applied_.load(std::memory_order_acquire);
  }
  // current(), for those that take a SettingsSource; the store must outlive it.
  SettingsSource source() const {
    return [this] { return current(); };
  }

  // Start-up: reads the settings key, or creates and stores one when none is stored. A failure
  // to read or unwrap it is logged (prefix "initstart") and returned: start-up then stops there.
  Status loadKey(const std::filesystem::path& installDir);
  // Re-initialisation: a fresh key, in use from now on and stored in its protected form (the
  // record sealed with the old one went with the old store).
  KeyReplacement replaceKey(const std::filesystem::path& installDir);
  // Makes `keyHex` the key in use without storing it.
  void useKey(std::string keyHex);

  // Start-up: reads, decrypts, decodes and applies the stored record, or the defaults when none
  // is stored (prefix "initstart"); publishes the result.
  void loadAndApply();

  // A push from the management web server: stores `text` as the record, applies it on top of
  // the current snapshot, publishes that, selects its log level, then starts the connector
  // set-ups it calls for with the snapshot just published. A failed store write is returned with
  // nothing applied.
  Status push(std::string_view text, const SetupStarter& startSetup);

  // An administrator's update: applies the values an update applies at once, stores the
  // normalised text, then applies the service-log and backup numbers and selects the log level.
  // Logs under "apiUpdateSetting". Readers see the whole update at once: one snapshot is
  // published, which holds only the values applied at once when the write fails.
  UpdateOutcome update(const configuration& record, const UpdateStamp& stamp);

  // Replaces the snapshot whole, noting `change`.
  void publish(AppliedSettings settings, SettingsChange change);

  // The stored record's text, decrypted: the empty text when none is stored; an error when the
  // store cannot be read or the stored text does not open with the settings key.
  Result<std::string> readText() const;

 private:
  // Each of these requires writers_.
  Status storeText(std::string_view text);
  void publishLocked(AppliedSettings settings, SettingsChange change);
  // Makes `keyHex` the key in use, then stores it in its protected form.
  Status useAndStoreKey(const std::filesystem::path& installDir, std::string keyHex);

  StoreRegistry& dbs_;
  SettingsApplied& changes_;
  const Clock& clock_;
  // Serialises the writers; also guards key_, which the readers of the stored record take
  // under it too.
  mutable std::mutex writers_;
  std::string key_;  // guarded by writers_
  std::atomic<std::shared_ptr<const AppliedSettings>> applied_;
};

}  // namespace solbrane
