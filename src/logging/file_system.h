// The few file-system calls the rotating writers make, behind an interface so that tests can
// inject faults (a failing disk, a full one) the way core/clock.h lets them fake time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace solbrane {

// What a call gave: its value, or the errno of its failure (0 when it succeeded).
template <typename T>
struct SystemCall {
  T value{};
  int error = 0;
  bool ok() const { return error == 0; }
};

struct FileInfo {
  int64_t size = 0;
  mode_t mode = 0;  // permission bits only
  uid_t owner = 0;
  gid_t group = 0;
};

// Calls that return an int return 0 or the errno of their failure. Implementations are
// thread-safe.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual SystemCall<FileInfo> stat(const std::filesystem::path& path) = 0;
  // The descriptor of the opened file.
  virtual SystemCall<int> open(const std::filesystem::path& path, int flags, mode_t mode) = 0;
  // One write: the bytes written, which may be fewer than given. Interrupted calls are retried.
  virtual SystemCall<size_t> write(int fd, std::string_view bytes) = 0;
  virtual int truncate(int fd, int64_t size) = 0;
  virtual void close(int fd) = 0;
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Gives the file `bits` whatever the umask, and `owner` when it can; best effort.
  virtual void setBits(int fd, mode_t bits) = 0;
  virtual void setOwner(int fd, uid_t owner, gid_t group) = 0;
  // Creates `dir` and its missing parents; a created folder gets bits 0755.
  virtual int makeDirectories(const std::filesystem::path& dir) = 0;
};

// The system's file system; lives for the whole process.
FileSystem& realFileSystem();

}  // namespace solbrane
