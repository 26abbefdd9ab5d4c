// The applied settings: the values of the settings record as the connectors, jobs and loggers
// read them, published as an immutable snapshot that a push or an update replaces whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "settings/record.h"

namespace solbrane {

struct AppliedSettings {
  configuration values;  // the connector values, under the keys' own names
  // Derived per connector: "https://" when its SSL value is exactly "true", and server:port.
  std::string influxDBhttpMode = "http://", splunkhttpMode = "http://", elastichttpMode = "http://",
              zabbixhttpMode = "http://", canopsishttpMode = "http://";
  std::string influxDBEndPoint, splunkEndPoint, elasticEndPoint, zabbixEndPoint, canopsisEndPoint;
  std::string splunkAuthorizationTokenStr;
  std::string componentAddress, componentPort;  // "ip" and "port"
  // The `name` of the record loaded at start-up: the relay's name in Zabbix, which pushes and
  // updates leave as it is.
  std::string loadedName;
  int64_t maxSize = 0, maxBackups = 0, maxAge = 0;
  int64_t maxSizeLocalFileSetting = 0, maxBackupsLocalFileSetting = 0, maxAgeLocalFileSetting = 0;
  int64_t nbDaysBackup = 0, backupInterval = 0, concurrencyLimit = 0;
  bool logCompress = false, logCompressLocalFileSetting = false;
  std::string logLevel;  // lower-cased
};

// Parsing rules of the applied values. `valid` is false where a message is due.
struct Parsed64 {
  int64_t value;
  bool valid;
};
Parsed64 parseWholeNumber(std::string_view text);  // sign and digits; saturates out of range
struct ParsedBool {
  bool value;
  bool valid;
};
ParsedBool parseBoolean(std::string_view text);  // 1 t T TRUE true True / 0 f F FALSE false False
inline bool isOn(std::string_view text) { return text == "true"; }

// A connector set-up the push asks for, started in the background.
struct SetupRequest {
  enum Kind { kInfluxDatabase, kElasticIndex, kZabbixProvisioning } kind;
  std::string httpMode, endPoint, user, password, version;
};

// Start-up application of a stored (or default) record: messages with the prefix "initstart".
AppliedSettings applyAtStartup(const configuration& record);

// Application of a pushed record on top of `current`, and the set-up tasks it calls for, in order.
struct AppliedPush {
  AppliedSettings settings;
  std::vector<SetupRequest> setups;
};
AppliedPush applyPush(const configuration& record, const AppliedSettings& current);

// What a push and an update apply last, into `out`: nbDaysBackup, backupInterval,
// concurrencyLimit (named `concurrencyKey` in its message), maxSize, maxBackups, maxAge as whole
// numbers and logCompress as a boolean, each logged with `prefix` when invalid, then the
// lower-cased logLevel. Whether every value was valid.
bool applyNumbersAndLevel(std::string_view prefix, std::string_view concurrencyKey,
                          const configuration& record, AppliedSettings& out);

// Where a request or job takes its snapshot from: the settings store's current() in the process.
using SettingsSource = std::function<std::shared_ptr<const AppliedSettings>()>;

// Sets the service logger's level from a level name (lower-cased first); an unknown name leaves
// the level as it is.
void selectLogLevel(std::string_view name);

}  // namespace solbrane
