/*
 * Runs backups, their clean-up and the re-initialisation of the main store against real files in a
 * temporary folder. The fixture opens a registry there and stores one key, which the tests later
 * look for in the copies. Copies land in the subfolder "backup", named after the store and the
 * fake clock's local time, while their age is judged by the modification time of the file. Tests
 * that run the scheduled backup drain its queue before they look at the folder.
 */
#include "store/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../capture_log.h"
#include "../fake_clock.h"
#include "../temp_dir.h"
#include "store/key_ops.h"
#include "store/layout.h"
#include "store/queries.h"

namespace solbrane {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

// Sets both the access and the modification time, split into whole seconds and the remaining
// nanoseconds. Use it for times after 1970: an earlier one with a fraction would give negative
// nanoseconds, which utimensat rejects. A failed ASSERT here leaves this helper but not the
// calling test.
void setModified(const fs::path& path, SystemTime when) {
  const auto since = when.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const timespec times[2] = {
      {secs.count(), 0},
      {secs.count(), static_cast<long>((since - secs) / 1ns)},
  };
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class Backups : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);  // NOLINT(concurrency-mt-unsafe): names use local time
    ::tzset();                 // NOLINT(concurrency-mt-unsafe)
    // The buckets have to exist before the key is stored in one of them.
    createBuckets(dbs_, kStartupBuckets);
    ASSERT_TRUE(createKey(dbs_, kSolbraneStore, buckets::kData, "r", R"({"name":"r"})").ok());
  }
  void TearDown() override {
    ::unsetenv("TZ");  // NOLINT(concurrency-mt-unsafe)
    ::tzset();         // NOLINT(concurrency-mt-unsafe)
  }

  fs::path backups() const { return root_.path() / "backup"; }

  TempDir root_;
  FakeClock clock_{std::chrono::system_clock::from_time_t(1714572420)};  // 2024-05-01 14:07:00
  // Built from the folder and the clock, so it is declared after both and destroyed before them.
  StoreRegistry dbs_{root_.path(), clock_};
};

TEST_F(Backups, CopyIsAStoreNamedAfterTheLocalTime) {
  EXPECT_EQ(backupFileName("solbrane", clock_.now()), "solbrane_2024-05-01_140700.db");
  ASSERT_TRUE(backupDatabase(dbs_, kSolbraneStore, clock_).ok());
  const fs::path copy = backups() / "solbrane_2024-05-01_140700.db";
  struct stat info {};
  ASSERT_EQ(::stat(copy.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission and special bits, so the mode has to be
  // exactly 0655.
  EXPECT_EQ(info.st_mode & 07777, 0655u);

  // The same second again replaces the file; the copy opens as a store of its own.
  ASSERT_TRUE(createKey(dbs_, kSolbraneStore, buckets::kData, "later", "{}").ok());
  ASSERT_TRUE(backupDatabase(dbs_, kSolbraneStore, clock_).ok());
  // One entry means the second run reused the name and left no partial file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(backups()), fs::directory_iterator()), 1);
  // A registry over the backup folder opens a copy by its file name without ".db". The key "later"
  // shows that it is the second copy.
  StoreRegistry copies(backups());
  EXPECT_EQ(getAllKeys(copies, "solbrane_2024-05-01_140700", buckets::kData).value(),
            (std::vector<std::string>{"later", "r"}));
}

TEST_F(Backups, AStoreWithoutItsFileIsNotFound) {
  EXPECT_EQ(backupDatabase(dbs_, "nothing", clock_).error().text, "Could not find 'nothing'");
  EXPECT_EQ(deleteDatabase(dbs_, "nothing").error().text, "Could not find 'nothing'");
  // Neither call may create the missing store as a side effect of looking for it.
  EXPECT_FALSE(fs::exists(root_.path() / "nothing.db"));
}

TEST_F(Backups, ScheduledRunDeletesOnlyBackupsOlderThanTheRetention) {
  // The new copy gets its modification time from the real clock, so the fake one is moved there to
  // make ages comparable.
  clock_.set(std::chrono::system_clock::now());
  fs::create_directories(backups());
  const SystemTime now = clock_.now();
  // The limit is strict: an age of exactly 168 hours stays and one second more goes. The extension
  // plays no part, as the old text file goes too.
  const struct {
    const char* name;
    SystemTime modified;
    bool kept;
  } files[] = {
      {"exactly.db", now - 168h, true},
      {"second-more.db", now - 168h - 1s, false},
      {"any-name.txt", now - 400h, false},
      {"recent.db", now - 1h, true},
  };
  for (const auto& f : files) {
    std::ofstream(backups() / f.name) << "x";
    setModified(backups() / f.name, f.modified);
  }
  BackgroundQueue housekeeping;
  const CaptureLog log(LogLevel::Debug);
  backupLocalKVStore(dbs_, 168h, clock_, housekeeping);
  // Work given to the queue must be finished before the folder is checked.
  housekeeping.drain();

  for (const auto& f : files) EXPECT_EQ(fs::exists(backups() / f.name), f.kept) << f.name;
  EXPECT_TRUE(fs::exists(backups() / backupFileName("solbrane", now)));
  EXPECT_TRUE(log.contains("msg=\"backupLocalKVStore - Backup local KV Store done\""));
  EXPECT_TRUE(log.contains("done deleting file " + (backups() / "any-name.txt").string()));
}

// A settings push with an empty body applies a retention of 0; the run a day later must still
// leave a backup behind: the one it wrote, and whatever is no older than it.
TEST_F(Backups, ARetentionOfZeroKeepsTheBackupJustWritten) {
  const SystemTime now = std::chrono::system_clock::now();
  clock_.set(now + 24h);  // the clock the run reads is well past the copy's modification time
  fs::create_directories(backups());
  // The name of a partial copy carries the process number, here that of the test itself.
  const std::string mine = "solbrane_2024-05-01_140700.db.partial-" + std::to_string(::getpid());
  // The limit is the modification time of the copy just written, not the clock.
  // "made-meanwhile.db" is 23 hours behind the clock but an hour newer than the copy, so it stays.
  // The two files of this process are 2 hours older than the copy and are kept for their process
  // number alone.
  const struct {
    std::string name;
    SystemTime modified;
    bool kept;
  } files[] = {
      {"solbrane_2024-04-30_000000.db", now - 2h, false},
      {"made-meanwhile.db", now + 1h, true},  // newer than the run's own copy
      {mine + "-3", now - 2h, true},          // a copy this process is building
      {mine + "-3-journal", now - 2h, true},  // and its journal
      {"solbrane_2024-04-30_000000.db.partial-2147483646-1", now - 2h, false},  // abandoned
  };
  for (const auto& f : files) {
    std::ofstream(backups() / f.name) << "x";
    setModified(backups() / f.name, f.modified);
  }
  BackgroundQueue housekeeping;
  backupLocalKVStore(dbs_, 0h, clock_, housekeeping);
  housekeeping.drain();

  for (const auto& f : files) EXPECT_EQ(fs::exists(backups() / f.name), f.kept) << f.name;
  const fs::path written = backups() / backupFileName("solbrane", clock_.now());
  EXPECT_TRUE(fs::exists(written));
  StoreRegistry copies(backups());
  // Reading the key back shows that the kept file is a usable store, not merely a name in the
  // folder.
  EXPECT_EQ(getAllKeys(copies, written.stem().native(), buckets::kData).value(),
            std::vector<std::string>{"r"});
}

// The start-up removes what a process ended during a copy left behind, and nothing else.
TEST_F(Backups, StalePartialCopiesAreRemovedAtStart) {
  fs::create_directories(backups());
  const std::string copy = "solbrane_2024-05-01_140700.db";
  const std::string ended = copy + ".partial-2147483646-0";  // beyond any process number in use
  // A name qualifies when a backup name is followed by ".partial-", a process number and a
  // counter, with "-journal" allowed at the end. The process's own number is no protection here,
  // unlike in the scheduled run: at the start it has no copy in progress, so such a file comes
  // from an earlier process with the same number.
  const struct {
    std::string name;
    bool kept;
  } files[] = {
      {copy, true},
      {ended, false},
      {ended + "-journal", false},
      {copy + ".partial-" + std::to_string(::getpid()) + "-2", false},  // an earlier holder
      {copy + ".partial-1-0", true},             // process 1 runs: its copy may be in progress
      {"notes.txt.partial-2147483646-0", true},  // not a backup's copy
      {copy + ".partial-2147483646-x", true},
  };
  for (const auto& f : files) std::ofstream(backups() / f.name) << "x";
  // A folder whose name fits the pattern must be left alone, since only files are partial copies.
  fs::create_directories(backups() / (copy + ".partial-2147483646-9"));

  const CaptureLog log(LogLevel::Info);
  removeStalePartialBackups(dbs_);
  for (const auto& f : files) EXPECT_EQ(fs::exists(backups() / f.name), f.kept) << f.name;
  EXPECT_TRUE(fs::is_directory(backups() / (copy + ".partial-2147483646-9")));
  EXPECT_TRUE(log.contains("removeStalePartialBackups - removed partial backup " +
                           (backups() / ended).string()));

  fs::remove_all(backups());
  removeStalePartialBackups(dbs_);  // no folder: nothing to do, nothing to report
  // The capture has been running since before the first call, so this covers both calls.
  EXPECT_FALSE(log.contains("level=error"));
}

TEST_F(Backups, AFailedBackupDeletesNothing) {
  fs::create_directories(backups());
  std::ofstream(backups() / "old.db") << "x";
  // At 1000 hours the file is far beyond the retention of 168, so only the failed backup can be
  // what keeps it.
  setModified(backups() / "old.db", clock_.now() - 1000h);
  // SetUp has already written through the registry, yet the backup must still notice that the file
  // is gone.
  fs::remove(root_.path() / "solbrane.db");
  BackgroundQueue housekeeping;
  const CaptureLog log(LogLevel::Debug);
  backupLocalKVStore(dbs_, 168h, clock_, housekeeping);
  housekeeping.drain();
  EXPECT_TRUE(fs::exists(backups() / "old.db"));
  EXPECT_TRUE(log.contains("msg=\"backupLocalKVStore - Backup local KV Store error\""));
}

TEST_F(Backups, ReinitialisationEmptiesTheMainStoreAndKeepsMetrics) {
  ASSERT_TRUE(createKey(dbs_, kMetricsStore, buckets::kCpu, "1000", "12.5").ok());
  ASSERT_TRUE(createKey(dbs_, kSolbraneStore, buckets::kUser, "someone", "{}").ok());
  // Keeps a handle from before the re-initialisation to see what becomes of users who still hold
  // one.
  const auto before = dbs_.getDB(kSolbraneStore).value();

  const ReinitOutcome outcome = reinitSolbraneStore(dbs_);
  // The error text is evaluated only when the assertion fails, so a successful outcome is never
  // asked for an error.
  ASSERT_EQ(outcome.step, ReinitStep::kDone) << outcome.status.error().text;
  // The old handle must report an error instead of reading the replaced store.
  EXPECT_EQ(before->view([](ReadTx&) { return success(); }).error().text, "database not open");
  EXPECT_EQ(getAllValues(dbs_, kSolbraneStore, buckets::kData).value(), "[]");
  EXPECT_EQ(getAllValues(dbs_, kSolbraneStore, buckets::kUser).value(), "[]");
  // The buckets are there again, though empty, so callers can store keys without creating them
  // first.
  EXPECT_EQ(getBucketNames(dbs_, kSolbraneStore).value(),
            (std::vector<std::string>{"data", "jwt", "setting", "ttl", "user"}));
  EXPECT_EQ(getKey(dbs_, kMetricsStore, buckets::kCpu, "1000"), "12.5");
}

}  // namespace
}  // namespace solbrane
