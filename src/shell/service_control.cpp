/*
 * Describes the service, picks the back-end that controls it and holds the running service until
 * it is told to stop. The definition feeds the chosen back-end, which derives its file names from
 * it. The wait is independent of the back-end, since both stop the process with SIGTERM.
 */
#include "shell/service_control.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/system_error.h"

namespace solbrane {

ServiceDefinition relayServiceDefinition(const std::filesystem::path& executable,
                                         const std::filesystem::path& installDir,
                                         const std::string& runUser) {
  // Both back-ends name their files after this, so a changed name would no longer find an existing
  // installation.
  return ServiceDefinition{
      .name = "KestrovaSolbrane",
      .displayName = "Kestrova solbrane",
      .description =
          "The solbrane is the component in charge of integrating the business transaction "
          "scenarii's data to external products. It bundles its own API interface.",
      .userName = runUser,
      .executable = executable,
      .installDir = installDir,
  };
}

Result<std::unique_ptr<ServiceManager>> makeServiceManager(const ServiceDefinition& definition) {
  const char* forced = std::getenv("SOLBRANE_SERVICE_BACKEND");  // NOLINT(concurrency-mt-unsafe)
  const std::string choice = forced != nullptr ? forced : "";
  if (choice == "builtin") return makeBuiltinServiceManager(definition);
  if (choice == "systemd") return makeSystemdServiceManager(definition);
  // An unknown value is an error rather than a fallback, so a typing mistake cannot reach the real
  // service manager.
  if (!choice.empty()) {
    return Error{fmt::format("unknown service back-end \"{}\" (use systemd or builtin)", choice)};
  }
  std::error_code ec;
  // This directory exists only while systemd is the running init system; having systemctl
  // installed is not enough.
  if (std::filesystem::is_directory("/run/systemd/system", ec)) {
    return makeSystemdServiceManager(definition);
  }
  return makeBuiltinServiceManager(definition);
}

Status runUntilStopped(const std::function<void()>& start) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must precede start(): unblocked, either signal would end the process before sigwait could take
  // it.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); rc != 0) {
    return Error{fmt::format("block stop signals: {}", errnoText(rc))};
  }
  start();
  int received = 0;
  if (const int rc = sigwait(&stopSignals, &received); rc != 0) {
    return Error{fmt::format("wait for a stop signal: {}", errnoText(rc))};
  }
  return success();
}

}  // namespace solbrane
