/*
 * Implements the FileSystem interface with POSIX calls and std::filesystem, turning each failure
 * into an error number. The object holds no state, so one instance serves the whole process.
 */
#include "logging/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace solbrane {
namespace {

constexpr mode_t kPermissionBits = 07777;
constexpr auto kFolderBits = std::filesystem::perms(0755);

class RealFileSystem final : public FileSystem {
 public:
  SystemCall<FileInfo> stat(const std::filesystem::path& path) override {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {.error = errno};
    // st_mode also carries the file type; the mask leaves the permission bits, which can then be
    // passed to open and fchmod.
    return {.value = {.size = info.st_size,
                      .mode = info.st_mode & kPermissionBits,
                      .owner = info.st_uid,
                      .group = info.st_gid}};
  }

  SystemCall<int> open(const std::filesystem::path& path, int flags, mode_t mode) override {
    const int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) return {.value = -1, .error = errno};
    return {.value = fd};
  }

  SystemCall<size_t> write(int fd, std::string_view bytes) override {
    // Only an interrupted call is repeated. A short count is returned as it is, and the caller
    // continues from there.
    for (;;) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n >= 0) return {.value = static_cast<size_t>(n)};
      if (errno != EINTR) return {.error = errno};
    }
  }

  int truncate(int fd, int64_t size) override {
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
  }

  void close(int fd) override { ::close(fd); }

  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  void setBits(int fd, mode_t bits) override { (void)::fchmod(fd, bits); }

  void setOwner(int fd, uid_t owner, gid_t group) override { (void)::fchown(fd, owner, group); }

  int makeDirectories(const std::filesystem::path& dir) override {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return ec.value();
    // The umask restricts the bits that create_directories gives, so they are set again here. A
    // failure to set them is not reported, because the folder already exists and may still be
    // usable.
    std::filesystem::permissions(dir, kFolderBits, ec);
    return 0;
  }
};

}  // namespace

FileSystem& realFileSystem() {
  static RealFileSystem files;
  return files;
}

}  // namespace solbrane
