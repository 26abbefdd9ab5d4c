// A file that rotates itself by size and keeps a bounded set of rotated copies. Serves the
// service log and every local result file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/background_queue.h"
#include "core/clock.h"
#include "core/result.h"
#include "logging/file_system.h"
#include "logging/line_sink.h"

namespace solbrane {

struct RotationPolicy {
  int64_t maxSizeMegabytes = 0;  // 0 or less: 100 megabytes
  int64_t maxBackups = 0;        // rotated copies kept; 0 or less: all
  int64_t maxAgeDays = 0;        // 0 or less: no age limit
  bool compress = false;         // gzip rotated copies

  int64_t maxSizeBytes() const;
};

// The lines in `bytes`, the last one counted even without its line feed.
uint64_t lineCount(std::string_view bytes);

// "dir/solbrane.log" rotated at `time` becomes "dir/solbrane-2024-03-01T09-15-00.000.log".
std::filesystem::path rotatedName(const std::filesystem::path& file, SystemTime time);

// The time a rotated copy of `file` was made, read back from its name (".gz" allowed); nothing
// when `name` is not a rotated copy of `file`.
std::optional<SystemTime> rotationTimeOf(const std::filesystem::path& file,
                                         const std::string& name);

// Deletes the rotated copies of `file` beyond the number to keep and those older than the age
// limit, then gzips the remaining uncompressed ones when the policy says so.
Status removeAndCompressRotated(const std::filesystem::path& file, const RotationPolicy& policy,
                                SystemTime now);

// Appends whole lines to one file. The file is opened (its folder created, 0755) on the first
// write; a new file gets bits 0600 and a successor the bits of the file it replaces. A write
// that would take the file past the size limit first moves the file to its rotated name.
// After the first open and after every rotation the retention of rotated copies runs on
// `housekeeping`, so writers never wait for it.
//
// A write that fails part-way (a full disk) keeps the whole lines that reached the file and cuts
// the torn one off, so the file stays one record per line; when the file cannot be cut, the
// next write starts a new file and the torn line stays the last bytes of a rotated copy.
//
// Thread-safe: writes are serialised, each written whole.
class RotatingWriter final : public LineSink {
 public:
  using ErrorReporter = std::function<void(const Error&)>;

  RotatingWriter(std::filesystem::path file, RotationPolicy policy, const Clock& clock,
                 BackgroundQueue& housekeeping, FileSystem& files = realFileSystem());
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes `bytes` whole or, should the file fail part-way, up to the end of their last whole
  // line; bytes longer than the size limit are refused.
  Status write(std::string_view bytes) override;

  // Lines that did not reach the file, lost together for one reason.
  struct LineLoss {
    size_t firstLine = 0;      // the index of the first of them among the lines given
    uint64_t lines = 0;        // how many
    bool failedWrite = false;  // a file-system call failed; else the line was refused unwritten
    Error reason;
  };
  struct LinesOutcome {
    uint64_t written = 0;          // lines that reached the file
    std::vector<LineLoss> losses;  // in order; empty when every line was written
  };

  // Writes many lines (each ending with a line feed) as if one write() each, but with one
  // system call per run of lines that share a file: the file rotates only between lines. A line
  // longer than the size limit is left out; the first failure of the file system loses the line
  // it met and every line after it (the disk that failed one would fail the next).
  LinesOutcome writeLines(std::string_view lines);

  // Moves the current file to its rotated name now and starts a new one.
  Status rotate();

  // Where retention failures, which happen away from any caller, are reported. Standard
  // error by default.
  void setErrorReporter(ErrorReporter reporter);

  const std::filesystem::path& file() const { return file_; }

 private:
  // What an append kept: whole lines only; the failure that stopped it, if any.
  struct Appended {
    size_t kept = 0;
    std::optional<Error> failure;
  };

  Status prepareLocked(size_t incoming);                              // requires mutex_
  Appended appendLocked(std::string_view bytes);                      // requires mutex_
  size_t cutTornLineLocked(int64_t start, std::string_view written);  // requires mutex_
  Status mendLocked();                                                // requires mutex_
  Status openExistingOrNew(size_t incoming);                          // requires mutex_
  Status openNew();                                                   // requires mutex_
  Status rotateLocked();                                              // requires mutex_
  void closeLocked();                                                 // requires mutex_
  void scheduleRetention();                                           // requires mutex_

  const std::filesystem::path file_;
  const RotationPolicy policy_;
  const Clock& clock_;
  BackgroundQueue& housekeeping_;
  FileSystem& files_;

  std::mutex mutex_;
  int fd_ = -1;                    // guarded by mutex_
  int64_t size_ = 0;               // guarded by mutex_
  std::optional<int64_t> tornAt_;  // where a torn line starts that could not be cut off; mutex_
  ErrorReporter report_;           // guarded by mutex_
};

}  // namespace solbrane
