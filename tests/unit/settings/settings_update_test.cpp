/*
 * Checks how a settings request becomes stored text and values in force. The first tests work on
 * plain functions that write a record as text in a fixed key order, read one strictly, and lay a
 * sent record over the settings applied at startup. The last ones drive `SettingsStore::update`,
 * which applies a set of values at once, then writes the text to the store, then takes over the
 * numbers. Its outcome tells how far it got, so the tests compare it with the stored text, the
 * applied settings and the log.
 */
#include "settings/settings_update.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../capture_log.h"
#include "../fake_clock.h"
#include "../temp_dir.h"
#include "settings/record.h"
#include "settings/settings_store.h"

namespace solbrane {
namespace {

const UpdateStamp kStamp{.user = "ops", .group = "admin", .lastUpdate = "2024-03-01 09:15"};

// The normalised text of a request that sent nothing: every key, in order, empty but the stamp.
constexpr std::string_view kEmptyRecordText =
    R"({"user":"ops","group":"admin","lastUpdate":"2024-03-01 09:15","name":"",)"
    R"("nbDaysBackup":"","backupInterval":"","concurrencyLimit":"","ip":"","port":"",)"
    R"("state":"","typeServer":"","location":"","description":"","logLevel":"",)"
    R"("maxBackups":"","maxAge":"","maxSize":"","logCompress":"",)"
    R"("lastUpdate":"2024-03-01 09:15","send2CSVEnabled":"","send2JSONEnabled":"",)"
    R"("maxBackupsLocalFileSetting":"","maxAgeLocalFileSetting":"",)"
    R"("maxSizeLocalFileSetting":"","logCompressLocalFileSetting":"",)"
    R"("influxDBEnabled":"","influxDBVersion":"","influxDBIndex":"","influxDBToken":"",)"
    R"("influxDBOrg":"","influxDBBucket":"","influxDBServer":"","influxDBPort":"",)"
    R"("influxDBUser":"","influxDBPwd":"","influxDBSSL":"",)"
    R"("splunkEnabled":"","splunkCollectorServer":"","splunkCollectorPort":"",)"
    R"("splunkIndex":"","splunkAuthorizationToken":"","splunkSSL":"",)"
    R"("elasticEnabled":"","elasticServer":"","elasticPort":"","elasticUser":"",)"
    R"("elasticPwd":"","elasticSSL":"",)"
    R"("zabbixEnabled":"","zabbixServer":"","zabbixVersion":"","zabbixPort":"",)"
    R"("zabbixUser":"","zabbixPwd":"","zabbixSSL":"",)"
    R"("canopsisEnabled":"","canopsisSSL":"","canopsisServer":"","canopsisPort":"",)"
    R"("canopsisUser":"","canopsisPwd":""})";

// The text with each key's value written as given (quotes included) instead of empty.
std::string withValues(
    std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string text(kEmptyRecordText);
  for (const auto& [key, written] : values) {
    // The key is searched for with its quotes and empty value, so `maxSize` can't match inside
    // `maxSizeLocalFileSetting`. A key that is absent or already filled in isn't found: `find`
    // gives `npos` and `replace` throws `std::out_of_range`, which fails the test. `lastUpdate`
    // has no empty entry and so can't be set here.
    const std::string empty = "\"" + std::string(key) + "\":\"\"";
    text.replace(text.find(empty), empty.size(),
                 "\"" + std::string(key) + "\":" + std::string(written));
  }
  return text;
}

TEST(NormalisedText, EveryKeyInOrderAndTheStampTwice) {
  EXPECT_EQ(normalisedSettingsText(configuration{}, kStamp), kEmptyRecordText);
}

TEST(NormalisedText, TableOfRequests) {
  const auto record = [](std::string_view json) {
    return decodeConfigurationStrictly(json).value();
  };
  // Each request is decoded before it is written, so its own key order is lost: `location` sent
  // before `name` still comes out after it.
  const struct {
    const char* request;
    std::string expected;
  } cases[] = {
      {R"({"description":"say \"hi\" C:\\x"})",
       withValues({{"description", R"("say \"hi\" C:\\x")"}})},
      {R"({"name":"relay-1"})",  // no location: the name stands in
       withValues({{"name", R"("relay-1")"}, {"location", R"("relay-1")"}})},
      {R"({"location":"Paris","name":"relay-1"})",
       withValues({{"name", R"("relay-1")"}, {"location", R"("Paris")"}})},
      {R"({"logLevel":"DEBUG","extra":"x","maxSize":null})",  // as sent; unknown keys left out
       withValues({{"logLevel", R"("DEBUG")"}})},
      {R"({"zabbixPwd":"<&>"})", withValues({{"zabbixPwd", R"("\u003c\u0026\u003e")"}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalisedSettingsText(record(c.request), kStamp), c.expected) << c.request;
  }
}

TEST(NormalisedText, DecodesToTheRecordItWasMadeFrom) {
  configuration sent;
  sent.name = "relay";
  sent.description = "quote \" and backslash \\ and a line\nbreak";
  sent.splunkAuthorizationToken = "t0k3n";
  // The text opens with the stamp's `user` and `group` and holds `lastUpdate` twice, and still has
  // to decode.
  const configuration read = decodeConfiguration(normalisedSettingsText(sent, kStamp));
  EXPECT_EQ(read.description, sent.description);
  // The round trip isn't exact for an empty location: the text was written with the name in its
  // place, and the name is what comes back.
  EXPECT_EQ(read.location, "relay");
  EXPECT_EQ(read.splunkAuthorizationToken, "t0k3n");
}

TEST(DecodeConfigurationStrictly, RefusesWhatIsNoSettingsRecord) {
  // The cases cover text that isn't JSON, JSON that isn't an object, a number or boolean under a
  // known key, and text after the closing brace.
  for (const char* refused : {"", "not json", R"(["a"])", R"("text")", R"({"maxSize":10})",
                              R"({"splunkSSL":true})", R"({"name":"a"} trailing)"}) {
    EXPECT_FALSE(decodeConfigurationStrictly(refused).ok()) << refused;
  }
  EXPECT_TRUE(decodeConfigurationStrictly("null").ok());  // no record: every key empty
  // `Name` fills `name`, so the capital doesn't prevent a match. `null` leaves a key empty, and a
  // nested value is passed over when its key is unknown.
  const configuration record =
      decodeConfigurationStrictly(R"({"Name":"n","ip":null,"ui":{"deep":[1]}})").value();
  EXPECT_EQ(record.name, "n");
  EXPECT_EQ(record.ip, "");
}

AppliedSettings appliedBefore() {
  configuration record = defaultConfiguration();
  record.splunkAuthorizationToken = "old";
  record.splunkCollectorServer = "splunk-old";
  record.splunkCollectorPort = "8088";
  record.splunkSSL = "true";
  record.influxDBIndex = "metrics";
  record.canopsisEnabled = "true";
  record.name = "before";
  return applyAtStartup(record);
}

TEST(ApplyUpdateValues, ReplacesTheListedValuesOnly) {
  const AppliedSettings before = appliedBefore();
  // Fields not set here are empty, and an empty field among the listed values overwrites as well:
  // the request replaces those values as a set and isn't merged into them.
  configuration sent;
  sent.ip = "10.0.0.1";
  sent.port = "8443";
  sent.send2CSVEnabled = "true";
  sent.splunkAuthorizationToken = "new";
  sent.splunkCollectorServer = "splunk-new";
  sent.influxDBServer = "influx";
  sent.zabbixVersion = "6";
  sent.elasticPwd = "pw";
  sent.maxSize = "50";
  sent.logLevel = "debug";
  const AppliedSettings after = applyUpdateValues(sent, before);

  EXPECT_EQ(after.componentAddress, "10.0.0.1");
  EXPECT_EQ(after.componentPort, "8443");
  EXPECT_EQ(after.values.send2CSVEnabled, "true");
  EXPECT_EQ(after.values.splunkAuthorizationToken, "new");
  EXPECT_EQ(after.values.splunkCollectorServer, "splunk-new");
  EXPECT_EQ(after.values.splunkCollectorPort, "");  // sent empty
  EXPECT_EQ(after.values.splunkSSL, "");
  EXPECT_EQ(after.values.influxDBServer, "influx");
  EXPECT_EQ(after.values.zabbixVersion, "6");
  EXPECT_EQ(after.values.elasticPwd, "pw");

  // Derived values, the index, Canopsis, the record's own keys and the numbers wait for the next
  // start (or the numbers' own step).
  EXPECT_EQ(after.splunkAuthorizationTokenStr, "Splunk old");
  EXPECT_EQ(after.splunkEndPoint, "splunk-old:8088");
  EXPECT_EQ(after.splunkhttpMode, "https://");
  // An empty server and port joined at startup leave a bare colon; the `influx` sent above doesn't
  // reach it.
  EXPECT_EQ(after.influxDBEndPoint, ":");
  EXPECT_EQ(after.values.influxDBIndex, "metrics");
  EXPECT_EQ(after.values.canopsisEnabled, "true");
  EXPECT_EQ(after.values.name, "before");
  EXPECT_EQ(after.values.maxSize, "10");
  EXPECT_EQ(after.maxSize, 10);
  EXPECT_EQ(after.logLevel, "info");
}

constexpr std::string_view kKey =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr int64_t kNow = 1'709'284'500;  // 2024-03-01 09:15 UTC

// Members are built in the order declared and destroyed in reverse. The registry is made from the
// directory, and `settings_` from the registry, counters and clock, so each has to stand before
// what takes it. `log_` comes last but is in place before `SetUp` runs.
class UpdateSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.useKey(std::string(kKey));
    // Published as a start, so a `kUpdate` found later in the counters must come from the update.
    settings_.publish(appliedBefore(), SettingsChange::kStart);
  }

  const TempDir root_;
  StoreRegistry dbs_{root_.path()};
  FakeClock clock_{SystemTime(std::chrono::seconds(kNow))};
  StatusCounters counters_;
  SettingsStore settings_{dbs_, counters_.settings, clock_};
  const CaptureLog log_{LogLevel::Debug};
};

TEST_F(UpdateSettings, AnInvalidNumberIsReportedYetTheRecordIsStoredAndApplied) {
  configuration sent;
  sent.maxSize = "abc";
  sent.maxAge = "7";
  sent.elasticServer = "es";
  sent.logLevel = "DEBUG";
  EXPECT_EQ(settings_.update(sent, kStamp), UpdateOutcome::kIncomplete);
  // The stored text keeps what was sent, `abc` and `DEBUG` included; parsing and lower-casing show
  // in the applied settings alone.
  EXPECT_EQ(settings_.readText().value(), normalisedSettingsText(sent, kStamp));
  const auto applied = settings_.current();
  EXPECT_EQ(applied->values.elasticServer, "es");
  // An unreadable number gives 0 and doesn't keep the 10 in force before, while the valid `maxAge`
  // beside it is still taken.
  EXPECT_EQ(applied->maxSize, 0);
  EXPECT_EQ(applied->maxAge, 7);
  EXPECT_EQ(applied->logLevel, "debug");
  EXPECT_EQ(applied->splunkAuthorizationTokenStr, "Splunk old");
  EXPECT_TRUE(log_.logged("info", "apiUpdateSetting - updating settings by user ops(admin)"));
  EXPECT_TRUE(log_.logged("debug", "apiUpdateSetting - Success: setting updated"));
  EXPECT_TRUE(log_.logged(
      "error", "apiUpdateSetting - Please check parameter 'maxSize'. Make sure value makes sense"));
  // Empty texts are invalid numbers too: every one of them is reported.
  EXPECT_TRUE(
      log_.logged("error", "apiUpdateSetting - Please check parameter 'concurrencyLimit'."));
  EXPECT_TRUE(log_.logged("error", "apiUpdateSetting - Please check parameter 'logCompress'."));
}

TEST_F(UpdateSettings, ValidNumbersCompleteTheUpdate) {
  // The defaults hold valid text for the numbers. A bare `configuration` would leave them empty,
  // and the outcome would be `kIncomplete`.
  configuration sent = defaultConfiguration();
  sent.logLevel = "warning";
  EXPECT_EQ(settings_.update(sent, kStamp), UpdateOutcome::kUpdated);
  EXPECT_EQ(logger().level(), LogLevel::Warning);
  EXPECT_EQ(settings_.current()->nbDaysBackup, 168);
  // The status view learns when, on the store's clock, and by what.
  const auto change = counters_.settings.get();
  // Stops here if no change was noted, because the next lines dereference the optional.
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->when, clock_.now());
  EXPECT_EQ(change->source, SettingsChange::kUpdate);
}

TEST_F(UpdateSettings, AFailedWriteKeepsTheValuesAppliedAtOnceAndNothingElse) {
  // A directory at the path of the store's file makes opening it fail. It has to be there before
  // the update, which would otherwise create the file.
  std::filesystem::create_directories(dbs_.fileOf("solbrane"));  // no store can open there
  configuration sent = defaultConfiguration();
  sent.zabbixServer = "zbx";
  sent.maxSize = "99";
  EXPECT_EQ(settings_.update(sent, kStamp), UpdateOutcome::kNotStored);
  // The Zabbix server was applied before the write and isn't rolled back. The numbers follow the
  // write, so the 99 doesn't arrive and the 10 from startup stays.
  EXPECT_EQ(settings_.current()->values.zabbixServer, "zbx");
  EXPECT_EQ(settings_.current()->maxSize, 10);
  EXPECT_TRUE(log_.logged("error", "apiUpdateSetting - Failed to update setting"));
}

}  // namespace
}  // namespace solbrane
