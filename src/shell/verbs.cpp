/*
 * Turns the command line into one action. Each run first builds the runtime, reads the
 * configuration and sets up a service manager, then branches on the first argument. Service verbs
 * call the manager and pass its Status to a common report, which prints and logs the outcome. The
 * registration verbs live elsewhere and get their service operations as callbacks. Running the
 * service puts its body on a detached thread while the calling thread waits for a stop signal.
 */
#include "shell/verbs.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "install/directory_tree.h"
#include "install/process_values.h"
#include "logging/logger.h"
#include "registration/registration_verbs.h"
#include "shell/runtime.h"
#include "shell/service_control.h"
#include "shell/startup.h"

namespace solbrane {
namespace fs = std::filesystem;
namespace {

// How long deliveries still queued or under way at a stop may take to finish.
constexpr std::chrono::seconds kDeliveryGrace{2};

// What a verb prints and logs on success and on failure; the first {} is the display name,
// the second the service manager's reason.
struct VerbMessages {
  // The texts are used as run-time format strings, so the compiler does not check their
  // placeholders: the success texts may use only the first argument, the failure texts both.
  fmt::string_view printedOk;
  fmt::string_view loggedOk;
  fmt::string_view printedFailure;
  fmt::string_view loggedFailure;
};

constexpr VerbMessages kStart = {"Service '{}' started.\n", "Service '{}' started.",
                                 "Failed to start service '{}': {}.\n",
                                 "Failed to start '{}': {}."};
constexpr VerbMessages kStop = {"Service '{}' stopped.\n", "Service '{}' stopped.",
                                "Failed to stop service '{}': {}.\n", "Failed to stop '{}': {}."};
constexpr VerbMessages kRestart = {"Service '{}' restarted.\n", "Service '{}' restarted.",
                                   "Failed to restart service '{}': {}.\n",
                                   "Failed to restart '{}': {}."};
constexpr VerbMessages kInstall = {"Service '{}' installed.\n", "Service '{}' installed.",
                                   "Failed to install service '{}': {}.\n",
                                   "Failed to install '{}': {}."};
constexpr VerbMessages kRemove = {"Service '{}' removed.\n", "Service '{}' removed.",
                                  "Failed to remove service '{}': {}.\n",
                                  "Failed to remove '{}': {}."};
constexpr VerbMessages kRun = {"Service '{}' run.\n", "Service '{}' run.",
                               "Failed to run service '{}': {}.\n", "Failed to run '{}': {}."};
// Differs from kRun only in the logged failure, which here has the word "service".
constexpr VerbMessages kRunWithoutVerb = {"Service '{}' run.\n", "Service '{}' run.",
                                          "Failed to run service '{}': {}.\n",
                                          "Failed to run service '{}': {}."};

// Tells the operator on standard output and the log the same outcome.
void report(const VerbMessages& messages, const std::string& displayName, const Status& outcome) {
  if (outcome.ok()) {
    fmt::print(fmt::runtime(messages.printedOk), displayName);
    // The finished text is passed as an argument, not as the format, so braces in a name or reason
    // are not taken for placeholders.
    logger().info("{}", fmt::format(fmt::runtime(messages.loggedOk), displayName));
  } else {
    fmt::print(fmt::runtime(messages.printedFailure), displayName, outcome.error().text);
    logger().error(
        "{}", fmt::format(fmt::runtime(messages.loggedFailure), displayName, outcome.error().text));
  }
  std::fflush(stdout);
}

void printHelp(const ServiceDefinition& definition) {
  fmt::print("Kestrova solbrane - version {}\n", kVersion);
  // Printed through "{}" so that the description is never parsed as a format string.
  fmt::print("{}", definition.description);
  fmt::print("\n=== Usage:\n");
  constexpr const char* lines[] = {
      "help: to display this help usage",
      "uninstall: to uninstall the component from the Windows service. solbrane.exe uninstall",
      "install: to install the component as a Windows service. solbrane.exe install "
      "<webserver_ip>:<webserver_api_port>",
      "register: to register the component to the webserver. solbrane.exe register "
      "<webserver_ip>:<webserver_api_port>",
      "migrate: to migrate the component to a new IP address. solbrane.exe migrate "
      "<webserver_ip>:<webserver_api_port> <webserver_api_token>",
      "run: to run the component as a Windows process. solbrane.exe run",
      "start: to start the component as a Windows service. solbrane.exe start",
      "stop: to stop the component as a Windows service. solbrane.exe stop",
      "restart: to restart the component as a Windows service. solbrane.exe restart",
  };
  for (const char* line : lines) fmt::print("\t{}\n", line);
  std::fflush(stdout);
}

// Service operations need the service manager; without one they fail with the reason it
// could not be set up.
Status withManager(const Result<std::unique_ptr<ServiceManager>>& manager,
                   Status (ServiceManager::*operation)()) {
  if (!manager.ok()) return manager.error();
  // The member pointer still dispatches virtually, so &ServiceManager::stop runs the stop() of
  // whichever back-end was chosen.
  return (manager.value().get()->*operation)();
}

// Deletes these four folders and leaves the rest of the installation directory, program included,
// to the operator.
void deleteDataDirectories(const fs::path& installDir) {
  std::error_code ec;
  if (!fs::is_directory(installDir, ec)) return;
  constexpr std::pair<const char*, const char*> folders[] = {
      {dirs::kConfig, "Error deleting config dir {}"},
      {dirs::kData, "Error deleting data dir {}"},
      {dirs::kDbs, "Error deleting dbs dir {}"},
      {dirs::kLog, "Error deleting log dir {}"},
  };
  for (const auto& [folder, failure] : folders) {
    // A folder that does not exist is no error, and a failure on one folder does not keep the
    // others from being tried.
    fs::remove_all(installDir / folder, ec);
    if (ec) logger().error("{}", fmt::format(fmt::runtime(failure), installDir.string()));
  }
}

// Stops the service, removes it, then deletes its data, reporting the removal last.
void uninstall(const Result<std::unique_ptr<ServiceManager>>& manager,
               const std::string& displayName, const fs::path& installDir) {
  // Only a failed stop is reported. It does not end the verb: a service that was not running also
  // gives an error here and can still be removed.
  if (Status stopped = withManager(manager, &ServiceManager::stop); !stopped.ok()) {
    report(kStop, displayName, stopped);
  }
  const Status removed = withManager(manager, &ServiceManager::uninstall);
  deleteDataDirectories(installDir);
  report(kRemove, displayName, removed);
  if (removed.ok()) logger().info("You can now remove the install dir '{}'.", installDir.string());
}

// Serves both the explicit run verb and the start without arguments, which differ only in their
// messages.
void runService(const VerbMessages& messages, const std::string& displayName, Runtime& runtime) {
  fmt::print("Running from directory: {}.\n", runtime.values().installDir.string());
  std::fflush(stdout);
  const Status outcome = runUntilStopped([&runtime] {
    // The callback must return so that the signal wait can begin, and the body never returns, so
    // it gets a detached thread that is not joined. Created here, after the stop signals are
    // blocked, the thread inherits that mask and leaves the signals to the waiting thread.
    std::thread([&runtime] {
      // An exception leaving a thread function would end the process through std::terminate,
      // without a log entry.
      try {
        runServiceBody(runtime);
      } catch (const std::exception& e) {
        logger().fatal("run - the service body failed: {}", e.what());
      }
    }).detach();
  });
  // Results already answered get a moment to reach their outputs; what is left is counted.
  runtime.stop(kDeliveryGrace);
  report(messages, displayName, outcome);
}

// Drops the program name and the verb: {"solbrane", "register", "host:1"} gives {"host:1"}. The
// span points into args, which must outlive it; with two entries or fewer it is empty.
std::span<const std::string> verbArguments(const std::vector<std::string>& args) {
  return args.size() > 2 ? std::span<const std::string>(args).subspan(2)
                         : std::span<const std::string>();
}

// The callbacks hold references to the runtime, the manager and the name, so they must not outlive
// the caller's variables. Install and start report their outcome, while the quiet stop discards
// it.
ServiceSteps registrationSteps(Runtime& runtime,
                               const Result<std::unique_ptr<ServiceManager>>& manager,
                               const std::string& displayName) {
  return ServiceSteps{
      .initstart = [&runtime] { initstart(runtime); },
      .installService =
          [&manager, &displayName] {
            report(kInstall, displayName, withManager(manager, &ServiceManager::install));
          },
      .startService =
          [&manager, &displayName] {
            report(kStart, displayName, withManager(manager, &ServiceManager::start));
          },
      .stopServiceQuietly = [&manager] { (void)withManager(manager, &ServiceManager::stop); },
  };
}

}  // namespace

int runCommandLine(const std::vector<std::string>& args) {
  // Never destroyed: the service body and the jobs run on threads of their own until the
  // process ends, and use it to the last.
  auto* runtime = new Runtime(initialiseProcess());

  // The configuration is needed by every verb, help included, because the service definition and
  // the webserver link are built from it before the verb is looked at.
  const Result<fs::path> configPath = getConfigPath();
  if (!configPath.ok()) {
    const std::string message =
        fmt::format("==> Error cannot access the solbrane.json config file. Error: {}\n",
                    configPath.error().text);
    // Printed before the log call because fatal ends the process; the use of the value further
    // down relies on that.
    fmt::print("{}", message);
    logger().fatal("{}", message);
  }
  const Result<Config> config = getConfigService(configPath.value());
  if (!config.ok()) {
    const std::string message = fmt::format(
        "==> Error reading the solbrane.json config file. Error: {}\n", config.error().text);
    fmt::print("{}", message);
    logger().fatal("{}", message);
  }
  ProcessValues& values = runtime->values();
  // Must come before the service definition, which takes the service's account from these values.
  applyConfig(values, config.value());
  const WebserverLink webserver{values, runtime->clients(), runtime->deliveries()};

  Result<fs::path> executable = executablePath();
  // If the program cannot find its own path, the service is assumed to be "solbrane" in the
  // installation directory.
  const ServiceDefinition definition =
      relayServiceDefinition(executable.ok() ? executable.value() : values.installDir / "solbrane",
                             values.installDir, values.runUser);
  const Result<std::unique_ptr<ServiceManager>> manager = makeServiceManager(definition);
  // Logged but not fatal, since help and run need no manager. The verbs that do need one fail
  // later with this same reason.
  if (!manager.ok()) logger().error("Failed to initialize service: {}.\n", manager.error().text);

  const std::string verb = args.size() > 1 ? args[1] : "";
  const std::string& display = definition.displayName;
  if (verb == "help") {
    printHelp(definition);
  } else if (verb == "start") {
    report(kStart, display, withManager(manager, &ServiceManager::start));
  } else if (verb == "stop") {
    report(kStop, display, withManager(manager, &ServiceManager::stop));
  } else if (verb == "restart") {
    report(kRestart, display, withManager(manager, &ServiceManager::restart));
  } else if (verb == "install") {
    installVerb(webserver, verbArguments(args), registrationSteps(*runtime, manager, display));
  } else if (verb == "uninstall") {
    uninstall(manager, display, values.installDir);
  } else if (verb == "register") {
    registerVerb(webserver, verbArguments(args), registrationSteps(*runtime, manager, display));
  } else if (verb == "migrate") {
    migrateVerb(webserver, verbArguments(args), registrationSteps(*runtime, manager, display));
  } else if (verb == "run") {
    runService(kRun, display, *runtime);
  } else {
    // The usual way in for the installed service, which both back-ends start without arguments. A
    // word that matches no verb ends up here as well.
    runService(kRunWithoutVerb, display, *runtime);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace solbrane
