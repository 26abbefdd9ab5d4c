#include "logfiles/log_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/system_error.h"
#include "install/directory_tree.h"
#include "logging/time_track.h"

namespace solbrane {
namespace fs = std::filesystem;
namespace {

// Archives being written are named so: the pruning leaves them alone until they are old enough
// to have been abandoned (by a process that ended while writing).
constexpr std::string_view kPartialPrefix = ".partial-";
constexpr auto kAbandonedAfter = std::chrono::hours(1);
// zlib's own default: libzip's (9) takes about twice the time for a few percent less on logs.
constexpr zip_uint32_t kDeflateLevel = 6;

// The end-of-central-directory record of an archive without entries (libzip writes no file for
// one).
constexpr std::string_view kEmptyZip{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

// 1980-01-01 00:00:00 in the local time libzip converts entry times with: DOS date 0x0021,
// DOS time 0, the smallest a zip entry can carry.
std::time_t dosEpoch() {
  static const std::time_t epoch = [] {
    std::tm parts{};
    parts.tm_year = 80;
    parts.tm_mday = 1;
    parts.tm_isdst = -1;
    return std::mktime(&parts);
  }();
  return epoch;
}

// The first file that could not be read while the archive was written.
struct ReadFailure {
  std::string file;
  std::string reason;
};

// One archive entry: libzip reads it when the archive is closed, through this source. The file
// is opened when it is added, so a file renamed by the log rotation in between is still read,
// and only up to the size seen then, as the tail route does.
class EntrySource {
 public:
  EntrySource(int fd, std::uint64_t size, std::string name, ReadFailure& failure)
      : fd_(fd), size_(size), name_(std::move(name)), failure_(failure) {
    zip_error_init(&error_);
  }
  ~EntrySource() {
    ::close(fd_);
    zip_error_fini(&error_);
  }
  EntrySource(const EntrySource&) = delete;
  EntrySource& operator=(const EntrySource&) = delete;

  static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    auto* entry = static_cast<EntrySource*>(self);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        entry->offset_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return entry->read(static_cast<char*>(data), length);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &entry->error_);
        if (stat == nullptr) return -1;
        zip_stat_init(stat);
        stat->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        stat->size = entry->size_;
        stat->mtime = dosEpoch();
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&entry->error_, data, length);
      case ZIP_SOURCE_FREE:
        delete entry;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_READABLE;
      default:
        zip_error_set(&entry->error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

 private:
  zip_int64_t read(char* data, zip_uint64_t length) {
    const zip_uint64_t wanted = std::min(length, size_ - offset_);
    if (wanted == 0) return 0;
    ssize_t got = 0;
    do {
      got = ::pread(fd_, data, wanted, static_cast<off_t>(offset_));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      const int error = got < 0 ? errno : 0;
      if (failure_.file.empty()) {
        failure_ = {name_, got < 0 ? errnoText(error) : "unexpected end of file"};
      }
      zip_error_set(&error_, ZIP_ER_READ, error);
      return -1;
    }
    offset_ += static_cast<zip_uint64_t>(got);
    return got;
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  std::string name_;
  ReadFailure& failure_;
  zip_error_t error_{};
};

Status addFileToZip(const fs::path& base, const std::string& name, zip_t* zipw,
                    ReadFailure& failure) {
  // Opening and registering the file; libzip compresses it when zipMe closes the archive.
  const TimeTrack timing("==> addFileToZip");
  const auto failed = [&name](const std::string& reason) {
    return Error{fmt::format("Failed to add file {} to zip: {}", name, reason)};
  };
  const auto notAdded = [&](std::string_view reason) {
    return failed(fmt::format("Error adding file; '{}' to zip : {}", name, reason));
  };
  const int fd = ::open((base / name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failed(fmt::format("Error opening file {}: {}", name, errnoText()));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const std::string reason = errnoText();
    ::close(fd);
    return failed(fmt::format("Error opening file {}: {}", name, reason));
  }
  auto entry =
      std::make_unique<EntrySource>(fd, static_cast<std::uint64_t>(info.st_size), name, failure);
  zip_source_t* source = zip_source_function(zipw, &EntrySource::callback, entry.get());
  if (source == nullptr) return notAdded(zip_strerror(zipw));
  static_cast<void>(entry.release());  // the source frees it
  const zip_int64_t index = zip_file_add(zipw, name.c_str(), source, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    const std::string reason = zip_strerror(zipw);
    zip_source_free(source);
    return notAdded(reason);
  }
  const auto entryIndex = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(zipw, entryIndex, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
      zip_file_set_mtime(zipw, entryIndex, dosEpoch(), 0) != 0) {
    return notAdded(zip_strerror(zipw));
  }
  return success();
}

Status walk(const fs::path& base, const std::string& relative, std::vector<std::string>& out) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(base / relative, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().native());
  }
  if (ec) return Error{fmt::format("{}: {}", relative, ec.message())};
  // std::string compares as unsigned bytes: the byte order of the names.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = relative;
    path += '/';
    path += name;
    const fs::file_status status = fs::symlink_status(base / path, ec);
    if (ec) {
      // Gone since the folder was read (a rotation): nothing to archive.
      if (ec == std::errc::no_such_file_or_directory) continue;
      return Error{fmt::format("{}: {}", path, ec.message())};
    }
    if (fs::is_directory(status)) {
      if (Status inner = walk(base, path, out); !inner.ok()) return inner;
    } else if (fs::is_regular_file(status)) {
      out.push_back(std::move(path));
    }
  }
  return success();
}

Error openFailure(std::string_view reason) {
  return Error{fmt::format("Failed to open zip for writing: {}", reason)};
}

// The name of a fresh archive being written in `folder`, created empty and readable by the owner
// only (the archive holds the service log).
Result<fs::path> createPartial(const fs::path& folder) {
  static std::atomic<std::uint64_t> counter{0};
  const fs::path path = folder / fmt::format("{}{}-{}", kPartialPrefix, ::getpid(), ++counter);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return openFailure(errnoText());
  ::close(fd);
  return path;
}

void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

bool isPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kFileNameMaxBytes) {
    return false;
  }
  // Control characters would also end up in the Content-Disposition header of the answer.
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7f;
  });
}

Result<std::vector<std::string>> listFiles(const fs::path& base, std::string_view root) {
  const TimeTrack timing("==> listFiles");
  constexpr auto kLogFolderBits = fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec;
  if (Status made = makeDirectories(base / root, kLogFolderBits); !made.ok()) return made.error();
  std::vector<std::string> files;
  if (Status walked = walk(base, std::string(root), files); !walked.ok()) return walked.error();
  return files;
}

ZipOutcome zipMe(const fs::path& base, const std::vector<std::string>& files,
                 const fs::path& target) {
  const TimeTrack timing("==> zipMe");
  const fs::path folder = target.parent_path();
  if (Status made = makeDirectories(folder, fs::perms::owner_all); !made.ok()) {
    return {openFailure(made.error().text)};
  }
  Result<fs::path> partial = createPartial(folder);
  if (!partial.ok()) return {partial.error()};
  const fs::path& path = partial.value();

  int code = 0;
  zip_t* zipw = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (zipw == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const std::string reason = zip_error_strerror(&error);
    zip_error_fini(&error);
    removeQuietly(path);
    return {openFailure(reason)};
  }
  ReadFailure readFailure;
  Status added = success();
  for (const auto& name : files) {
    added = addFileToZip(base, name, zipw, readFailure);
    if (!added.ok()) break;
  }
  if (zip_close(zipw) != 0) {
    const std::string reason = zip_strerror(zipw);
    zip_discard(zipw);
    removeQuietly(path);
    if (!readFailure.file.empty()) {
      return {Error{fmt::format("Failed to add file {} to zip: Error writing {} to zip: {}",
                                readFailure.file, readFailure.file, readFailure.reason)}};
    }
    return {openFailure(reason)};
  }
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // libzip removes an archive left without entries; an empty log folder still gets one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && ::write(fd, kEmptyZip.data(), kEmptyZip.size()) ==
                                        static_cast<ssize_t>(kEmptyZip.size());
    const std::string reason = errnoText();
    if (fd >= 0) ::close(fd);
    if (!written) {
      removeQuietly(path);
      return {openFailure(reason)};
    }
  }
  // libzip replaced the file with its own: the bits are set again.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (::rename(path.c_str(), target.c_str()) != 0) {
    const int error = errno;
    removeQuietly(path);
    // The name is the only part of the target that comes from the request.
    return {openFailure(errnoText(error)),
            error == ENAMETOOLONG || error == EINVAL || error == EILSEQ};
  }
  return {added};
}

Status pruneArchives(const fs::path& folder, size_t keep) {
  struct Archive {
    fs::file_time_type modified;
    std::string name;
  };
  std::vector<Archive> archives;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entryError;
    if (!it->is_regular_file(entryError)) continue;
    const fs::file_time_type modified = it->last_write_time(entryError);
    if (entryError) continue;  // removed meanwhile
    std::string name = it->path().filename().native();
    if (name.starts_with(kPartialPrefix)) {
      if (now - modified > kAbandonedAfter) removeQuietly(it->path());
      continue;
    }
    archives.push_back({modified, std::move(name)});
  }
  if (ec) return Error{fmt::format("{}: {}", folder.string(), ec.message())};
  if (archives.size() <= keep) return success();
  std::sort(archives.begin(), archives.end(), [](const Archive& a, const Archive& b) {
    return a.modified != b.modified ? a.modified > b.modified : a.name > b.name;
  });
  for (size_t i = keep; i < archives.size(); ++i) {
    fs::remove(folder / archives[i].name, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Error{fmt::format("{}: {}", (folder / archives[i].name).string(), ec.message())};
    }
  }
  return success();
}

}  // namespace solbrane
