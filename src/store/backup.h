// Backups, deletion and re-initialisation of store files.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/background_queue.h"
#include "core/clock.h"
#include "core/result.h"
#include "store/registry.h"

namespace solbrane {

// "<dbname>_YYYY-MM-DD_HHMMSS.db" for the local time `when`.
std::string backupFileName(std::string_view dbname, SystemTime when);

// Copies store `dbname` consistently, while writers go on, to dbs/backup/<backupFileName>
// (bits 0655). Fails with "Could not find '<dbname>'" when dbs/<dbname>.db does not exist.
Status backupDatabase(StoreRegistry& dbs, std::string_view dbname, const Clock& clock);

// Closes the store and removes its file; the same not-found error as a backup.
Status deleteDatabase(StoreRegistry& dbs, std::string_view dbname);

// Removes one file, logging the outcome ("done deleting file <path>" at debug level, or the
// error at error level).
void deleteFile(const std::filesystem::path& pathFileName);

// The scheduled backup run: backs up store `solbrane`, then removes, in background tasks on
// `housekeeping`, the entries of dbs/backup modified more than `retention` before now, except
// the backup just written, the entries modified no earlier than it and the copies this process
// is building: a retention of 0 keeps the newest backup.
void backupLocalKVStore(StoreRegistry& dbs, std::chrono::hours retention, const Clock& clock,
                        BackgroundQueue& housekeeping);

// Removes from dbs/backup the partial backup copies ("<backup name>.partial-<pid>-<n>", and
// their "-journal") that a process ended during a copy left behind: those of processes that no
// longer run, or of this process's number (it has started no copy yet). Each removal is logged
// at info level. For the start-up, before any backup runs.
void removeStalePartialBackups(StoreRegistry& dbs);

// The store steps of re-initialisation of store `solbrane`.
enum class ReinitStep { kDone, kDeleteFailed, kCreateFailed };
struct ReinitOutcome {
  ReinitStep step = ReinitStep::kDone;
  Status status;
};
// Deletes store `solbrane`, opens it anew (an empty file) and creates the buckets in the
// re-initialisation order. The settings key and the default accounts are the caller's to make.
ReinitOutcome reinitSolbraneStore(StoreRegistry& dbs);

}  // namespace solbrane
