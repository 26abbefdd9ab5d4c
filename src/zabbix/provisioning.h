// The Zabbix provisioning: lets Zabbix pull the relay's results. It removes what an earlier
// provisioning created (found by name), then creates a host group, a host standing for the
// relay, a template holding a relay token as a macro, a discovery rule and two item prototypes
// that read the relay's all-values route, and three trigger prototypes raising problems from the
// result status. Nothing stops it early: a failed step leaves "error" where its identifier would
// go, Zabbix refuses the requests that depend on it, and the next run cleans up.
#pragma once

#include <functional>
#include <string>

#include "core/latest_only_runner.h"
#include "core/result.h"
#include "install/process_values.h"
#include "outbound/delivery_engine.h"
#include "settings/applied.h"

namespace solbrane {

// The Zabbix front end and its account, as the push that starts the provisioning applied them.
struct ZabbixTarget {
  std::string httpIntMode;  // "http://" or "https://"
  std::string endPoint;     // host:port
  std::string user;
  std::string pwd;
  std::string version;  // "4.x", "5.x" and "6.x" are provisioned; any other text only cleans up
};

// The relay as Zabbix reaches it, and the account whose token Zabbix presents to it.
struct RelaySide {
  std::string httpMode;  // the relay's own scheme prefix
  std::string address;   // the component address
  std::string port;      // the component port
  std::string name;      // the name loaded at start-up, naming the host
  std::string user = "adminORL";
  // Asked for once, when the relay login is due; a failure is logged and the login is skipped.
  std::function<Result<std::string>()> password;
};

// Runs the whole sequence on the calling thread, each request waiting for its answer.
void createZabbixConfig(DeliveryEngine& deliveries, const ZabbixTarget& zabbix,
                        const RelaySide& relay);

// The relay side of an installation: its mode, the component address and port and the loaded
// name of `settings`, and the initial password of adminORL from the installation.
RelaySide relaySide(const AppliedSettings& settings, const ProcessValues& process);

// Runs createZabbixConfig on `runs`' thread and returns at once. Runs never overlap: a push
// during a run waits for it, and a newer push replaces one still waiting. `runs` and
// `deliveries` must outlive the run.
void startZabbixConfig(LatestOnlyRunner& runs, DeliveryEngine& deliveries, ZabbixTarget zabbix,
                       RelaySide relay);

}  // namespace solbrane
