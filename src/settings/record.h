// The settings record: everything the management web server or an administrator configures in
// the running relay. Every value is text.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace solbrane {

struct configuration {
  std::string name, ip, port, state, typeServer, description, location;
  std::string logLevel, maxBackups, maxSize, maxAge, logCompress, concurrencyLimit;
  std::string nbDaysBackup, backupInterval;
  std::string send2CSVEnabled, send2JSONEnabled;
  std::string maxBackupsLocalFileSetting, maxSizeLocalFileSetting, maxAgeLocalFileSetting;
  std::string logCompressLocalFileSetting;
  std::string influxDBEnabled, influxDBSSL, influxDBServer, influxDBPort, influxDBUser;
  std::string influxDBPwd, influxDBIndex, influxDBToken, influxDBOrg, influxDBBucket;
  std::string influxDBVersion;
  std::string splunkEnabled, splunkSSL, splunkCollectorServer, splunkCollectorPort;
  std::string splunkAuthorizationToken, splunkIndex;
  std::string elasticEnabled, elasticSSL, elasticServer, elasticPort, elasticUser, elasticPwd;
  std::string zabbixEnabled, zabbixSSL, zabbixServer, zabbixPort, zabbixUser, zabbixPwd;
  std::string zabbixVersion;
  std::string canopsisEnabled, canopsisSSL, canopsisServer, canopsisPort, canopsisUser;
  std::string canopsisPwd;
};

using RecordField = std::string configuration::*;

// Every key with its field, in the record's order.
extern const std::array<std::pair<std::string_view, RecordField>, 57> kRecordFields;

// The record from its JSON text. A text that is not JSON decodes to an
// empty record; keys whose values are not strings stay empty; unknown keys are ignored.
configuration decodeConfiguration(std::string_view text);

// The record from a text that must be one: an error for a text that is not JSON (the empty text
// included), a root that is neither an object nor null, or a known key whose value is neither a
// string nor null. Null values and missing keys stay empty; unknown keys are ignored.
Result<configuration> decodeConfigurationStrictly(std::string_view text);

// What a first start applies while no record is stored.
configuration defaultConfiguration();

}  // namespace solbrane
