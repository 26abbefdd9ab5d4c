/*
 * Supplies the two computing steps of an update: writing a record as JSON text in a fixed key
 * order, and laying a chosen set of its texts over a copy of the applied settings. Tables drive
 * both, so no field needs code of its own: key names are resolved to member pointers through
 * kRecordFields, and those pointers then work on any record. Neither step writes to the store or
 * publishes anything.
 */
#include "settings/settings_update.h"

#include <array>
#include <string_view>
#include <utility>

#include "core/json_text.h"

namespace solbrane {
namespace {

constexpr std::string_view kLastUpdate = "lastUpdate";

// The record's keys in the order of the normalised text, after "user", "group" and
// "lastUpdate"; "lastUpdate" stands among them a second time.
constexpr std::array<std::string_view, 58> kNormalisedKeys = {
    "name",
    "nbDaysBackup",
    "backupInterval",
    "concurrencyLimit",
    "ip",
    "port",
    "state",
    "typeServer",
    "location",
    "description",
    "logLevel",
    "maxBackups",
    "maxAge",
    "maxSize",
    "logCompress",
    kLastUpdate,
    "send2CSVEnabled",
    "send2JSONEnabled",
    "maxBackupsLocalFileSetting",
    "maxAgeLocalFileSetting",
    "maxSizeLocalFileSetting",
    "logCompressLocalFileSetting",
    "influxDBEnabled",
    "influxDBVersion",
    "influxDBIndex",
    "influxDBToken",
    "influxDBOrg",
    "influxDBBucket",
    "influxDBServer",
    "influxDBPort",
    "influxDBUser",
    "influxDBPwd",
    "influxDBSSL",
    "splunkEnabled",
    "splunkCollectorServer",
    "splunkCollectorPort",
    "splunkIndex",
    "splunkAuthorizationToken",
    "splunkSSL",
    "elasticEnabled",
    "elasticServer",
    "elasticPort",
    "elasticUser",
    "elasticPwd",
    "elasticSSL",
    "zabbixEnabled",
    "zabbixServer",
    "zabbixVersion",
    "zabbixPort",
    "zabbixUser",
    "zabbixPwd",
    "zabbixSSL",
    "canopsisEnabled",
    "canopsisSSL",
    "canopsisServer",
    "canopsisPort",
    "canopsisUser",
    "canopsisPwd",
};

// The record's field of `key`; null for the one key that is not the record's.
RecordField fieldNamed(std::string_view key) {
  // A linear search is enough, as it runs once for each normalised key when the table is built. A
  // name in kNormalisedKeys that kRecordFields lacks would also give null, and its member would
  // then be written with the update time, so the two spellings must agree.
  for (const auto& [name, field] : kRecordFields) {
    if (name == key) return field;
  }
  return nullptr;
}

// The values an update applies at once, under the keys' own names.
constexpr std::array<RecordField, 31> kAppliedAtOnce = {
    &configuration::send2CSVEnabled,
    &configuration::send2JSONEnabled,
    &configuration::influxDBEnabled,
    &configuration::influxDBServer,
    &configuration::influxDBPort,
    &configuration::influxDBUser,
    &configuration::influxDBPwd,
    &configuration::influxDBSSL,
    &configuration::influxDBVersion,
    &configuration::influxDBToken,
    &configuration::influxDBOrg,
    &configuration::influxDBBucket,
    &configuration::splunkEnabled,
    &configuration::splunkCollectorServer,
    &configuration::splunkCollectorPort,
    &configuration::splunkIndex,
    &configuration::splunkAuthorizationToken,
    &configuration::splunkSSL,
    &configuration::elasticEnabled,
    &configuration::elasticServer,
    &configuration::elasticPort,
    &configuration::elasticUser,
    &configuration::elasticPwd,
    &configuration::elasticSSL,
    &configuration::zabbixEnabled,
    &configuration::zabbixServer,
    &configuration::zabbixPort,
    &configuration::zabbixUser,
    &configuration::zabbixPwd,
    &configuration::zabbixSSL,
    &configuration::zabbixVersion,
};

void appendMember(std::string& out, std::string_view key, std::string_view value) {
  // The text starts as "{", so a size of 1 means that no member has been written: the first call
  // adds no comma, and later calls do.
  if (out.size() > 1) out += ',';
  appendJsonString(out, key);
  out += ':';
  appendJsonString(out, value);
}

}  // namespace

std::string normalisedSettingsText(const configuration& record, const UpdateStamp& stamp) {
  // Filled on the first call and kept for later ones; the language makes this initialisation safe
  // when threads arrive together. Entry i belongs to kNormalisedKeys[i].
  static const auto fields = [] {
    std::array<RecordField, kNormalisedKeys.size()> found{};
    for (size_t i = 0; i < found.size(); ++i) found[i] = fieldNamed(kNormalisedKeys[i]);
    return found;
  }();
  std::string out = "{";
  appendMember(out, "user", stamp.user);
  appendMember(out, "group", stamp.group);
  appendMember(out, kLastUpdate, stamp.lastUpdate);
  for (size_t i = 0; i < fields.size(); ++i) {
    const RecordField field = fields[i];
    // A null field stands for the second "lastUpdate", which takes its value from the stamp.
    // Pointing at the text avoids copying it.
    const std::string* value = field != nullptr ? &(record.*field) : &stamp.lastUpdate;
    // With the name "relay1" and no location, the text holds "location":"relay1". The record
    // itself is left unchanged.
    if (field == &configuration::location && record.location.empty()) value = &record.name;
    appendMember(out, kNormalisedKeys[i], *value);
  }
  out += '}';
  return out;
}

AppliedSettings applyUpdateValues(const configuration& record, const AppliedSettings& current) {
  // Starting from a full copy means that whatever is not assigned below keeps its current value,
  // as values.influxDBIndex does.
  AppliedSettings next = current;
  next.componentAddress = record.ip;
  next.componentPort = record.port;
  // One member pointer addresses both source and target. Empty texts are copied too, so a value
  // left out of the record clears the applied one.
  for (const RecordField field : kAppliedAtOnce) next.values.*field = record.*field;
  return next;
}

}  // namespace solbrane
