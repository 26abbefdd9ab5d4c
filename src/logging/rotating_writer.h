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
#include "logging/line_sink.h"

namespace solbrane {

struct RotationPolicy {
  int64_t maxSizeMegabytes = 0;  // 0 or less: 100 megabytes
  int64_t maxBackups = 0;        // rotated copies kept; 0 or less: all
  int64_t maxAgeDays = 0;        // 0 or less: no age limit
  bool compress = false;         // gzip rotated copies

  int64_t maxSizeBytes() const;
};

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

// Appends whole writes to one file. The file is opened (its folder created, 0755) on the first
// write; a new file gets bits 0600 and a successor the bits of the file it replaces. A write
// that would take the file past the size limit first moves the file to its rotated name.
// After the first open and after every rotation the retention of rotated copies runs on
// `housekeeping`, so writers never wait for it.
//
// Thread-safe: writes are serialised, each written whole.
class RotatingWriter final : public LineSink {
 public:
  using ErrorReporter = std::function<void(const Error&)>;

  RotatingWriter(std::filesystem::path file, RotationPolicy policy,
                 const Clock& clock = systemClock(),
                 BackgroundQueue& housekeeping = housekeepingQueue());
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes `bytes` whole or not at all; bytes longer than the size limit are refused.
  Status write(std::string_view bytes) override;

  // Writes many lines (each ending with a line feed) as if one write() each, but with one
  // system call per run of lines that share a file: the file rotates only between lines, and a
  // line longer than the size limit is left out. Returns the first failure; the other lines are
  // still written.
  Status writeLines(std::string_view lines);

  // Moves the current file to its rotated name now and starts a new one.
  Status rotate();

  // Where retention failures, which happen away from any caller, are reported. Standard
  // error by default.
  void setErrorReporter(ErrorReporter reporter);

  const std::filesystem::path& file() const { return file_; }

 private:
  Status writeLocked(std::string_view bytes);  // requires mutex_
  Status openExistingOrNew(size_t incoming);   // requires mutex_
  Status openNew();                            // requires mutex_
  Status rotateLocked();                       // requires mutex_
  void closeLocked();                          // requires mutex_
  void scheduleRetention();                    // requires mutex_

  const std::filesystem::path file_;
  const RotationPolicy policy_;
  const Clock& clock_;
  BackgroundQueue& housekeeping_;

  std::mutex mutex_;
  int fd_ = -1;           // guarded by mutex_
  int64_t size_ = 0;      // guarded by mutex_
  ErrorReporter report_;  // guarded by mutex_
};

}  // namespace solbrane
