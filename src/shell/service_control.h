// Control of the installed service: a small layer over the platform's service manager, with a
// built-in back-end for machines that have none (containers, tests).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace solbrane {

struct ServiceDefinition {
  std::string name;
  std::string displayName;
  std::string description;
  std::string userName;              // empty: the service manager's default account
  std::filesystem::path executable;  // started without arguments
  std::filesystem::path installDir;
};

// The definition of this relay's service, with the account from the configuration file.
ServiceDefinition relayServiceDefinition(const std::filesystem::path& executable,
                                         const std::filesystem::path& installDir,
                                         const std::string& runUser);

// Each operation returns the manager's reason on failure; that text is shown to the operator.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Status install() = 0;
  virtual Status uninstall() = 0;
  virtual Status start() = 0;
  virtual Status stop() = 0;
  virtual Status restart() = 0;
};

// systemd when it runs this machine, the built-in back-end otherwise. The environment variable
// SOLBRANE_SERVICE_BACKEND ("systemd" or "builtin") overrides the choice; tests use it to stay
// off the machine's real service manager.
Result<std::unique_ptr<ServiceManager>> makeServiceManager(const ServiceDefinition& definition);

std::unique_ptr<ServiceManager> makeBuiltinServiceManager(const ServiceDefinition& definition);

// Where the systemd back-end writes its unit file and which program it controls systemd with.
struct SystemdPaths {
  std::filesystem::path unitFolder = "/etc/systemd/system";
  std::string systemctl = "systemctl";
};
std::unique_ptr<ServiceManager> makeSystemdServiceManager(const ServiceDefinition& definition,
                                                          SystemdPaths paths = {});

// Runs the service: calls `start` (which must return promptly, leaving the body running on its
// own thread), waits for SIGINT or SIGTERM, then returns. The same in a console and under a
// service manager, which stops a service with SIGTERM. Call it before any thread other than
// the caller exists, so that every thread of the service inherits the blocked signals.
Status runUntilStopped(const std::function<void()>& start);

}  // namespace solbrane
