#include "store/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <optional>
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

// Whether `name` has the form backupFileName gives: "<store>_YYYY-MM-DD_HHMMSS.db".
bool isBackupFileName(std::string_view name) {
  constexpr std::string_view kForm = "_0000-00-00_000000.db";  // 0 stands for any digit
  if (name.size() <= kForm.size()) return false;
  const std::string_view tail = name.substr(name.size() - kForm.size());
  for (size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = tail[i] >= '0' && tail[i] <= '9';
    if (kForm[i] == '0' ? !digit : tail[i] != kForm[i]) return false;
  }
  return true;
}

// Whether process `pid` exists (one of another user counts too).
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

fs::path backupFolder(StoreRegistry& dbs) { return dbs.folder() / "backup"; }

// backupDatabase, giving the path of the file written.
Result<fs::path> backupStore(StoreRegistry& dbs, std::string_view dbname, const Clock& clock) {
  if (Status found = requireStoreFile(dbs, dbname); !found.ok()) return found.error();
  Result<std::shared_ptr<Store>> store = dbs.getDB(dbname);
  if (!store.ok()) return store.error();
  const std::string name = backupFileName(dbname, clock.now());
  const fs::path folder = backupFolder(dbs);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    fs::permissions(folder, fs::perms(0755), ec);
    if (!fs::is_directory(folder)) {
      return Error{fmt::format("backupDatabase {} - Failed to create backup folder", dbname)};
    }
  }
  if (Status copied = store.value()->copyTo(folder / name, kBackupFileMode); !copied.ok()) {
    return copied.error();
  }
  return folder / name;
}

std::optional<SystemTime> modifiedAt(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return SystemTime(std::chrono::seconds(info.st_mtim.tv_sec) +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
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
  Result<fs::path> written = backupStore(dbs, dbname, clock);
  if (!written.ok()) return written.error();
  return success();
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
  const Result<fs::path> written = backupStore(dbs, kSolbraneStore, clock);
  if (!written.ok()) {
    logger().debug("backupLocalKVStore - Backup local KV Store error");
    return;
  }
  logger().debug("backupLocalKVStore - Backup local KV Store done");

  const fs::path folder = backupFolder(dbs);
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) {
    logger().error("backupLocalKVStore - delete old backup file with err: {}", ec.message());
    return;
  }
  // Whatever the retention (0 included) and the clock, the run never removes the backup it has
  // just written, so at least one backup always remains; nor a file modified no earlier than it
  // (an on-demand backup made meanwhile), nor a copy this process is still building.
  const std::string newestName = written.value().filename().native();
  const std::optional<SystemTime> newestModified = modifiedAt(written.value());
  const pid_t self = ::getpid();
  const SystemTime now = clock.now();
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().native();
    const std::optional<SystemTime> modified = modifiedAt(entry.path());
    if (!modified) {
      logger().error("backupLocalKVStore - error getting file info: {}", errnoText());
      continue;
    }
    if (name == newestName || (newestModified && *modified >= *newestModified)) continue;
    if (const auto partial = partialCopyOwner(name); partial && partial->pid == self) continue;
    if (now - *modified > saturatedDuration(retention.count(), std::chrono::hours(1))) {
      housekeeping.post([path = folder / name] { deleteFile(path); });
    }
  }
}

void removeStalePartialBackups(StoreRegistry& dbs) {
  const fs::path folder = backupFolder(dbs);
  std::error_code ec;
  const pid_t self = ::getpid();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    const auto partial = partialCopyOwner(name);
    if (!partial || !isBackupFileName(partial->target)) continue;
    // A copy of another running process (a second relay started on this installation) may be
    // in progress; this process has started none yet, so one of its own number is a leftover
    // of an earlier process that had the same number.
    if (partial->pid != self && processExists(partial->pid)) continue;
    std::error_code entryError;
    if (!fs::is_regular_file(it->symlink_status(entryError))) continue;
    if (!fs::remove(it->path(), entryError) && entryError) {
      logger().error("removeStalePartialBackups - could not remove {}: {}", it->path().string(),
                     entryError.message());
      continue;
    }
    logger().info("removeStalePartialBackups - removed partial backup {}", it->path().string());
  }
  // A missing folder simply has nothing to remove.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    logger().error("removeStalePartialBackups - {}: {}", folder.string(), ec.message());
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
