#include "zabbix/provisioning.h"

#include <exception>
#include <utility>

#include "auth/initial_passwords.h"
#include "logging/logger.h"
#include "logging/time_track.h"
#include "zabbix/rpc_bodies.h"
#include "zabbix/rpc_requests.h"

namespace solbrane {
namespace {

// The requests of one run against one Zabbix front end, with the token of its login.
class ZabbixSession {
 public:
  ZabbixSession(DeliveryEngine& deliveries, const ZabbixTarget& zabbix)
      : deliveries_(deliveries), zabbix_(zabbix) {}

  void login() {
    auth_ = getZabbixAuthToken(deliveries_, zabbix_.httpIntMode, zabbix_.endPoint, zabbix_.user,
                               zabbix_.pwd, zabbix_.version);
  }
  const std::string& auth() const { return auth_; }

  std::string get(const std::string& body, std::string_view field) {
    return getZabbixData(deliveries_, zabbix_.httpIntMode, zabbix_.endPoint, body, field);
  }
  std::string create(const std::string& body, std::string_view field) {
    return createZabbixData(deliveries_, zabbix_.httpIntMode, zabbix_.endPoint, body, field);
  }
  // Deletes what `lookUp` finds of `kind`; a failed look-up still asks to delete "error".
  void removeEarlier(const std::string& lookUp, std::string_view idField, std::string_view kind,
                     std::string_view idsField) {
    const std::string found = get(lookUp, idField);
    if (found == kZabbixNoData) return;
    deleteZabbixData(deliveries_, zabbix_.httpIntMode, zabbix_.endPoint,
                     deletionBody(kind, found, auth_), idsField);
  }

 private:
  DeliveryEngine& deliveries_;
  const ZabbixTarget& zabbix_;
  std::string auth_;
};

std::string relayToken(DeliveryEngine& deliveries, const RelaySide& relay) {
  Result<std::string> password =
      relay.password ? relay.password() : Result<std::string>(Error{"no password source"});
  if (!password.ok()) {
    logger().error("createZabbixConfig - could not read the initial password of {}: {}", relay.user,
                   password.error().text);
    return std::string(kZabbixError);
  }
  return getORLAuthToken(deliveries, relay.httpMode, relay.address + ":" + relay.port, relay.user,
                         password.value());
}

}  // namespace

void createZabbixConfig(DeliveryEngine& deliveries, const ZabbixTarget& zabbix,
                        const RelaySide& relay) {
  const TimeTrack timing("==> createZabbixConfig");
  ZabbixSession session(deliveries, zabbix);
  session.login();
  const std::string token = relayToken(deliveries, relay);
  const std::string& z = session.auth();
  const RelayInZabbix place{relay.httpMode, relay.address, relay.port, relay.name};

  // Objects are found by name; the host goes first, since it holds on to the template and group.
  session.removeEarlier(hostLookupBody(relay.name, z), "hostid", "host", "hostids");
  session.removeEarlier(templateLookupBody(z), "templateid", "template", "templateids");
  session.removeEarlier(groupLookupBody(z), "groupid", "hostgroup", "groupids");

  const std::string group = session.create(groupCreationBody(z), "groupids");

  const bool zabbix4or5 = zabbix.version == "5.x" || zabbix.version == "4.x";
  const bool zabbix6 = zabbix.version == "6.x";
  if (zabbix4or5 || zabbix6) {
    std::string host;
    std::string templ;
    if (zabbix4or5) {
      // The template links the host it is created with.
      host = session.create(hostCreationBody(place, group, z), "hostids");
      templ = session.create(templateCreationBody(group, host, token, z), "templateids");
    } else {
      // 6.x: the template first, in group 1; the host links it.
      templ = session.create(templateCreationBody6(token, z), "templateids");
      host = session.create(hostCreationBody(place, group, z, templ), "hostids");
    }
    const std::string interface = session.get(interfaceLookupBody(host, z, zabbix6), "interfaceid");
    const std::string rule =
        session.create(discoveryRuleBody(interface, templ, place, z), "itemids");
    const std::string master =
        session.create(masterItemBody(templ, rule, zabbix6 ? "0" : interface, place, z), "itemids");
    session.create(dependentItemBody(templ, rule, master, z), "itemids");
  }

  const TriggerSyntax syntax =
      zabbix.version == "4.x" ? TriggerSyntax::kZabbix4 : TriggerSyntax::kCurrent;
  for (const std::string& trigger : triggerPrototypeBodies(syntax, z)) {
    session.create(trigger, "triggerids");
  }
}

RelaySide relaySide(const AppliedSettings& settings, const ProcessValues& process) {
  return RelaySide{
      .httpMode = process.httpMode,
      .address = settings.componentAddress,
      .port = settings.componentPort,
      .name = settings.loadedName,
      .user = "adminORL",
      .password =
          [&process] {
            InitialPasswordSource source(process.config, process.installDir);
            return source.adminORL();
          },
  };
}

void startZabbixConfig(LatestOnlyRunner& runs, DeliveryEngine& deliveries, ZabbixTarget zabbix,
                       RelaySide relay) {
  // Runs on a thread of its own, since a run waits for some twenty answers one after another,
  // which must hold up neither the push's answer nor another set-up. Only the latest push
  // matters: pushes in a burst cost one run under way and one waiting.
  const bool replaced =
      runs.submit([&deliveries, zabbix = std::move(zabbix), relay = std::move(relay)] {
        try {
          createZabbixConfig(deliveries, zabbix, relay);
        } catch (const std::exception& e) {
          logger().error("createZabbixConfig - {}", e.what());
        }
      });
  if (replaced) {
    logger().info("createZabbixConfig - a newer push replaces a set-up that had not started");
  }
}

}  // namespace solbrane
