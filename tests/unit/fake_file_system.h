// The real file system with faults on demand: writes that fail, a disk that fills up after so
// many more bytes, a file that cannot be cut; and back to normal. Writes can also be held back
// and are counted.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "logging/file_system.h"

namespace solbrane {

class FaultyFileSystem final : public FileSystem {
 public:
  // Every write fails with `error` until recover().
  void failWrites(int error) {
    const std::lock_guard lock(mutex_);
    writeError_ = error;
  }
  // Writes take `bytes` more bytes, the last of them by a short write, then fail with ENOSPC.
  void fillUpAfter(int64_t bytes) {
    const std::lock_guard lock(mutex_);
    room_ = bytes;
  }
  void failTruncation() {
    const std::lock_guard lock(mutex_);
    truncateFails_ = true;
  }
  void recover() {
    const std::lock_guard lock(mutex_);
    writeError_ = 0;
    room_.reset();
    truncateFails_ = false;
  }

  // Writes wait from now until resumeWrites().
  void holdWrites() {
    const std::lock_guard lock(mutex_);
    held_ = true;
  }
  void resumeWrites() {
    {
      const std::lock_guard lock(mutex_);
      held_ = false;
    }
    resumed_.notify_all();
  }
  // Writes waiting because they are held.
  int writesWaiting() {
    const std::lock_guard lock(mutex_);
    return waiting_;
  }
  // Writes asked for so far, failed ones included.
  int writesCalled() {
    const std::lock_guard lock(mutex_);
    return called_;
  }

  SystemCall<size_t> write(int fd, std::string_view bytes) override {
    {
      std::unique_lock lock(mutex_);
      ++called_;
      ++waiting_;
      resumed_.wait(lock, [this] { return !held_; });
      --waiting_;
      if (writeError_ != 0) return {.error = writeError_};
      if (room_) {
        if (*room_ == 0) return {.error = ENOSPC};
        if (static_cast<int64_t>(bytes.size()) > *room_) {
          bytes = bytes.substr(0, static_cast<size_t>(*room_));
        }
        *room_ -= static_cast<int64_t>(bytes.size());
      }
    }
    return real_.write(fd, bytes);
  }
  int truncate(int fd, int64_t size) override {
    {
      const std::lock_guard lock(mutex_);
      if (truncateFails_) return EIO;
    }
    return real_.truncate(fd, size);
  }

  SystemCall<FileInfo> stat(const std::filesystem::path& path) override { return real_.stat(path); }
  SystemCall<int> open(const std::filesystem::path& path, int flags, mode_t mode) override {
    return real_.open(path, flags, mode);
  }
  void close(int fd) override { real_.close(fd); }
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return real_.rename(from, to);
  }
  void setBits(int fd, mode_t bits) override { real_.setBits(fd, bits); }
  void setOwner(int fd, uid_t owner, gid_t group) override { real_.setOwner(fd, owner, group); }
  int makeDirectories(const std::filesystem::path& dir) override {
    return real_.makeDirectories(dir);
  }

 private:
  FileSystem& real_ = realFileSystem();
  std::mutex mutex_;
  int writeError_ = 0;           // guarded by mutex_
  std::optional<int64_t> room_;  // guarded by mutex_
  bool truncateFails_ = false;   // guarded by mutex_
  bool held_ = false;            // guarded by mutex_
  int waiting_ = 0;              // guarded by mutex_
  int called_ = 0;               // guarded by mutex_
  std::condition_variable resumed_;
};

}  // namespace solbrane
