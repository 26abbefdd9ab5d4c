#include "logging/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "core/int_arithmetic.h"
#include "core/system_error.h"

namespace solbrane {
namespace fs = std::filesystem;
namespace {

constexpr int64_t kMegabyte = int64_t{1024} * 1024;
constexpr int64_t kDefaultMaxSizeMegabytes = 100;
constexpr std::string_view kCompressedSuffix = ".gz";
constexpr size_t kStampLength = std::string_view("2006-01-02T15-04-05.000").size();

Error systemError(std::string_view what, const fs::path& path) {
  return Error{fmt::format("{} {}: {}", what, path.string(), errnoText(errno))};
}

// Name parts around the rotation stamp: "solbrane-" and ".log" for "solbrane.log".
struct NameParts {
  std::string prefix;
  std::string extension;
};

NameParts namePartsOf(const fs::path& file) {
  return {file.stem().string() + "-", file.extension().string()};
}

// Parses "2024-03-01T09-15-00.000" as a UTC time.
std::optional<SystemTime> parseStamp(std::string_view s) {
  if (s.size() != kStampLength) return std::nullopt;
  constexpr std::string_view shape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return std::nullopt;
  }
  const auto number = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm parts{};
  parts.tm_year = number(0, 4) - 1900;
  parts.tm_mon = number(5, 2) - 1;
  parts.tm_mday = number(8, 2);
  parts.tm_hour = number(11, 2);
  parts.tm_min = number(14, 2);
  parts.tm_sec = number(17, 2);
  if (parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 ||
      parts.tm_min > 59 || parts.tm_sec > 60) {
    return std::nullopt;
  }
  const std::time_t secs = timegm(&parts);
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(number(20, 3));
}

struct RotatedCopy {
  SystemTime time;
  std::string name;
};

// Copies `source` into `source.gz`, with the source's bits and owner, then deletes the source.
Status compressFile(const fs::path& source) {
  const fs::path target = source.string() + std::string(kCompressedSuffix);
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) return systemError("stat", source);
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return systemError("open", source);
  const int out =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 07777);
  if (out < 0) {
    const Error failure = systemError("create", target);
    ::close(in);
    return failure;
  }
  (void)::fchmod(out, info.st_mode & 07777);
  (void)::fchown(out, info.st_uid, info.st_gid);
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(in);
    ::close(out);
    fs::remove(target);
    return Error{fmt::format("gzip {}: cannot start the stream", target.string())};
  }
  std::vector<char> buffer(size_t{64} * 1024);
  std::optional<Error> failure;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = systemError("read", source);
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buffer.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      failure = Error{fmt::format("gzip {}: write failed", target.string())};
      break;
    }
  }
  ::close(in);
  if (gzclose(gz) != Z_OK && !failure) {
    failure = Error{fmt::format("gzip {}: close failed", target.string())};
  }
  if (failure) {
    std::error_code ignored;
    fs::remove(target, ignored);
    return *failure;
  }
  if (::unlink(source.c_str()) != 0) return systemError("remove", source);
  return success();
}

}  // namespace

int64_t RotationPolicy::maxSizeBytes() const {
  return saturatingMultiply(maxSizeMegabytes > 0 ? maxSizeMegabytes : kDefaultMaxSizeMegabytes,
                            kMegabyte);
}

fs::path rotatedName(const fs::path& file, SystemTime time) {
  const NameParts parts = namePartsOf(file);
  return file.parent_path() / (parts.prefix + rotationStampUtc(time) + parts.extension);
}

std::optional<SystemTime> rotationTimeOf(const fs::path& file, const std::string& name) {
  const NameParts parts = namePartsOf(file);
  std::string_view rest = name;
  if (rest.ends_with(kCompressedSuffix)) rest.remove_suffix(kCompressedSuffix.size());
  if (!rest.starts_with(parts.prefix) || !rest.ends_with(parts.extension)) return std::nullopt;
  rest.remove_prefix(parts.prefix.size());
  rest.remove_suffix(parts.extension.size());
  return parseStamp(rest);
}

Status removeAndCompressRotated(const fs::path& file, const RotationPolicy& policy,
                                SystemTime now) {
  if (policy.maxBackups <= 0 && policy.maxAgeDays <= 0 && !policy.compress) return success();
  const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();

  std::vector<RotatedCopy> copies;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return success();  // nothing rotated yet
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    std::string name = entry.path().filename().string();
    if (const auto time = rotationTimeOf(file, name)) copies.push_back({*time, std::move(name)});
  }
  if (ec) return Error{fmt::format("read folder {}: {}", dir.string(), ec.message())};
  std::sort(copies.begin(), copies.end(),
            [](const RotatedCopy& a, const RotatedCopy& b) { return a.time > b.time; });

  const auto uncompressedName = [](std::string name) {
    if (std::string_view(name).ends_with(kCompressedSuffix)) {
      name.resize(name.size() - kCompressedSuffix.size());
    }
    return name;
  };

  std::vector<std::string> doomed;
  std::vector<RotatedCopy> kept;
  if (policy.maxBackups > 0) {
    // A copy and its compressed twin (left by an interrupted compression) count once.
    std::set<std::string> preserved;
    for (auto& copy : copies) {
      preserved.insert(uncompressedName(copy.name));
      if (static_cast<int64_t>(preserved.size()) > policy.maxBackups) {
        doomed.push_back(std::move(copy.name));
      } else {
        kept.push_back(std::move(copy));
      }
    }
    copies = std::move(kept);
    kept.clear();
  }
  if (policy.maxAgeDays > 0) {
    const SystemTime cutoff = now - saturatedDuration(policy.maxAgeDays, std::chrono::hours(24));
    for (auto& copy : copies) {
      if (copy.time < cutoff) {
        doomed.push_back(std::move(copy.name));
      } else {
        kept.push_back(std::move(copy));
      }
    }
    copies = std::move(kept);
  }

  std::optional<Error> firstFailure;
  for (const auto& name : doomed) {
    if (::unlink((dir / name).c_str()) != 0 && errno != ENOENT && !firstFailure) {
      firstFailure = systemError("remove", dir / name);
    }
  }
  if (policy.compress) {
    for (const auto& copy : copies) {
      if (std::string_view(copy.name).ends_with(kCompressedSuffix)) continue;
      if (Status done = compressFile(dir / copy.name); !done.ok() && !firstFailure) {
        firstFailure = done.error();
      }
    }
  }
  if (firstFailure) return *firstFailure;
  return success();
}

RotatingWriter::RotatingWriter(fs::path file, RotationPolicy policy, const Clock& clock,
                               BackgroundQueue& housekeeping)
    : file_(std::move(file)),
      policy_(policy),
      clock_(clock),
      housekeeping_(housekeeping),
      report_([](const Error& e) { std::fprintf(stderr, "%s\n", e.text.c_str()); }) {}

RotatingWriter::~RotatingWriter() {
  std::lock_guard lock(mutex_);
  closeLocked();
}

void RotatingWriter::setErrorReporter(ErrorReporter reporter) {
  std::lock_guard lock(mutex_);
  report_ = std::move(reporter);
}

Status RotatingWriter::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  return writeLocked(bytes);
}

Status RotatingWriter::writeLines(std::string_view lines) {
  std::lock_guard lock(mutex_);
  const int64_t limit = policy_.maxSizeBytes();
  std::optional<Error> firstFailure;
  const auto note = [&](const Status& outcome) {
    if (!outcome.ok() && !firstFailure) firstFailure = outcome.error();
  };
  std::string_view chunk;  // consecutive whole lines bound for the same file
  int64_t room = 0;        // what that file takes before it must rotate
  while (!lines.empty()) {
    const size_t end = lines.find('\n');
    const size_t length = end == std::string_view::npos ? lines.size() : end + 1;
    const std::string_view line = lines.substr(0, length);
    lines.remove_prefix(length);
    const auto size = static_cast<int64_t>(length);
    if (!chunk.empty() && static_cast<int64_t>(chunk.size()) + size <= room) {
      chunk = std::string_view(chunk.data(), chunk.size() + length);
      continue;
    }
    if (!chunk.empty()) note(writeLocked(chunk));
    chunk = {};
    if (size > limit) {
      note(writeLocked(line));  // refused, with its reason
      continue;
    }
    // The line starts a chunk: the file it goes into is the one it alone would go into.
    if (fd_ < 0) {
      if (Status opened = openExistingOrNew(length); !opened.ok()) {
        note(opened);
        continue;
      }
    }
    chunk = line;
    room = size_ + size <= limit ? limit - size_ : limit;
  }
  if (!chunk.empty()) note(writeLocked(chunk));
  if (firstFailure) return *firstFailure;
  return success();
}

Status RotatingWriter::writeLocked(std::string_view bytes) {
  const auto length = static_cast<int64_t>(bytes.size());
  if (length > policy_.maxSizeBytes()) {
    return Error{fmt::format("write length {} exceeds maximum file size {}", length,
                             policy_.maxSizeBytes())};
  }
  if (fd_ < 0) {
    if (Status opened = openExistingOrNew(bytes.size()); !opened.ok()) return opened;
  } else if (size_ + length > policy_.maxSizeBytes()) {
    if (Status rotated = rotateLocked(); !rotated.ok()) return rotated;
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", file_);
    }
    size_ += n;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return success();
}

Status RotatingWriter::rotate() {
  std::lock_guard lock(mutex_);
  return rotateLocked();
}

Status RotatingWriter::openExistingOrNew(size_t incoming) {
  struct stat info {};
  if (::stat(file_.c_str(), &info) != 0) {
    if (errno != ENOENT) return systemError("stat", file_);
    if (Status opened = openNew(); !opened.ok()) return opened;
  } else if (info.st_size + static_cast<int64_t>(incoming) > policy_.maxSizeBytes()) {
    return rotateLocked();
  } else {
    fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ >= 0) {
      size_ = info.st_size;
    } else if (Status opened = openNew(); !opened.ok()) {  // start afresh rather than lose it
      return opened;
    }
  }
  scheduleRetention();
  return success();
}

Status RotatingWriter::openNew() {
  std::error_code ec;
  const fs::path dir = file_.parent_path();
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return Error{fmt::format("can't make directories for new logfile: {}", ec.message())};
    fs::permissions(dir, fs::perms(0755), ec);
  }

  mode_t mode = 0600;
  bool replacing = false;
  struct stat old {};
  if (::stat(file_.c_str(), &old) == 0) {
    replacing = true;
    mode = old.st_mode & 07777;
    // Two rotations within one millisecond would get the same name, and the second rename
    // would silently replace the first copy: move on to the next free millisecond instead.
    SystemTime when = clock_.now();
    fs::path rotated = rotatedName(file_, when);
    while (fs::exists(rotated, ec) || fs::exists(rotated.string() + ".gz", ec)) {
      when += std::chrono::milliseconds(1);
      rotated = rotatedName(file_, when);
    }
    if (::rename(file_.c_str(), rotated.c_str()) != 0) return systemError("rotate", file_);
  }
  fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd_ < 0) return systemError("open new logfile", file_);
  (void)::fchmod(fd_, mode);  // the umask must not change the bits
  if (replacing) (void)::fchown(fd_, old.st_uid, old.st_gid);
  size_ = 0;
  return success();
}

Status RotatingWriter::rotateLocked() {
  closeLocked();
  if (Status opened = openNew(); !opened.ok()) return opened;
  scheduleRetention();
  return success();
}

void RotatingWriter::closeLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RotatingWriter::scheduleRetention() {
  if (policy_.maxBackups <= 0 && policy_.maxAgeDays <= 0 && !policy_.compress) return;
  // The job owns copies of everything it needs: the writer may be gone when it runs.
  housekeeping_.post([file = file_, policy = policy_, now = clock_.now(), report = report_] {
    if (Status done = removeAndCompressRotated(file, policy, now); !done.ok()) {
      report(done.error());
    }
  });
}

}  // namespace solbrane
