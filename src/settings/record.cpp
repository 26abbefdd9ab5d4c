/*
 * Ties the JSON keys of the settings record to the members of `configuration` in one ordered
 * table, and decodes records with it. Both decoders use a field table built from `kRecordFields`
 * and differ in how they meet bad input: `decodeConfiguration` keeps what it can,
 * `decodeConfigurationStrictly` returns an error. `defaultConfiguration` needs no JSON and sets
 * its values directly, as texts like the others.
 */
#include "settings/record.h"

#include "core/json_fields.h"

namespace solbrane {
namespace json = boost::json;

// The key is the member's own name turned into text: `SOLBRANE_FIELD(ip)` gives "ip" and
// `&configuration::ip`. Renaming a member thus renames its key, and values stored under the old
// one are no longer found.
#define SOLBRANE_FIELD(name) \
  std::pair<std::string_view, RecordField> { #name, &configuration::name }

// The size must follow the list. With more rows than the size the code does not compile; with
// fewer, the array ends in rows with an empty key.
const std::array<std::pair<std::string_view, RecordField>, 57> kRecordFields = {
    SOLBRANE_FIELD(name),
    SOLBRANE_FIELD(ip),
    SOLBRANE_FIELD(port),
    SOLBRANE_FIELD(state),
    SOLBRANE_FIELD(typeServer),
    SOLBRANE_FIELD(description),
    SOLBRANE_FIELD(location),
    SOLBRANE_FIELD(logLevel),
    SOLBRANE_FIELD(maxBackups),
    SOLBRANE_FIELD(maxSize),
    SOLBRANE_FIELD(maxAge),
    SOLBRANE_FIELD(logCompress),
    SOLBRANE_FIELD(concurrencyLimit),
    SOLBRANE_FIELD(nbDaysBackup),
    SOLBRANE_FIELD(backupInterval),
    SOLBRANE_FIELD(send2CSVEnabled),
    SOLBRANE_FIELD(send2JSONEnabled),
    SOLBRANE_FIELD(maxBackupsLocalFileSetting),
    SOLBRANE_FIELD(maxSizeLocalFileSetting),
    SOLBRANE_FIELD(maxAgeLocalFileSetting),
    SOLBRANE_FIELD(logCompressLocalFileSetting),
    SOLBRANE_FIELD(influxDBEnabled),
    SOLBRANE_FIELD(influxDBSSL),
    SOLBRANE_FIELD(influxDBServer),
    SOLBRANE_FIELD(influxDBPort),
    SOLBRANE_FIELD(influxDBUser),
    SOLBRANE_FIELD(influxDBPwd),
    SOLBRANE_FIELD(influxDBIndex),
    SOLBRANE_FIELD(influxDBToken),
    SOLBRANE_FIELD(influxDBOrg),
    SOLBRANE_FIELD(influxDBBucket),
    SOLBRANE_FIELD(influxDBVersion),
    SOLBRANE_FIELD(splunkEnabled),
    SOLBRANE_FIELD(splunkSSL),
    SOLBRANE_FIELD(splunkCollectorServer),
    SOLBRANE_FIELD(splunkCollectorPort),
    SOLBRANE_FIELD(splunkAuthorizationToken),
    SOLBRANE_FIELD(splunkIndex),
    SOLBRANE_FIELD(elasticEnabled),
    SOLBRANE_FIELD(elasticSSL),
    SOLBRANE_FIELD(elasticServer),
    SOLBRANE_FIELD(elasticPort),
    SOLBRANE_FIELD(elasticUser),
    SOLBRANE_FIELD(elasticPwd),
    SOLBRANE_FIELD(zabbixEnabled),
    SOLBRANE_FIELD(zabbixSSL),
    SOLBRANE_FIELD(zabbixServer),
    SOLBRANE_FIELD(zabbixPort),
    SOLBRANE_FIELD(zabbixUser),
    SOLBRANE_FIELD(zabbixPwd),
    SOLBRANE_FIELD(zabbixVersion),
    SOLBRANE_FIELD(canopsisEnabled),
    SOLBRANE_FIELD(canopsisSSL),
    SOLBRANE_FIELD(canopsisServer),
    SOLBRANE_FIELD(canopsisPort),
    SOLBRANE_FIELD(canopsisUser),
    SOLBRANE_FIELD(canopsisPwd),
};

#undef SOLBRANE_FIELD

namespace {

// Built at the first call and shared by both decoders from then on; the language lets a single
// thread run the initialization while others wait.
const auto& recordFieldTable() {
  static const auto fields = fieldTableFrom<configuration>(kRecordFields, [](const auto& row) {
    return JsonField<configuration>{row.first, row.second};
  });
  return fields;
}

}  // namespace

configuration decodeConfiguration(std::string_view text) {
  configuration record;
  // A text that is not JSON, or not an object, leaves every key empty; a value that is not a
  // string leaves its key as it is, and the others still count.
  (void)readJson(text, [&record](const json::value& root) {
    // A root such as `[1]` ends here with `record` as constructed; the status is dropped either
    // way.
    if (!root.is_object()) return success();
    // With `kKeepsField`, `{"ip": 5, "port": "80"}` leaves `ip` empty and still sets `port` to
    // "80".
    return recordFieldTable().decodeObject(root.get_object(), record, FieldFault::kKeepsField);
  });
  return record;
}

// One value of the wrong type rejects the text here, so the example `{"ip": 5, "port": "80"}`
// yields an error and no record.
Result<configuration> decodeConfigurationStrictly(std::string_view text) {
  configuration record;
  const Status decoded = readJson(text, [&record](const json::value& root) {
    return recordFieldTable().decodeRoot(root, record, FieldFault::kFailsRecord,
                                         "a settings record");
  });
  if (!decoded.ok()) return decoded.error();
  return record;
}

// Numbers and booleans are written in the forms `parseWholeNumber` and `parseBoolean` accept. A
// checked one left empty, such as `maxSize`, would be logged as invalid when the record is applied
// at start-up.
configuration defaultConfiguration() {
  configuration record;
  record.logLevel = "info";
  record.maxBackups = "5";
  record.maxSize = "10";
  record.maxAge = "28";
  record.logCompress = "false";
  record.concurrencyLimit = "0";
  record.nbDaysBackup = "168";
  // The same interval that `applyAtStartup` takes for an empty text.
  record.backupInterval = "24";
  record.maxBackupsLocalFileSetting = "0";
  record.maxSizeLocalFileSetting = "0";
  record.maxAgeLocalFileSetting = "0";
  record.logCompressLocalFileSetting = "false";
  return record;
}

}  // namespace solbrane
