// The composition root: every service of the process, built here in the order they start and
// handed down by reference. Nothing below this folder reaches a process-wide object except the
// logger.
#pragma once

#include <chrono>

#include "auth/login_throttle.h"
#include "auth/token_service.h"
#include "auth/user_directory.h"
#include "connectors/result_line_sink.h"
#include "core/background_queue.h"
#include "core/clock.h"
#include "core/latest_only_runner.h"
#include "install/process_values.h"
#include "jobs/cron.h"
#include "metrics/system_reader.h"
#include "outbound/client.h"
#include "outbound/delivery_engine.h"
#include "settings/settings_store.h"
#include "status/counters.h"
#include "status/loss_lines.h"
#include "store/group_writer.h"
#include "store/registry.h"

namespace solbrane {

class Runtime {
 public:
  // Builds the services of an installation whose directory `values` names: the folder tree and
  // the token-signing key pair are made when missing (the process ends when the tree cannot
  // be made). Nothing starts serving here: the service body does that (shell/startup.h).
  explicit Runtime(ProcessValues values);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // For the end of the process, in the reverse order of the start: results already answered
  // get `grace` to reach their outputs; what is left is counted and logged.
  void stop(std::chrono::milliseconds grace);

  // The configuration file's values are applied by the verb dispatch, before anything serves.
  ProcessValues& values() { return values_; }
  const Clock& clock() const { return clock_; }
  StatusCounters& counters() { return counters_; }
  LossLines& losses() { return losses_; }
  BackgroundQueue& housekeeping() { return housekeeping_; }
  StoreRegistry& stores() { return stores_; }
  GroupCommitWriter& resultWriter() { return resultWriter_; }
  ResultLineSink& resultLines() { return resultLines_; }
  SettingsStore& settings() { return settings_; }
  ClientSlot& clients() { return clients_; }
  DeliveryEngine& deliveries() { return deliveries_; }
  LatestOnlyRunner& zabbixRuns() { return zabbixRuns_; }
  UserDirectory& users() { return users_; }
  TokenService& tokens() { return tokens_; }
  LoginThrottle& loginThrottle() { return loginThrottle_; }
  Scheduler& scheduler() { return scheduler_; }
  SystemReader& machine() { return machine_; }

 private:
  ProcessValues values_;
  const Clock& clock_;
  StatusCounters counters_;
  LossLines losses_;
  BackgroundQueue housekeeping_;
  StoreRegistry stores_;
  GroupCommitWriter resultWriter_;  // posted results into store solbrane
  ResultLineSink resultLines_;      // posted results into the local result files
  SettingsStore settings_;
  // Made before the token service, which reads the key pair.
  bool installationReady_;
  ClientSlot clients_;
  DeliveryEngine deliveries_;
  LatestOnlyRunner zabbixRuns_;
  UserDirectory users_;
  TokenService tokens_;
  LoginThrottle loginThrottle_;
  Scheduler scheduler_;
  ProcReader machine_;
};

}  // namespace solbrane
