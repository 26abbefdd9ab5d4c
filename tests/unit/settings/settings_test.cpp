#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "../capture_log.h"
#include "../temp_dir.h"
#include "json_texts.h"
#include "settings/applied.h"
#include "settings/cipher.h"
#include "settings/key_protection.h"
#include "settings/record.h"
#include "settings/settings_store.h"
#include "settings/settings_update.h"

namespace solbrane {
namespace {

constexpr std::string_view kKey =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(Cipher, SealsWithAFreshNonceAndRefusesTamperedText) {
  const std::string record(1000, 'r');
  const std::string first = encrypt(record, kKey).value();
  const std::string second = encrypt(record, kKey).value();
  EXPECT_EQ(first.size(), 2056u);
  EXPECT_NE(first, second);
  EXPECT_EQ(decrypt(first, kKey).value(), record);
  EXPECT_EQ(decrypt(second, kKey).value(), record);
  EXPECT_EQ(encrypt("", kKey).value().size(), 56u);

  std::string tampered = first;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  const std::string otherKey(64, 'a');
  for (const auto& [text, key] : {std::pair<std::string, std::string_view>{tampered, kKey},
                                  {first, otherKey},
                                  {"zz" + first.substr(2), kKey},
                                  {first.substr(0, 54), kKey},
                                  {first, "not a key"}}) {
    EXPECT_FALSE(decrypt(text, key).ok()) << text.substr(0, 10);
  }
  EXPECT_FALSE(encrypt("x", "short").ok());
}

TEST(KeyProtection, WrapsUnderTheMachineKeyAndTakesPlainKeysAsTheyAre) {
  const TempDir root;
  const auto machine = root.path() / "machine.key";
  const std::string wrapped = protectKey(kKey, machine).value();
  EXPECT_TRUE(wrapped.starts_with("wrapped:"));
  EXPECT_EQ(wrapped.find(kKey), std::string::npos);
  EXPECT_EQ(unprotectKey(wrapped, machine).value(), kKey);
  EXPECT_EQ(unprotectKey(kKey, machine).value(), kKey);  // 64 hexadecimal characters

  const TempDir elsewhere;  // another machine: its own key does not open this one
  ASSERT_TRUE(protectKey(kKey, elsewhere.path() / "machine.key").ok());
  EXPECT_FALSE(unprotectKey(wrapped, elsewhere.path() / "machine.key").ok());
  EXPECT_FALSE(unprotectKey("garbage", machine).ok());
}

TEST(ParsingRules, WholeNumbersAndBooleans) {
  const struct {
    const char* text;
    int64_t value;
    bool valid;
  } numbers[] = {{"10", 10, true},
                 {"-3", -3, true},
                 {"+7", 7, true},
                 {"", 0, false},
                 {"ten", 0, false},
                 {"1.5", 0, false},
                 {" 1", 0, false},
                 {"9223372036854775808", INT64_MAX, false},
                 {"-9223372036854775809", INT64_MIN, false}};
  for (const auto& n : numbers) {
    const Parsed64 parsed = parseWholeNumber(n.text);
    EXPECT_EQ(parsed.value, n.value) << n.text;
    EXPECT_EQ(parsed.valid, n.valid) << n.text;
  }
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(parseBoolean(yes).value, true) << yes;
  }
  for (const char* bad : {"yes", "tRUE", "", "on"}) {
    EXPECT_FALSE(parseBoolean(bad).valid) << bad;
    EXPECT_FALSE(parseBoolean(bad).value) << bad;
  }
}

TEST(Application, DefaultsAndDerivedValues) {
  const CaptureLog log;
  const AppliedSettings defaults = applyAtStartup(defaultConfiguration());
  EXPECT_EQ(defaults.maxSize, 10);
  EXPECT_EQ(defaults.maxBackups, 5);
  EXPECT_EQ(defaults.maxAge, 28);
  EXPECT_FALSE(defaults.logCompress);
  EXPECT_EQ(defaults.nbDaysBackup, 168);
  EXPECT_EQ(defaults.backupInterval, 24);
  EXPECT_EQ(defaults.logLevel, "info");
  EXPECT_EQ(defaults.splunkAuthorizationTokenStr, "Splunk ");
  EXPECT_EQ(defaults.elasticEndPoint, ":");
  EXPECT_TRUE(log.lines().empty());

  configuration pushed;
  pushed.influxDBEnabled = "true";
  pushed.influxDBSSL = "true";
  pushed.influxDBServer = "db";
  pushed.influxDBPort = "8086";
  pushed.elasticEnabled = "True";  // not exactly "true": stays off
  pushed.zabbixEnabled = "true";
  pushed.maxSize = "ten";
  pushed.concurrencyLimit = "x";
  pushed.logLevel = "DEBUG";
  const auto [applied, setups] = applyPush(pushed, defaults);
  EXPECT_EQ(applied.influxDBhttpMode, "https://");
  EXPECT_EQ(applied.influxDBEndPoint, "db:8086");
  EXPECT_EQ(applied.logLevel, "debug");
  ASSERT_EQ(setups.size(), 1u);  // no index: no database; elastic off; zabbix on
  EXPECT_EQ(setups[0].kind, SetupRequest::kZabbixProvisioning);
  EXPECT_TRUE(log.contains(
      "msg=\"handleSetSetting - Please check parameter 'maxSize'. Make sure value makes sense\""));
  EXPECT_TRUE(log.contains("Please check parameter 'ConcurrencyLimit'"));

  pushed.influxDBIndex = "metrics";
  EXPECT_EQ(applyPush(pushed, defaults).setups.front().kind, SetupRequest::kInfluxDatabase);
}

TEST(Application, TheNameLoadedAtStartupOutlivesPushesAndUpdates) {
  const CaptureLog log;
  configuration record = defaultConfiguration();
  record.name = "relay-a";
  const AppliedSettings started = applyAtStartup(record);
  EXPECT_EQ(started.loadedName, "relay-a");
  record.name = "relay-b";
  const AppliedSettings pushed = applyPush(record, started).settings;
  EXPECT_EQ(pushed.values.name, "relay-b");
  EXPECT_EQ(pushed.loadedName, "relay-a");
  EXPECT_EQ(applyUpdateValues(record, pushed).loadedName, "relay-a");
}

TEST(Application, StartupMessagesAndTheBackupIntervalRule) {
  configuration record = defaultConfiguration();
  record.maxSize = "";
  record.logCompress = "yes";
  record.backupInterval = "";
  record.nbDaysBackup = "oops";
  const CaptureLog log;
  const AppliedSettings applied = applyAtStartup(record);
  EXPECT_EQ(applied.backupInterval, 24);
  EXPECT_EQ(applied.nbDaysBackup, 0);
  EXPECT_TRUE(log.contains("initstart - Please check parameter 'maxSize'"));
  EXPECT_TRUE(log.contains("initstart - Please check parameter 'logCompress'"));
  EXPECT_FALSE(log.contains("nbDaysBackup"));
}

TEST(DecodeConfiguration, KeepsWhatDecodesAndIgnoresTheRest) {
  const configuration record =
      decodeConfiguration(R"({"LOGLEVEL":"debug","maxSize":10,"splunkIndex":"main","extra":"x"})");
  EXPECT_EQ(record.logLevel, "debug");
  EXPECT_EQ(record.maxSize, "");
  EXPECT_EQ(record.splunkIndex, "main");
  EXPECT_EQ(decodeConfiguration("not json").logLevel, "");
}

TEST(DecodeConfiguration, AwkwardTextsAndDeepNestingKeepTheOtherValues) {
  for (const JsonText& text : awkwardTexts()) {
    const configuration record =
        decodeConfiguration(R"({"splunkEnabled":"true","description":)" + text.literal + "}");
    EXPECT_EQ(record.splunkEnabled, "true") << text.literal;
    EXPECT_EQ(record.description, text.decoded) << text.literal;
  }
  const configuration deep =
      decodeConfiguration(R"({"ui":)" + nestedJson(1'000) + R"(,"elasticEnabled":"true"})");
  EXPECT_EQ(deep.elasticEnabled, "true");
}

TEST(AppliedSnapshot, ReadersNeverSeeAMixture) {
  const TempDir root;
  StoreRegistry dbs(root.path());
  StatusCounters counters;
  SettingsStore settings(dbs, counters.settings, systemClock());
  std::atomic<bool> mixed = false;
  std::atomic<bool> done = false;
  std::thread reader([&] {
    while (!done) {
      const auto snapshot = settings.current();
      if (snapshot->maxSize != snapshot->maxAge ||
          snapshot->values.name.size() != static_cast<size_t>(snapshot->maxSize)) {
        mixed = true;
      }
    }
  });
  for (int i = 0; i < 20000; ++i) {
    AppliedSettings next;
    next.maxSize = next.maxAge = i % 64;
    next.values.name.assign(static_cast<size_t>(i % 64), 'n');
    settings.publish(std::move(next), SettingsChange::kPush);
  }
  done = true;
  reader.join();
  EXPECT_FALSE(mixed);
}

}  // namespace
}  // namespace solbrane
