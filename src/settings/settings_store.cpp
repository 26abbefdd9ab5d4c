/*
 * Keeps the settings in three linked forms: the key in memory, the record sealed with it in the
 * store, and an immutable snapshot for readers. Writers hold writers_ from their first read to
 * their last step, and those that replace the snapshot do so through publishLocked. A key must be
 * in place before loadAndApply, because the stored record opens only with key_. Pushes and updates
 * then build their result on the snapshot that current() returns.
 */
#include "settings/settings_store.h"

#include <utility>

#include "logging/logger.h"
#include "settings/cipher.h"
#include "settings/key_protection.h"
#include "store/key_ops.h"
#include "store/layout.h"

namespace solbrane {
namespace {

constexpr std::string_view kKeyName = "key";
constexpr std::string_view kRecordName = "setting";
constexpr std::string_view kUpdatePrefix = "apiUpdateSetting";

}  // namespace

SettingsStore::SettingsStore(StoreRegistry& dbs, SettingsApplied& changes, const Clock& clock)
    : dbs_(dbs),
      changes_(changes),
      clock_(clock),
      applied_(std::make_shared<const AppliedSettings>()) {}

Status SettingsStore::useAndStoreKey(const std::filesystem::path& installDir, std::string keyHex) {
  // Wrapping comes first because the next line moves keyHex away. Its result is checked only once
  // key_ is set, so a failed wrap, like a failed write, still leaves the new key in use.
  Result<std::string> wrapped = protectKey(keyHex, machineKeyFile(installDir));
  key_ = std::move(keyHex);
  if (!wrapped.ok()) return wrapped.error();
  return createKey(dbs_, kSolbraneStore, buckets::kSetting, kKeyName, wrapped.value());
}

Status SettingsStore::loadKey(const std::filesystem::path& installDir) {
  const std::lock_guard lock(writers_);
  const Result<std::string> stored = getThisKey(dbs_, kSolbraneStore, buckets::kSetting, kKeyName);
  if (!stored.ok()) {
    logger().error("initstart - Failed: could not get encryption key with err: {}",
                   stored.error().text);
    return stored.error();
  }
  // An empty value without an error means that no key is stored yet, and a fresh one is made
  // below. A read error has already returned, so it cannot lead to a stored key being replaced.
  if (!stored.value().empty()) {
    Result<std::string> key = unprotectKey(stored.value(), machineKeyFile(installDir));
    // A stored key that cannot be unwrapped ends the method instead of being replaced: a record
    // sealed with it would not open with a new one.
    if (!key.ok()) {
      logger().error("initstart - Failed: could not get encryption key with err: {}",
                     key.error().text);
      return key.error();
    }
    key_ = std::move(key.value());
    return success();
  }
  Result<std::string> fresh = newSettingsKey();
  if (!fresh.ok()) logger().fatal("initstart - {}", fresh.error().text);
  if (Status written = useAndStoreKey(installDir, std::move(fresh.value())); !written.ok()) {
    // The key serves this run only.
    logger().error("initstart - Failed: could not create key for encryption with err: {}",
                   written.error().text);
  }
  return success();
}

KeyReplacement SettingsStore::replaceKey(const std::filesystem::path& installDir) {
  const std::lock_guard lock(writers_);
  Result<std::string> fresh = newSettingsKey();
  // Nothing has changed at this point, so the old key stays in use. From the next step on the new
  // key is in use, whether or not it gets stored.
  if (!fresh.ok()) return {KeyReplacement::kNoRandom, fresh.error()};
  if (Status written = useAndStoreKey(installDir, std::move(fresh.value())); !written.ok()) {
    return {KeyReplacement::kNotStored, written.error()};
  }
  return {};
}

void SettingsStore::useKey(std::string keyHex) {
  const std::lock_guard lock(writers_);
  key_ = std::move(keyHex);
}

void SettingsStore::loadAndApply() {
  const std::lock_guard lock(writers_);
  const Result<std::string> stored =
      getThisKey(dbs_, kSolbraneStore, buckets::kSetting, kRecordName);
  if (!stored.ok()) {
    logger().error("initstart - Failed: could not get the key setting value with err: {}",
                   stored.error().text);
    // When the store cannot be read, not even defaultConfiguration() is applied: a
    // default-constructed AppliedSettings is published, and the failure shows only in the log
    // because the method returns nothing.
    publishLocked(AppliedSettings{}, SettingsChange::kStart);
    return;
  }
  // The defaults are replaced whole, not merged. Once the stored text decrypts, a key missing from
  // it is empty rather than set to its default.
  configuration record = defaultConfiguration();
  if (!stored.value().empty()) {
    Result<std::string> plain = decrypt(stored.value(), key_);
    if (plain.ok()) {
      record = decodeConfiguration(plain.value());
    } else {
      // Settings that do not open are not settings: the defaults serve until a new push.
      logger().error("initstart - Failed: could not decrypt the stored settings with err: {}",
                     plain.error().text);
    }
  }
  publishLocked(applyAtStartup(record), SettingsChange::kStart);
}

Status SettingsStore::push(std::string_view text, const SetupStarter& startSetup) {
  const std::lock_guard lock(writers_);
  if (Status stored = storeText(text); !stored.ok()) return stored;
  // The snapshot that applyPush builds on cannot be replaced meanwhile, since publishing needs the
  // lock held here.
  AppliedPush next = applyPush(decodeConfiguration(text), *current());
  publishLocked(std::move(next.settings), SettingsChange::kPush);
  // The set-ups read the snapshot just published, end points and credentials together. They
  // start once the new level is selected, so that their lines are logged at that level however
  // quickly their outcome comes back, and before a later push can start its own.
  const std::shared_ptr<const AppliedSettings> applied = current();
  selectLogLevel(applied->logLevel);
  // The starter runs with writers_ held, and the mutex is not recursive: it must not call back
  // into a method of this store that takes the lock. current() is allowed, as it takes none.
  for (const SetupRequest& setup : next.setups) startSetup(setup, *applied);
  return success();
}

UpdateOutcome SettingsStore::update(const configuration& record, const UpdateStamp& stamp) {
  const std::lock_guard lock(writers_);
  // Built before the write because both outcomes publish it: as it stands when the write fails,
  // and after applyNumbersAndLevel has worked on it when the write succeeds.
  AppliedSettings next = applyUpdateValues(record, *current());
  logger().info("{} - updating settings by user {}({})", kUpdatePrefix, stamp.user, stamp.group);
  if (!storeText(normalisedSettingsText(record, stamp)).ok()) {
    logger().error("{} - Failed to update setting", kUpdatePrefix);
    publishLocked(std::move(next), SettingsChange::kUpdate);
    return UpdateOutcome::kNotStored;
  }
  logger().debug("{} - Success: setting updated", kUpdatePrefix);
  // This works on the unpublished copy, so readers get one change instead of two. An incomplete
  // result alters only the returned outcome; the snapshot is published either way.
  const bool complete = applyNumbersAndLevel(kUpdatePrefix, "concurrencyLimit", record, next);
  publishLocked(std::move(next), SettingsChange::kUpdate);
  selectLogLevel(record.logLevel);
  return complete ? UpdateOutcome::kUpdated : UpdateOutcome::kIncomplete;
}

void SettingsStore::publish(AppliedSettings settings, SettingsChange change) {
  const std::lock_guard lock(writers_);
  publishLocked(std::move(settings), change);
}

Result<std::string> SettingsStore::readText() const {
  // The lock is needed even for reading: a key replaced between fetching the record and decrypting
  // it would no longer match the text.
  const std::lock_guard lock(writers_);
  Result<std::string> stored = getThisKey(dbs_, kSolbraneStore, buckets::kSetting, kRecordName);
  if (!stored.ok() || stored.value().empty()) return stored;
  return decrypt(stored.value(), key_);
}

Status SettingsStore::storeText(std::string_view text) {
  Result<std::string> sealed = encrypt(text, key_);
  if (!sealed.ok()) return sealed.error();
  // Insert or replace: a record is never dropped silently, even without the bucket.
  return createKey(dbs_, kSolbraneStore, buckets::kSetting, kRecordName, sealed.value());
}

void SettingsStore::publishLocked(AppliedSettings settings, SettingsChange change) {
  // The release store pairs with the acquire load in current(), so a reader that gets the new
  // pointer sees a finished snapshot. Readers of the old one keep it alive through their
  // shared_ptr.
  applied_.store(std::make_shared<const AppliedSettings>(std::move(settings)),
                 std::memory_order_release);
  // Noted after the swap, so that a change is not announced before readers can get it.
  changes_.set(clock_.now(), change);
}

}  // namespace solbrane
