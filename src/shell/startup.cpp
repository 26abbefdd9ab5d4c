#include "shell/startup.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "api/route_table.h"
#include "auth/token_service.h"
#include "auth/user_records.h"
#include "connectors/result_line_sink.h"
#include "connectors/setups.h"
#include "core/text.h"
#include "http/listener.h"
#include "install/directory_tree.h"
#include "install/local_address.h"
#include "install/process_values.h"
#include "jobs/scheduled_jobs.h"
#include "logging/logger.h"
#include "logging/rotating_writer.h"
#include "metrics/collection.h"
#include "outbound/rest_client.h"
#include "settings/applied.h"
#include "settings/settings_store.h"
#include "store/backup.h"
#include "store/layout.h"
#include "store/registry.h"
#include "store/result_writes.h"
#include "store/ttl_sweep.h"

namespace solbrane {
namespace fs = std::filesystem;
namespace {

// Stores unused this long are closed, releasing their files and memory.
constexpr std::chrono::seconds kStoreIdleLimit{300};

}  // namespace

ProcessValues initialiseProcess() {
  // A write past the file size limit (RLIMIT_FSIZE) then fails with EFBIG, reported as any
  // other failed write, instead of killing the service.
  (void)std::signal(SIGXFSZ, SIG_IGN);
  ProcessValues values;
  values.localIP = GetLocalIP();
  (void)logger();  // standard error, level info, until start-up points it at its file
  values.localHostname = GetLocalHostname();

  Result<fs::path> installDir = getInstallDir();
  if (!installDir.ok()) {
    logger().fatal("Could not get the installation directory: {}", installDir.error().text);
  }
  values.installDir = installDir.value();
  return values;
}

void startScheduledJobs(Runtime& runtime) {
  StoreRegistry& dbs = runtime.stores();
  const Clock& clock = runtime.clock();
  const SettingsStore& settings = runtime.settings();
  PeriodicWork work{
      .backup =
          [&runtime, &dbs, &clock, &settings] {
            const auto applied = settings.current();
            backupLocalKVStore(dbs, std::chrono::hours(applied ? applied->nbDaysBackup : 0), clock,
                               runtime.housekeeping());
          },
      .sweep =
          [&dbs, &clock] {
            if (Status swept = sweepClean(dbs, buckets::kData, clock); !swept.ok()) {
              logger().error("gocronTask - [Job] [sweepClean()] {}", swept.error().text);
            }
          },
      .collectMetrics = [&runtime, &dbs,
                         &clock] { collectMetricsPeriodically(dbs, runtime.machine(), clock); },
      // The retention is read afresh by every run, so a settings change applies at the next one.
      .purgeMetrics =
          [&dbs, &clock, &settings] {
            const auto applied = settings.current();
            purgeSysMetrics(dbs, applied ? applied->nbDaysBackup : 0, clock);
          },
  };
  std::thread([&scheduler = runtime.scheduler(), work = std::move(work), &settings] {
    try {
      gocronTask(scheduler, work, jobsCadence(), [&settings] {
        const auto applied = settings.current();
        return applied ? applied->backupInterval : std::int64_t{0};
      });
    } catch (const std::exception& e) {
      logger().error("gocronTask - {}", e.what());
    }
  }).detach();
}

void initstart(Runtime& runtime) {
  logger().info("initstart - OS {}", OS);
  const ProcessValues& values = runtime.values();
  const fs::path& installDir = values.installDir;
  StoreRegistry& dbs = runtime.stores();
  createBuckets(dbs, kStartupBuckets);
  // Until the accounts are known, no token is accepted.
  if (Status loaded = runtime.users().reload(dbs); !loaded.ok()) {
    logger().error("initstart - Could not read the user accounts, every token is refused: {}",
                   loaded.error().text);
  }

  // Without the settings key nothing below can be trusted; the API is still served.
  SettingsStore& settings = runtime.settings();
  if (!settings.loadKey(installDir).ok()) return;
  settings.loadAndApply();
  const std::shared_ptr<const AppliedSettings> applied = settings.current();

  auto serviceLog =
      std::make_shared<RotatingWriter>(installDir / dirs::kLog / "solbrane.log",
                                       RotationPolicy{.maxSizeMegabytes = applied->maxSize,
                                                      .maxBackups = applied->maxBackups,
                                                      .maxAgeDays = applied->maxAge,
                                                      .compress = applied->logCompress},
                                       runtime.clock(), runtime.housekeeping());
  serviceLog->setErrorReporter([](const Error& e) {
    // The service log cannot report its own faults; standard error still can.
    (void)StderrSink().write("service log: " + e.text + "\n");
  });
  logger().setOutput(serviceLog);
  selectLogLevel(applied->logLevel);
  // Losses counted but not yet logged are logged within a second, even when no more follow.
  runtime.losses().tickEverySecond();
  // A process ended during a backup leaves its partial copy; no later run would finish it.
  removeStalePartialBackups(dbs);

  const fs::path data = installDir / dirs::kData;
  if (!fs::is_directory(data) && !makeDirectories(data, fs::perms(0755)).ok()) exitProcess(1);
  runtime.resultLines().bind(data,
                             RotationPolicy{.maxSizeMegabytes = applied->maxSizeLocalFileSetting,
                                            .maxBackups = applied->maxBackupsLocalFileSetting,
                                            .maxAgeDays = applied->maxAgeLocalFileSetting,
                                            .compress = applied->logCompressLocalFileSetting});

  InitialPasswordSource initialPasswords(values.config, installDir);
  if (!ensureDefaultAccounts(dbs, AccountsCaller::kStartup, initialPasswords, runtime.users(),
                             unixSeconds(runtime.clock()))
           .ok())
    return;

  // The configured mode is known now: in HTTPS mode this makes the own certificate when it is
  // missing and trusts the certificates folder.
  (void)initRestClient({installDir, values.httpMode, values.localIP}, runtime.clients());

  closeIdleDBs(dbs, kStoreIdleLimit);
  runtime.scheduler().start();
}

void runServiceBody(Runtime& runtime) {
  const ProcessValues& values = runtime.values();
  initstart(runtime);
  logger().info("Installation directory: {}", values.installDir.string());
  if (::chdir(values.installDir.c_str()) != 0) logger().fatal("Cannot change dir");
  startScheduledJobs(runtime);

  const bool tls = values.httpMode == "https://";
  std::shared_ptr<const Router> router = routerAPI({
      .tokens = runtime.tokens(),
      .users = runtime.users(),
      .loginThrottle = runtime.loginThrottle(),
      .dbs = runtime.stores(),
      .settings = runtime.settings(),
      .startSetup = connectorSetupStarter({.deliveries = runtime.deliveries(),
                                           .zabbixRuns = runtime.zabbixRuns(),
                                           .process = values}),
      .ingestion =
          {
              .settings = runtime.settings().source(),
              .store = runtime.resultWriter(),
              .lines = runtime.resultLines(),
              .deliveries = runtime.deliveries(),
              .clients = runtime.clients(),
              .clock = runtime.clock(),
          },
      .clients = runtime.clients(),
      .counters = runtime.counters(),
      .installDir = values.installDir,
      .config = values.config,
  });
  server(
      ListenerConfig{
          .typeServer = "API",
          .port = values.portAPI,
          .tls = tls,
          .certificateFile = values.installDir / dirs::kCertificates / "solbrane.pem",
          .privateKeyFile = values.installDir / dirs::kPrivate / "solbrane.key",
          .bannerAddress = GetLocalIP(),
      },
      std::move(router), runtime.counters().listener);
}

}  // namespace solbrane
