// The probes of the integration check: which tool a posted name means, where the tool is, the one
// request that probes it and how its outcome reads. Plain functions, no sending.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "outbound/request.h"

namespace solbrane {

// The values an operator posts, under the keys of the settings record; a missing key reads as
// an empty text.
class ConnectionValues {
 public:
  std::string get(std::string_view key) const;
  void set(std::string key, std::string value) { values_[std::move(key)] = std::move(value); }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// The posted body decoded as an object of texts. What could not be decoded is left out, and
// `error` says what it was: a body that is not JSON gives no values at all, a member that is not
// a text reads as empty.
struct DecodedConnectionValues {
  ConnectionValues values;
  std::optional<std::string> error;
};
DecodedConnectionValues decodeConnectionValues(std::string_view body);

enum class Tool { kSplunk, kZabbix, kElastic, kCanopsis, kInfluxDB };

// The tool an "integratedTool" value names, compared exactly: "Splunk", "Zabbix", "Elastic",
// "Canopsis" or "InfluxDB".
std::optional<Tool> toolNamed(std::string_view name);

// Where the tool is: "https://" when its SSL value is exactly "true", else "http://"; and
// server:port.
struct ProbeTarget {
  std::string httpMode;
  std::string endPoint;
};
ProbeTarget probeTarget(Tool tool, const ConnectionValues& values);

// The probe request of a tool that goes through the shared client; nothing for InfluxDB unless
// its version is "1.x" (2.x has a client of its own, other versions are not probed).
std::optional<OutboundRequest> probeRequest(Tool tool, const ProbeTarget& target,
                                            const ConnectionValues& values);

enum class Verdict {
  kReached,      // the tool accepted the probe
  kUnreachable,  // no answer, or a status other than 200
  kToolError,    // Zabbix answered 200 with an error
  kUnhealthy,    // Canopsis answered 200 but does not call itself healthy
};
Verdict judgeProbe(Tool tool, const OutboundOutcome& outcome);

// Whether an InfluxDB 2.x answer to GET /api/v2/orgs?org=<org> lists the organisation by name.
bool listsOrganization(std::string_view answerBody, std::string_view org);

}  // namespace solbrane
