/*
 * Keeps one shared handle per open store in a map guarded by a single mutex. getDB looks up, opens
 * and registers under that lock, so two callers cannot open the same file twice; readDB uses a
 * registered handle or opens a private read-only one. Each look-up that finds a store renews its
 * time of use, which closeIdle compares with the idle period. Closing and recreating take the same
 * lock and remove the map entry together with the handle.
 */
#include "store/registry.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "logging/logger.h"

namespace solbrane {
namespace {

constexpr mode_t kStoreFileMode = 0755;

// Answers may carry the error, so it names the store; the log keeps the file's path.
Error openError(std::string_view dbname, const std::filesystem::path& path, const Error& error,
                bool log = true) {
  if (log) logger().error("Could not open KV store {}: {}", path.string(), error.text);
  return Error{fmt::format("open store {}: {}", dbname, error.text)};
}

}  // namespace

// Only a reference to the clock is kept, so the clock must outlive the registry.
StoreRegistry::StoreRegistry(std::filesystem::path dbsFolder, const Clock& clock, std::string vfs)
    : folder_(std::move(dbsFolder)), clock_(clock), vfs_(std::move(vfs)) {}

StoreRegistry::~StoreRegistry() {
  std::lock_guard lock(mutex_);
  for (auto& [name, entry] : dbs_) entry.db->close();
}

std::filesystem::path StoreRegistry::fileOf(std::string_view dbname) const {
  // The suffix is appended as text, so a dot in the name survives: a.b becomes a.b.db.
  return folder_ / (std::string(dbname) + ".db");
}

bool isValidStoreName(std::string_view name) {
  if (name.empty() || name.size() > kMaxStoreNameBytes || name.front() == '.') return false;
  // Explicit ranges make the test independent of the locale and refuse path separators, NUL and
  // bytes outside ASCII. A name of 128 bytes passes, one of 129 does not.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

std::shared_ptr<Store> StoreRegistry::registered(std::string_view dbname) {
  const auto found = dbs_.find(dbname);
  if (found == dbs_.end()) return nullptr;
  // Look-ups through readDB count as use too, so a store that is only read also stays open.
  found->second.lastEdited = clock_.now();
  return found->second.db;
}

Result<std::shared_ptr<Store>> StoreRegistry::getDB(std::string_view dbname) {
  if (!isValidStoreName(dbname)) return Error{std::string(kInvalidStoreName)};
  // Held across the open as well: a second caller for the same name waits, then finds the store
  // registered.
  std::lock_guard lock(mutex_);
  if (std::shared_ptr<Store> open = registered(dbname)) return open;
  const std::filesystem::path path = fileOf(dbname);
  logger().debug("Opening KV store {}\n", path.string());
  Result<std::shared_ptr<Store>> opened = Store::open(path, kStoreFileMode, vfs_);
  // The iterator stays valid through the open, since failedOpens_ changes only under the lock held
  // here.
  const auto failed = failedOpens_.find(dbname);
  if (!opened.ok()) {
    // Every caller gets the error, the log only its first occurrence until the store opens:
    // a store that cannot be opened does not cost a line per attempt.
    const bool repeated = failed != failedOpens_.end() && failed->second == opened.error().text;
    if (!repeated) failedOpens_.insert_or_assign(std::string(dbname), opened.error().text);
    return openError(dbname, path, opened.error(), /*log=*/!repeated);
  }
  // Forgetting the old error lets the same failure be logged again if it returns after a
  // successful open.
  if (failed != failedOpens_.end()) failedOpens_.erase(failed);
  dbs_.emplace(std::string(dbname), DBData{clock_.now(), opened.value()});
  return opened;
}

Result<std::shared_ptr<Store>> StoreRegistry::readDB(std::string_view dbname) {
  if (!isValidStoreName(dbname)) return Error{std::string(kInvalidStoreName)};
  {
    std::lock_guard lock(mutex_);
    if (std::shared_ptr<Store> open = registered(dbname)) return open;
  }
  // Not registered, so not written by this process: a read-only handle of the caller's own,
  // opened outside the lock (it registers nothing).
  const std::filesystem::path path = fileOf(dbname);
  std::error_code ec;
  // With the error_code overload a failed check does not throw; it gives false and reads as a
  // store that does not exist.
  if (!std::filesystem::is_regular_file(path, ec)) return std::shared_ptr<Store>();
  Result<std::shared_ptr<Store>> opened = Store::openReadOnly(path, vfs_);
  if (!opened.ok()) return openError(dbname, path, opened.error());
  return opened;
}

size_t StoreRegistry::openCount() {
  std::lock_guard lock(mutex_);
  return dbs_.size();
}

void StoreRegistry::closeIdle(std::chrono::seconds idle) {
  // Taken before the lock: a store used while this waits has a later time, so the difference is
  // negative and the store stays.
  const SystemTime now = clock_.now();
  std::lock_guard lock(mutex_);
  for (auto it = dbs_.begin(); it != dbs_.end();) {
    // With 60 s, a store unused for exactly 60 s is closed and one unused for 59 s is kept.
    if (now - it->second.lastEdited >= idle) {
      logger().debug("Closing idle KV store {}\n", it->first);
      it->second.db->close();
      // erase returns the next entry, so the loop advances itself only in the other branch.
      it = dbs_.erase(it);
    } else {
      ++it;
    }
  }
}

void StoreRegistry::deleteDB(std::string_view dbname) {
  std::lock_guard lock(mutex_);
  if (const auto found = dbs_.find(dbname); found != dbs_.end()) {
    found->second.db->close();
    dbs_.erase(found);
  }
}

StoreRegistry::Recreated StoreRegistry::recreate(std::string_view dbname,
                                                 const std::function<Status(Store&)>& prepare) {
  // Held to the end, including during prepare. The mutex is not recursive, so prepare must work on
  // the Store it is given and never call back into this registry.
  std::lock_guard lock(mutex_);
  if (const auto found = dbs_.find(dbname); found != dbs_.end()) {
    found->second.db->close();
    dbs_.erase(found);
  }
  const std::filesystem::path path = fileOf(dbname);
  // The side files belong to the removed store; a new store must not inherit them.
  for (const std::string& side : {path.string() + "-wal", path.string() + "-shm"}) {
    std::error_code ignored;
    std::filesystem::remove(side, ignored);
  }
  std::error_code ec;
  // A file that is already absent sets no error, so recreating a store that never existed works
  // too.
  std::filesystem::remove(path, ec);
  if (ec) {
    logger().error("Could not remove KV store {}: {}", path.string(), ec.message());
    return {RecreateFailure::kRemove,
            Error{fmt::format("remove store {}: {}", dbname, ec.message())}};
  }
  Result<std::shared_ptr<Store>> opened = Store::open(path, kStoreFileMode, vfs_);
  if (!opened.ok()) return {RecreateFailure::kOpen, openError(dbname, path, opened.error())};
  if (Status prepared = prepare(*opened.value()); !prepared.ok()) {
    // The store was never registered, so it is closed here rather than left to closeIdle.
    opened.value()->close();
    return {RecreateFailure::kOpen, prepared};
  }
  // Registered only once prepared, which is what keeps a half-made store out of reach of getDB.
  dbs_.emplace(std::string(dbname), DBData{clock_.now(), std::move(opened.value())});
  return {};
}

void closeIdleDBs(StoreRegistry& registry, std::chrono::seconds idle) {
  // The detached thread holds a reference to the registry and never ends, so the registry must
  // live as long as the process.
  std::thread([&registry, idle] {
    for (;;) {
      // Sleeps first, so passes fall at 60 s, 120 s and so on for a 60 s period. A store last used
      // at 1 s is kept at 60 s and closed at 120 s.
      std::this_thread::sleep_for(idle);
      registry.closeIdle(idle);
    }
  }).detach();
}

}  // namespace solbrane
