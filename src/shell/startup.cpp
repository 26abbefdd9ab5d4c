#include "shell/startup.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "api/route_table.h"
#include "auth/rsa_keys.h"
#include "auth/token_service.h"
#include "auth/user_records.h"
#include "connectors/result_files.h"
#include "connectors/setups.h"
#include "core/text.h"
#include "http/listener.h"
#include "install/directory_tree.h"
#include "install/local_address.h"
#include "install/process_values.h"
#include "jobs/cron.h"
#include "jobs/scheduled_jobs.h"
#include "logging/logger.h"
#include "logging/rotating_writer.h"
#include "metrics/collection.h"
#include "metrics/system_reader.h"
#include "outbound/rest_client.h"
#include "settings/applied.h"
#include "settings/settings_service.h"
#include "status/loss_lines.h"
#include "store/backup.h"
#include "store/layout.h"
#include "store/registry.h"
#include "store/ttl_sweep.h"

namespace solbrane {
namespace fs = std::filesystem;
namespace {

// Stores unused this long are closed, releasing their files and memory.
constexpr std::chrono::seconds kStoreIdleLimit{300};

}  // namespace

void initialiseProcess() {
  // A write past the file size limit (RLIMIT_FSIZE) then fails with EFBIG, reported as any
  // other failed write, instead of killing the service.
  (void)std::signal(SIGXFSZ, SIG_IGN);
  ProcessValues& values = processValues();
  values.localIP = GetLocalIP();
  (void)logger();  // standard error, level info, until start-up points it at its file
  values.localHostname = GetLocalHostname();
  (void)myCron();  // created now, started by start-up

  Result<fs::path> installDir = getInstallDir();
  if (!installDir.ok()) {
    logger().fatal("Could not get the installation directory: {}", installDir.error().text);
  }
  values.installDir = installDir.value();
  initStores(values.installDir);
  initRuntime(values.installDir);
  (void)processTokens();
}

void initRuntime(const fs::path& installDir) {
  // A tree that cannot be made leaves nothing to work with; the system's error is all the
  // operator can be told, and nothing is printed by design.
  if (!createDir(installDir).ok()) exitProcess(1);
  genRSA256KeyPair(installDir);
  // The configuration file is not read yet: this first client is a plain one.
  (void)initRestClient({installDir, processValues().httpMode, processValues().localIP});
}

void startScheduledJobs(StoreRegistry& dbs) {
  PeriodicWork work{
      .backup =
          [&dbs] {
            const auto applied = appliedSettings();
            backupLocalKVStore(dbs, std::chrono::hours(applied ? applied->nbDaysBackup : 0));
          },
      .sweep =
          [&dbs] {
            if (Status swept = sweepClean(dbs, buckets::kData); !swept.ok()) {
              logger().error("gocronTask - [Job] [sweepClean()] {}", swept.error().text);
            }
          },
      .collectMetrics = [&dbs] { collectMetricsPeriodically(dbs, machineReader(), systemClock()); },
      // The retention is read afresh by every run, so a settings change applies at the next one.
      .purgeMetrics =
          [&dbs] {
            const auto applied = appliedSettings();
            purgeSysMetrics(dbs, applied ? applied->nbDaysBackup : 0, systemClock());
          },
  };
  std::thread([work = std::move(work)] {
    try {
      gocronTask(myCron(), work, jobsCadence(), [] {
        const auto applied = appliedSettings();
        return applied ? applied->backupInterval : std::int64_t{0};
      });
    } catch (const std::exception& e) {
      logger().error("gocronTask - {}", e.what());
    }
  }).detach();
}

UserDirectory& processUsers() {
  static UserDirectory* users = new UserDirectory();  // never destroyed, as processTokens()
  return *users;
}

TokenService& processTokens() {
  // Built once from the key pair; never destroyed, as requests may be served while the
  // process ends.
  static TokenService* tokens = [] {
    const KeyPairFiles files = keyPairFiles(processValues().installDir);
    Result<PKey> privateKey = loadPrivateKey(files.privateKey);
    Result<PKey> publicKey = loadPublicKey(files.publicKey);
    if (!privateKey.ok()) logger().error("token issuers - {}", privateKey.error().text);
    if (!publicKey.ok()) logger().error("token issuers - {}", publicKey.error().text);
    // SOLBRANE_TOKEN_CACHE=off verifies every token with RSA: a measuring aid.
    const char* cache = std::getenv("SOLBRANE_TOKEN_CACHE");  // NOLINT(concurrency-mt-unsafe)
    const bool cacheTokens = cache == nullptr || std::string_view(cache) != "off";
    return new TokenService(privateKey.valueOr(nullptr), publicKey.valueOr(nullptr), processUsers(),
                            systemClock(), cacheTokens);
  }();
  return *tokens;
}

void initstart(const fs::path& installDir) {
  logger().info("initstart - OS {}", OS);
  StoreRegistry& dbs = processStores();
  createBuckets(dbs, kStartupBuckets);
  // Until the accounts are known, no token is accepted.
  if (Status loaded = processUsers().reload(dbs); !loaded.ok()) {
    logger().error("initstart - Could not read the user accounts, every token is refused: {}",
                   loaded.error().text);
  }

  // Without the settings key nothing below can be trusted; the API is still served.
  if (!loadSettingsKey(dbs, installDir).ok()) return;
  loadAndApplySettings(dbs);
  const std::shared_ptr<const AppliedSettings> applied = appliedSettings();

  auto serviceLog = std::make_shared<RotatingWriter>(
      installDir / dirs::kLog / "solbrane.log", RotationPolicy{.maxSizeMegabytes = applied->maxSize,
                                                               .maxBackups = applied->maxBackups,
                                                               .maxAgeDays = applied->maxAge,
                                                               .compress = applied->logCompress});
  serviceLog->setErrorReporter([](const Error& e) {
    // The service log cannot report its own faults; standard error still can.
    (void)StderrSink().write("service log: " + e.text + "\n");
  });
  logger().setOutput(serviceLog);
  selectLogLevel(applied->logLevel);
  // Losses counted but not yet logged are logged within a second, even when no more follow.
  lossLines().tickEverySecond();
  // A process ended during a backup leaves its partial copy; no later run would finish it.
  removeStalePartialBackups(dbs);

  const fs::path data = installDir / dirs::kData;
  if (!fs::is_directory(data) && !makeDirectories(data, fs::perms(0755)).ok()) exitProcess(1);
  resultLineWriters().bind(data,
                           RotationPolicy{.maxSizeMegabytes = applied->maxSizeLocalFileSetting,
                                          .maxBackups = applied->maxBackupsLocalFileSetting,
                                          .maxAgeDays = applied->maxAgeLocalFileSetting,
                                          .compress = applied->logCompressLocalFileSetting});

  InitialPasswordSource initialPasswords(processValues().config, installDir);
  if (!ensureDefaultAccounts(dbs, AccountsCaller::kStartup, initialPasswords, processUsers(),
                             unixSeconds(systemClock()))
           .ok())
    return;

  // The configured mode is known now: in HTTPS mode this makes the own certificate when it is
  // missing and trusts the certificates folder.
  (void)initRestClient({installDir, processValues().httpMode, processValues().localIP});

  closeIdleDBs(dbs, kStoreIdleLimit);
  myCron().start();
}

void runServiceBody() {
  const ProcessValues& values = processValues();
  initstart(values.installDir);
  logger().info("Installation directory: {}", values.installDir.string());
  if (::chdir(values.installDir.c_str()) != 0) logger().fatal("Cannot change dir");
  startScheduledJobs(processStores());

  const bool tls = values.httpMode == "https://";
  // Lives as long as the routes that use it: the whole process.
  static LoginThrottle loginThrottle(systemClock());
  std::shared_ptr<const Router> router = routerAPI({
      .tokens = processTokens(),
      .users = processUsers(),
      .loginThrottle = loginThrottle,
      .dbs = processStores(),
      .startSetup = connectorSetupStarter(),
      .ingestion = processIngestionServices(),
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
      std::move(router));
}

}  // namespace solbrane
