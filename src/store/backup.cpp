#include "store/backup.h"

#include <sys/stat.h>

#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "core/int_arithmetic.h"
#include "core/system_error.h"
#include "logging/logger.h"
#include "logging/time_track.h"
#include "store/layout.h"

namespace solbrane {
namespace fs = std::filesystem;
namespace {

constexpr mode_t kBackupFileMode = 0655;

// Whether dbs/<dbname>.db is in the listing of the store folder (a listing error counts as an
// empty folder).
Status requireStoreFile(StoreRegistry& dbs, std::string_view dbname) {
  const std::string wanted = std::string(dbname) + ".db";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dbs.folder(), ec)) {
    if (entry.path().filename() == wanted) return success();
  }
  return Error{fmt::format("Could not find '{}'", dbname)};
}

}  // namespace

std::string backupFileName(std::string_view dbname, SystemTime when) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(when);
  std::tm t{};
  localtime_r(&secs, &t);
  return fmt::format("{}_{:04}-{:02}-{:02}_{:02}{:02}{:02}.db", dbname, t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

Status backupDatabase(StoreRegistry& dbs, std::string_view dbname, const Clock& clock) {
  if (Status found = requireStoreFile(dbs, dbname); !found.ok()) return found;
  Result<std::shared_ptr<Store>> store = dbs.getDB(dbname);
  if (!store.ok()) return store.error();
  const std::string name = backupFileName(dbname, clock.now());
  const fs::path folder = dbs.folder() / "backup";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    fs::permissions(folder, fs::perms(0755), ec);
    if (!fs::is_directory(folder)) {
      return Error{fmt::format("backupDatabase {} - Failed to create backup folder", dbname)};
    }
  }
  return store.value()->copyTo(folder / name, kBackupFileMode);
}

Status deleteDatabase(StoreRegistry& dbs, std::string_view dbname) {
  if (Status found = requireStoreFile(dbs, dbname); !found.ok()) return found;
  Result<std::shared_ptr<Store>> store = dbs.getDB(dbname);
  if (!store.ok()) return store.error();
  dbs.deleteDB(dbname);
  const fs::path file = dbs.fileOf(dbname);
  std::error_code ec;
  if (!fs::exists(file, ec)) return Error{fmt::format("Could not find '{}'", dbname)};
  if (!fs::remove(file, ec) && ec) {
    return Error{fmt::format("remove {}: {}", file.string(), ec.message())};
  }
  // The side files belong to the removed store; a new store must not inherit them.
  fs::remove(file.string() + "-wal", ec);
  fs::remove(file.string() + "-shm", ec);
  return success();
}

void deleteFile(const fs::path& pathFileName) {
  std::error_code ec;
  if (!fs::remove(pathFileName, ec) || ec) {
    logger().error("{}", ec ? fmt::format("remove {}: {}", pathFileName.string(), ec.message())
                            : fmt::format("remove {}: no such file", pathFileName.string()));
    return;
  }
  logger().debug("done deleting file {}", pathFileName.string());
}

void backupLocalKVStore(StoreRegistry& dbs, std::chrono::hours retention, const Clock& clock,
                        BackgroundQueue& housekeeping) {
  const TimeTrack timing("==> backupLocalKVStore");
  if (!backupDatabase(dbs, kSolbraneStore, clock).ok()) {
    logger().debug("backupLocalKVStore - Backup local KV Store error");
    return;
  }
  logger().debug("backupLocalKVStore - Backup local KV Store done");

  const fs::path folder = dbs.folder() / "backup";
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) {
    logger().error("backupLocalKVStore - delete old backup file with err: {}", ec.message());
    return;
  }
  const SystemTime now = clock.now();
  for (const auto& entry : entries) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0) {
      logger().error("backupLocalKVStore - error getting file info: {}", errnoText());
      continue;
    }
    const SystemTime modifiedAt =
        SystemTime(std::chrono::seconds(info.st_mtim.tv_sec) +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(
                       std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    if (now - modifiedAt > saturatedDuration(retention.count(), std::chrono::hours(1))) {
      housekeeping.post([path = folder / entry.path().filename()] { deleteFile(path); });
    }
  }
}

ReinitOutcome reinitSolbraneStore(StoreRegistry& dbs) {
  if (Status found = requireStoreFile(dbs, kSolbraneStore); !found.ok()) {
    return {ReinitStep::kDeleteFailed, found};
  }
  // The new store gets its buckets before anyone can reach it: a result written meanwhile
  // waits and then lands in the new "data" bucket, never in a removed file or a missing bucket.
  const StoreRegistry::Recreated recreated =
      dbs.recreate(kSolbraneStore, [](Store& store) -> Status {
        return store.update([](WriteTx& tx) -> Status {
          for (const auto& [name, bucket] : kReinitBuckets) {
            if (name != kSolbraneStore) continue;
            if (Status made = tx.createBucketIfNotExists(bucket); !made.ok()) return made;
          }
          return success();
        });
      });
  switch (recreated.failure) {
    case StoreRegistry::RecreateFailure::kRemove:
      return {ReinitStep::kDeleteFailed, recreated.status};
    case StoreRegistry::RecreateFailure::kOpen:
      return {ReinitStep::kCreateFailed, recreated.status};
    case StoreRegistry::RecreateFailure::kNone:
      break;
  }
  // Store metrics is kept: only missing buckets are made.
  createBuckets(dbs, kReinitBuckets);
  return {};
}

}  // namespace solbrane
