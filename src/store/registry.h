// The registry of open stores: the way to a store is getDB, which opens a store file on first
// use and keeps it open until it has been idle for a while, or readDB for reads that must never
// create a store nor keep one open.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "store/engine.h"

namespace solbrane {

// Store names: 1 to kMaxStoreNameBytes ASCII letters, digits, '_', '-' and '.', the first not a
// '.'. Such a name followed by ".db" is a plain file name in the stores' folder: never a path,
// a hidden or side file, or a name that a NUL byte cuts short.
inline constexpr size_t kMaxStoreNameBytes = 128;
bool isValidStoreName(std::string_view name);
// The error for any other name; it does not repeat the name, which may hold any byte.
inline constexpr std::string_view kInvalidStoreName =
    "Invalid store name: use 1 to 128 letters, digits, '_', '-' or '.', not starting with '.'";

// One open store.
struct DBData {
  SystemTime lastEdited;      // the last getDB that returned this store
  std::shared_ptr<Store> db;  // closed only by the registry
};

// Thread-safe. Its lock is held for look-ups, opens and closes, never during a transaction.
// Invariant: a name is registered exactly when its file is open in this process, once.
class StoreRegistry {
 public:
  // `vfs` names the SQLite VFS the stores' files are reached through (see Store::open); empty
  // for the default one.
  explicit StoreRegistry(std::filesystem::path dbsFolder, const Clock& clock = systemClock(),
                         std::string vfs = {});
  ~StoreRegistry();
  StoreRegistry(const StoreRegistry&) = delete;
  StoreRegistry& operator=(const StoreRegistry&) = delete;

  // The open store `dbname`, opening dbs/<dbname>.db (created with bits 0755 when missing).
  // Names that are not isValidStoreName are refused (kInvalidStoreName). Errors name the store,
  // never its file's path. A failed open is logged with the path, once until the store opens
  // or fails otherwise.
  Result<std::shared_ptr<Store>> getDB(std::string_view dbname);

  // The store `dbname` for reading, never creating one: null when no store file of that name
  // exists. An open store is shared as getDB shares it; any other is opened read-only for this
  // caller alone, is not registered, and is closed when the caller's last handle goes, so that
  // reads keep no store open however many names they try. Names are refused as by getDB.
  Result<std::shared_ptr<Store>> readDB(std::string_view dbname);

  // How many stores are registered (open and shared).
  size_t openCount();

  // One pass of the idle closer: closes the stores no getDB returned for `idle` or longer.
  void closeIdle(std::chrono::seconds idle);

  // Closes the store if it is open and forgets it.
  void deleteDB(std::string_view dbname);

  // Replaces store `dbname` by an empty one: closes it (waiting for its transactions), removes
  // its file, opens a new file and runs `prepare` on it (creating its buckets) before any getDB
  // can return it. getDB calls meanwhile wait, so none reopens the old file and none sees the
  // new one half made. A failure to remove is kRemove, to open or prepare kOpen.
  enum class RecreateFailure { kNone, kRemove, kOpen };
  struct Recreated {
    RecreateFailure failure = RecreateFailure::kNone;
    Status status;
  };
  Recreated recreate(std::string_view dbname, const std::function<Status(Store&)>& prepare);

  std::filesystem::path fileOf(std::string_view dbname) const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  // The registered store `dbname`, its use noted; null when none. Requires mutex_.
  std::shared_ptr<Store> registered(std::string_view dbname);

  const std::filesystem::path folder_;
  const Clock& clock_;
  const std::string vfs_;
  std::mutex mutex_;
  std::map<std::string, DBData, std::less<>> dbs_;  // guarded by mutex_
  // The error logged for each store whose last getDB open failed; guarded by mutex_.
  std::map<std::string, std::string, std::less<>> failedOpens_;
};

// Starts the idle closer on its own thread for the life of the process: every `idle` it closes
// the stores unused for `idle`, so a store is closed between one and two periods after its last
// use.
void closeIdleDBs(StoreRegistry& registry, std::chrono::seconds idle);

}  // namespace solbrane
