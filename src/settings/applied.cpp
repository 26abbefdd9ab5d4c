/*
 * Turns the textual settings record into the typed values that the rest of the program reads.
 * `applyAtStartup` builds them from nothing, while `applyPush` starts from a copy of the current
 * ones and also lists the connector set-ups to start. The connector texts are copied first,
 * because the derive functions read them from `out.values` and not from the incoming record.
 * Numbers and booleans mostly pass through a `CheckedValues`, which logs an invalid one and still
 * yields a value, so bad text does not stop the rest from being applied.
 */
#include "settings/applied.h"

#include <charconv>
#include <limits>

#include "core/text.h"
#include "logging/logger.h"

namespace solbrane {
namespace {

void complain(std::string_view prefix, std::string_view key) {
  logger().error("{} - Please check parameter '{}'. Make sure value makes sense", prefix, key);
}

// Parses values by the rules of the applied settings and logs the message of `prefix` for each
// invalid one; remembers whether any was invalid.
class CheckedValues {
 public:
  explicit CheckedValues(std::string_view prefix) : prefix_(prefix) {}

  // Returns a value even when the text is invalid: 0 for text that is no number, the nearest limit
  // for a number out of range.
  int64_t wholeNumber(std::string_view key, std::string_view text) {
    const Parsed64 parsed = parseWholeNumber(text);
    note(parsed.valid, key);
    return parsed.value;
  }
  bool boolean(std::string_view key, std::string_view text) {
    const ParsedBool parsed = parseBoolean(text);
    note(parsed.valid, key);
    return parsed.value;
  }
  bool allValid() const { return allValid_; }

 private:
  // `allValid_` goes from true to false and never back, so one bad value is remembered whatever
  // follows it.
  void note(bool valid, std::string_view key) {
    if (valid) return;
    complain(prefix_, key);
    allValid_ = false;
  }

  // A view, not a copy: the text given to the constructor must outlive this object.
  std::string_view prefix_;
  bool allValid_ = true;
};

std::string modeOf(std::string_view ssl) { return isOn(ssl) ? "https://" : "http://"; }

// The colon is added even when both parts are empty, so an unset connector has the end point ":".
std::string endPoint(const std::string& server, const std::string& port) {
  return server + ":" + port;
}

// The connector values, copied as they are.
void copyConnectorValues(const configuration& record, AppliedSettings& out) {
  // Must run before the derive functions, which would otherwise build modes and end points from
  // the previous record.
  out.values = record;
  out.componentAddress = record.ip;
  out.componentPort = record.port;
}

// The scheme and end point of one connector from its SSL switch, server and port.
void derive(const std::string& ssl, const std::string& server, const std::string& port,
            std::string& mode, std::string& end) {
  mode = modeOf(ssl);
  end = endPoint(server, port);
}

void deriveInflux(AppliedSettings& out) {
  const configuration& v = out.values;
  derive(v.influxDBSSL, v.influxDBServer, v.influxDBPort, out.influxDBhttpMode,
         out.influxDBEndPoint);
}
void deriveSplunk(AppliedSettings& out) {
  const configuration& v = out.values;
  derive(v.splunkSSL, v.splunkCollectorServer, v.splunkCollectorPort, out.splunkhttpMode,
         out.splunkEndPoint);
  // Splunk's HTTP event collector expects the word "Splunk" and a blank before the token. An empty
  // token still yields that prefix.
  out.splunkAuthorizationTokenStr = "Splunk " + v.splunkAuthorizationToken;
}
void deriveElastic(AppliedSettings& out) {
  const configuration& v = out.values;
  derive(v.elasticSSL, v.elasticServer, v.elasticPort, out.elastichttpMode, out.elasticEndPoint);
}
void deriveZabbix(AppliedSettings& out) {
  const configuration& v = out.values;
  derive(v.zabbixSSL, v.zabbixServer, v.zabbixPort, out.zabbixhttpMode, out.zabbixEndPoint);
}
void deriveCanopsis(AppliedSettings& out) {
  const configuration& v = out.values;
  derive(v.canopsisSSL, v.canopsisServer, v.canopsisPort, out.canopsishttpMode,
         out.canopsisEndPoint);
}

// Each value is parsed even when an earlier one was invalid, so that the log names every bad key
// and not just the first.
void applyLocalFiles(CheckedValues& check, const configuration& r, AppliedSettings& out) {
  out.maxSizeLocalFileSetting =
      check.wholeNumber("maxSizeLocalFileSetting", r.maxSizeLocalFileSetting);
  out.maxBackupsLocalFileSetting =
      check.wholeNumber("maxBackupsLocalFileSetting", r.maxBackupsLocalFileSetting);
  out.maxAgeLocalFileSetting =
      check.wholeNumber("maxAgeLocalFileSetting", r.maxAgeLocalFileSetting);
  out.logCompressLocalFileSetting =
      check.boolean("logCompressLocalFileSetting", r.logCompressLocalFileSetting);
}

// The service log's rotation and level, the last values every path applies.
void applyServiceLog(CheckedValues& check, const configuration& r, AppliedSettings& out) {
  out.maxSize = check.wholeNumber("maxSize", r.maxSize);
  out.maxBackups = check.wholeNumber("maxBackups", r.maxBackups);
  out.maxAge = check.wholeNumber("maxAge", r.maxAge);
  out.logCompress = check.boolean("logCompress", r.logCompress);
  // The name is not checked here; `selectLogLevel` ignores one it does not know.
  out.logLevel = toLowerAscii(r.logLevel);
}

}  // namespace

// Sign and digits are checked by hand because `std::from_chars` takes no leading plus and stops
// without an error at the first character after the digits. So "+5" gives 5 and valid, "12a" and
// "-" give 0 and invalid, and 9223372036854775808 gives the largest int64_t and invalid.
Parsed64 parseWholeNumber(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {0, false};
  for (const char c : digits) {
    if (c < '0' || c > '9') return {0, false};
  }
  int64_t value = 0;
  // The minus goes back in before the conversion, so that the smallest int64_t, whose positive
  // counterpart does not fit, still parses.
  const std::string signedText = (negative ? "-" : "") + std::string(digits);
  const auto [end, ec] =
      std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  // `std::from_chars` leaves `value` unchanged when out of range, so the limit is picked from the
  // sign.
  if (ec == std::errc::result_out_of_range) {
    return {negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(),
            false};
  }
  return {value, ec == std::errc()};
}

// Other spellings, such as "tRUE" or the empty text, come back as false and invalid.
ParsedBool parseBoolean(std::string_view text) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return {true, true};
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return {false, true};
  }
  return {false, false};
}

AppliedSettings applyAtStartup(const configuration& r) {
  CheckedValues check("initstart");
  AppliedSettings out;
  copyConnectorValues(r, out);
  out.loadedName = r.name;
  applyLocalFiles(check, r, out);
  deriveInflux(out);
  deriveSplunk(out);
  deriveElastic(out);
  deriveZabbix(out);
  deriveCanopsis(out);
  // These three are parsed without the checker, so an invalid text is applied as 0 or a limit with
  // no message.
  out.concurrencyLimit = parseWholeNumber(r.concurrencyLimit).value;
  out.nbDaysBackup = parseWholeNumber(r.nbDaysBackup).value;
  // An empty text means 24 at start-up, whereas `applyNumbersAndLevel` reports it and applies 0.
  out.backupInterval = r.backupInterval.empty() ? 24 : parseWholeNumber(r.backupInterval).value;
  applyServiceLog(check, r, out);
  return out;
}

AppliedPush applyPush(const configuration& r, const AppliedSettings& current) {
  constexpr std::string_view prefix = "handleSetSetting";
  // Starting from `current` keeps what the pushed record does not set, such as `loadedName`.
  AppliedPush push{.settings = current, .setups = {}};
  AppliedSettings& out = push.settings;
  std::vector<SetupRequest>& setups = push.setups;
  copyConnectorValues(r, out);
  CheckedValues localFiles(prefix);
  applyLocalFiles(localFiles, r, out);
  deriveInflux(out);
  // The request copies the mode and end point, so it has to come after `deriveInflux`. Its user
  // and password stay empty, as in the Elastic request.
  if (isOn(r.influxDBEnabled) && !r.influxDBIndex.empty()) {
    setups.push_back({SetupRequest::kInfluxDatabase, out.influxDBhttpMode, out.influxDBEndPoint, "",
                      "", r.influxDBVersion});
  }
  deriveSplunk(out);
  deriveElastic(out);
  if (isOn(r.elasticEnabled)) {
    setups.push_back(
        {SetupRequest::kElasticIndex, out.elastichttpMode, out.elasticEndPoint, "", "", ""});
  }
  deriveZabbix(out);
  // The one request that carries a user and a password.
  if (isOn(r.zabbixEnabled)) {
    setups.push_back({SetupRequest::kZabbixProvisioning, out.zabbixhttpMode, out.zabbixEndPoint,
                      r.zabbixUser, r.zabbixPwd, r.zabbixVersion});
  }
  deriveCanopsis(out);
  // The push spells this one key differently in its message.
  applyNumbersAndLevel(prefix, "ConcurrencyLimit", r, out);
  return push;
}

bool applyNumbersAndLevel(std::string_view prefix, std::string_view concurrencyKey,
                          const configuration& r, AppliedSettings& out) {
  // A checker of its own, so the returned verdict covers the values of this call and not the local
  // file values a push checked before.
  CheckedValues check(prefix);
  out.nbDaysBackup = check.wholeNumber("nbDaysBackup", r.nbDaysBackup);
  out.backupInterval = check.wholeNumber("backupInterval", r.backupInterval);
  out.concurrencyLimit = check.wholeNumber(concurrencyKey, r.concurrencyLimit);
  applyServiceLog(check, r, out);
  return check.allValid();
}

void selectLogLevel(std::string_view name) {
  if (const auto level = parseLevel(toLowerAscii(name))) logger().setLevel(*level);
}

}  // namespace solbrane
