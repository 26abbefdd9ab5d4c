#include "settings/settings_service.h"

#include <mutex>

#include <boost/json/value.hpp>

#include "http/answers.h"
#include "logging/logger.h"
#include "logging/time_track.h"
#include "settings/cipher.h"
#include "settings/key_protection.h"
#include "store/key_ops.h"
#include "store/layout.h"

namespace solbrane {
namespace {

std::mutex keyMutex;
std::string keyEncryption;  // guarded by keyMutex

constexpr std::string_view kKeyName = "key";
constexpr std::string_view kRecordName = "setting";

// Makes `keyHex` the key in use, then stores it in its protected form.
Status useAndStoreKey(StoreRegistry& dbs, const std::filesystem::path& installDir,
                      const std::string& keyHex) {
  setSettingsKey(keyHex);
  Result<std::string> wrapped = protectKey(keyHex, machineKeyFile(installDir));
  if (!wrapped.ok()) return wrapped.error();
  return createKey(dbs, kSolbraneStore, buckets::kSetting, kKeyName, wrapped.value());
}

}  // namespace

std::string settingsKey() {
  std::lock_guard lock(keyMutex);
  return keyEncryption;
}

void setSettingsKey(std::string keyHex) {
  std::lock_guard lock(keyMutex);
  keyEncryption = std::move(keyHex);
}

Status loadSettingsKey(StoreRegistry& dbs, const std::filesystem::path& installDir) {
  const Result<std::string> stored = getThisKey(dbs, kSolbraneStore, buckets::kSetting, kKeyName);
  if (!stored.ok()) {
    logger().error("initstart - Failed: could not get encryption key with err: {}",
                   stored.error().text);
    return stored.error();
  }
  if (!stored.value().empty()) {
    Result<std::string> key = unprotectKey(stored.value(), machineKeyFile(installDir));
    if (!key.ok()) {
      logger().error("initstart - Failed: could not get encryption key with err: {}",
                     key.error().text);
      return key.error();
    }
    setSettingsKey(std::move(key.value()));
    return success();
  }
  Result<std::string> fresh = newSettingsKey();
  if (!fresh.ok()) logger().fatal("initstart - {}", fresh.error().text);
  if (Status written = useAndStoreKey(dbs, installDir, fresh.value()); !written.ok()) {
    // The key serves this run only.
    logger().error("initstart - Failed: could not create key for encryption with err: {}",
                   written.error().text);
  }
  return success();
}

KeyReplacement replaceSettingsKey(StoreRegistry& dbs, const std::filesystem::path& installDir) {
  Result<std::string> fresh = newSettingsKey();
  if (!fresh.ok()) return {KeyReplacement::kNoRandom, fresh.error()};
  if (Status written = useAndStoreKey(dbs, installDir, fresh.value()); !written.ok()) {
    return {KeyReplacement::kNotStored, written.error()};
  }
  return {};
}

void loadAndApplySettings(StoreRegistry& dbs) {
  const Result<std::string> stored =
      getThisKey(dbs, kSolbraneStore, buckets::kSetting, kRecordName);
  if (!stored.ok()) {
    logger().error("initstart - Failed: could not get the key setting value with err: {}",
                   stored.error().text);
    publishSettings(AppliedSettings{}, SettingsChange::kStart);
    return;
  }
  configuration record = defaultConfiguration();
  if (!stored.value().empty()) {
    Result<std::string> plain = decrypt(stored.value(), settingsKey());
    if (plain.ok()) {
      record = decodeConfiguration(plain.value());
    } else {
      // Settings that do not open are not settings: the defaults serve until a new push.
      logger().error("initstart - Failed: could not decrypt the stored settings with err: {}",
                     plain.error().text);
    }
  }
  publishSettings(applyAtStartup(record), SettingsChange::kStart);
}

Status storeSettingsText(StoreRegistry& dbs, std::string_view text) {
  Result<std::string> sealed = encrypt(text, settingsKey());
  if (!sealed.ok()) return sealed.error();
  // Insert or replace: a record is never dropped silently, even without the bucket.
  return createKey(dbs, kSolbraneStore, buckets::kSetting, kRecordName, sealed.value());
}

Result<std::string> readSettingsText(StoreRegistry& dbs) {
  Result<std::string> stored = getThisKey(dbs, kSolbraneStore, buckets::kSetting, kRecordName);
  if (!stored.ok() || stored.value().empty()) return stored;
  return decrypt(stored.value(), settingsKey());
}

Handler setSettingHandler(StoreRegistry& dbs, SetupStarter startSetup) {
  return [&dbs, startSetup = std::move(startSetup)](RequestContext& context) -> HttpResponse {
    const TimeTrack timing("==> handleSetSetting");
    const std::string& body = context.request().body();
    logger().debug("handleSetSetting - push setting");

    const Status stored = storeSettingsText(dbs, body);
    if (!stored.ok()) {
      logger().error("handleSetSetting - can not update setting with err: {}", stored.error().text);
      return jsonAnswer(HttpStatus::internal_server_error, "Can not update setting!");
    }

    AppliedPush push = applyPush(decodeConfiguration(body), *appliedSettings());
    publishSettings(push.settings, SettingsChange::kPush);
    // The set-ups read the snapshot just published, end points and credentials together. They
    // start once the new level is selected, so that their lines are logged at that level however
    // quickly their outcome comes back.
    const std::shared_ptr<const AppliedSettings> applied = appliedSettings();
    selectLogLevel(applied->logLevel);
    for (const auto& setup : push.setups) startSetup(setup, *applied);
    return jsonAnswer(HttpStatus::ok, "Success: new setting correctly pushed!");
  };
}

}  // namespace solbrane
