/*
 * Appends lines to one log file and, when the next bytes would pass the size limit, moves that
 * file to a time-stamped name and starts a new one. Both write paths take the mutex, make the file
 * ready with prepareLocked and append with appendLocked. They share the descriptor, the tracked
 * size and the position of a torn line, which must be mended before new bytes go in. Pruning and
 * compressing the rotated copies is posted to a background queue and works from copied values.
 */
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

// The default argument reads errno where the function is called, so call it straight after the
// failed system call. FileSystem methods return their error number, which is passed explicitly
// instead.
Error systemError(std::string_view what, const fs::path& path, int error = errno) {
  return Error{fmt::format("{} {}: {}", what, path.string(), errnoText(error))};
}

Error tooLong(size_t length, int64_t limit) {
  return Error{fmt::format("write length {} exceeds maximum file size {}", length, limit)};
}

// Name parts around the rotation stamp: "solbrane-" and ".log" for "solbrane.log".
struct NameParts {
  std::string prefix;
  std::string extension;
};

// Only the last extension is split off: "a.b.log" gives "a.b-" and ".log". A name without an
// extension gives an empty one, and its rotated names end with the stamp.
NameParts namePartsOf(const fs::path& file) {
  return {file.stem().string() + "-", file.extension().string()};
}

// Parses "2024-03-01T09-15-00.000" as a UTC time.
std::optional<SystemTime> parseStamp(std::string_view s) {
  if (s.size() != kStampLength) return std::nullopt;
  // Here d stands for any digit and every other character for itself. Once the loop has passed,
  // `number` meets digits only and needs no check of its own.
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
  // tm counts years from 1900 and months from 0, so "2024-03" becomes 124 and 2. timegm then reads
  // the fields as UTC, whatever the local time zone.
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
  // O_TRUNC lets this run overwrite a partial .gz file that an interrupted compression left
  // behind.
  const int out =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 07777);
  if (out < 0) {
    const Error failure = systemError("create", target);
    ::close(in);
    return failure;
  }
  (void)::fchmod(out, info.st_mode & 07777);
  (void)::fchown(out, info.st_uid, info.st_gid);
  // Once this succeeds the stream owns `out`, and gzclose closes it; only `in` is still closed by
  // hand.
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
  // zlib buffers its output, so a full disk may show only here, and the source must not be deleted
  // before this succeeds. gzclose stands first in the condition so that it also runs after an
  // earlier failure, whose message is then kept.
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

// An unfinished last line counts too: "a\nb" gives 2, "a\n" gives 1 and an empty text 0. The loss
// figures of writeLines rest on this.
uint64_t lineCount(std::string_view bytes) {
  const auto feeds = static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  return feeds + (!bytes.empty() && bytes.back() != '\n' ? 1 : 0);
}

// A setting of 0 or less selects the default, 100 * 1048576 = 104857600 bytes. The product goes
// through saturatingMultiply because a huge setting would overflow a plain one.
int64_t RotationPolicy::maxSizeBytes() const {
  return saturatingMultiply(maxSizeMegabytes > 0 ? maxSizeMegabytes : kDefaultMaxSizeMegabytes,
                            kMegabyte);
}

fs::path rotatedName(const fs::path& file, SystemTime time) {
  const NameParts parts = namePartsOf(file);
  return file.parent_path() / (parts.prefix + rotationStampUtc(time) + parts.extension);
}

// Undoes rotatedName, so the two must change together or retention no longer finds its copies.
// "solbrane-2024-03-01T09-15-00.000.log.gz" loses ".gz", the prefix and the extension, and what is
// left parses as the stamp. The live "solbrane.log" lacks the "solbrane-" prefix and is therefore
// not taken for a copy.
std::optional<SystemTime> rotationTimeOf(const fs::path& file, const std::string& name) {
  const NameParts parts = namePartsOf(file);
  std::string_view rest = name;
  if (rest.ends_with(kCompressedSuffix)) rest.remove_suffix(kCompressedSuffix.size());
  if (!rest.starts_with(parts.prefix) || !rest.ends_with(parts.extension)) return std::nullopt;
  rest.remove_prefix(parts.prefix.size());
  rest.remove_suffix(parts.extension.size());
  return parseStamp(rest);
}

// Decides first and acts afterwards: the count rule, then the age rule on what the first one kept,
// then the deletions, then compression of the survivors. A file that fails does not stop the
// others; the first failure is returned.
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
  // Newest first, because the count rule below keeps the front of the list.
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
    // With maxBackups 2 and the copies C.log, C.log.gz, B.log and A.log, the set grows to 1, 1, 2
    // and 3, so only A.log is doomed. Once the set is over the limit it stays so, and every older
    // copy goes as well.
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
    // `now` is the time the caller passes, which for a posted job is when it was queued. With
    // maxAgeDays 7 the cutoff lies 168 hours earlier, and a copy stamped exactly at the cutoff
    // stays.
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
    // ENOENT is no failure: the copy is already gone, which is what was wanted.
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
                               BackgroundQueue& housekeeping, FileSystem& files)
    : file_(std::move(file)),
      policy_(policy),
      clock_(clock),
      housekeeping_(housekeeping),
      files_(files),
      report_([](const Error& e) { std::fprintf(stderr, "%s\n", e.text.c_str()); }) {}

// Closes the file only. Retention jobs already queued can still run later, as they do not refer to
// the writer.
RotatingWriter::~RotatingWriter() {
  std::lock_guard lock(mutex_);
  closeLocked();
}

// Affects jobs posted from now on; each queued job keeps the reporter it was posted with.
void RotatingWriter::setErrorReporter(ErrorReporter reporter) {
  std::lock_guard lock(mutex_);
  report_ = std::move(reporter);
}

Status RotatingWriter::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  const auto length = static_cast<int64_t>(bytes.size());
  // Refused before the file is touched, since even an empty file could not hold it. A length equal
  // to the limit is accepted.
  if (length > policy_.maxSizeBytes()) return tooLong(bytes.size(), policy_.maxSizeBytes());
  if (Status ready = prepareLocked(bytes.size()); !ready.ok()) return ready;
  Appended appended = appendLocked(bytes);
  if (appended.failure) return std::move(*appended.failure);
  return success();
}

// Gathers neighboring lines that fit into the same file into one chunk, which saves system calls.
// A line longer than the limit is lost alone and the batch goes on; a failed write or preparation
// ends the batch and loses every line not yet written.
RotatingWriter::LinesOutcome RotatingWriter::writeLines(std::string_view lines) {
  std::lock_guard lock(mutex_);
  const int64_t limit = policy_.maxSizeBytes();
  LinesOutcome outcome;
  size_t index = 0;        // of the next line
  std::string_view chunk;  // consecutive whole lines bound for the same file
  size_t chunkFirst = 0;   // the index of its first line
  uint64_t chunkLines = 0;
  // Writes the chunk; on a failure, loses its unwritten lines and `rest` with it.
  const auto flush = [&](std::string_view rest) {
    if (chunk.empty()) return true;
    Appended appended = appendLocked(chunk);
    if (!appended.failure) {
      outcome.written += chunkLines;
      chunk = {};
      return true;
    }
    const uint64_t kept = lineCount(chunk.substr(0, appended.kept));
    outcome.written += kept;
    outcome.losses.push_back({.firstLine = chunkFirst + kept,
                              .lines = chunkLines - kept + lineCount(rest),
                              .failedWrite = true,
                              .reason = std::move(*appended.failure)});
    return false;
  };
  while (!lines.empty()) {
    const size_t end = lines.find('\n');
    const size_t length = end == std::string_view::npos ? lines.size() : end + 1;
    const auto size = static_cast<int64_t>(length);
    // size_ does not include the pending chunk, so limit - size_ is the room for all of it. With a
    // limit of 100 and size_ 70, a chunk of 20 bytes takes a line of 10 but not one of 11.
    if (!chunk.empty() && static_cast<int64_t>(chunk.size()) + size <= limit - size_) {
      // The lines lie next to each other in the caller's buffer, so the view is widened without
      // copying.
      chunk = std::string_view(chunk.data(), chunk.size() + length);
      ++chunkLines;
      ++index;
      lines.remove_prefix(length);
      continue;
    }
    // The chunk must be written before prepareLocked looks at size_, or the room would be judged
    // without it. `lines` still starts with the current line, so a failure counts that line as
    // lost too.
    if (!flush(lines)) return outcome;
    if (size > limit) {
      outcome.losses.push_back({.firstLine = index, .lines = 1, .reason = tooLong(length, limit)});
      ++index;
      lines.remove_prefix(length);
      continue;
    }
    // The line starts a chunk: the file it goes into is the one it alone would go into.
    if (Status ready = prepareLocked(length); !ready.ok()) {
      outcome.losses.push_back({.firstLine = index,
                                .lines = lineCount(lines),
                                .failedWrite = true,
                                .reason = ready.error()});
      return outcome;
    }
    chunk = lines.substr(0, length);
    chunkFirst = index;
    chunkLines = 1;
    ++index;
    lines.remove_prefix(length);
  }
  // Writes what the loop left pending. The result can be ignored because flush records a failure
  // in `outcome`.
  flush({});
  return outcome;
}

// Makes the file ready to take `incoming` bytes without passing the size limit.
Status RotatingWriter::prepareLocked(size_t incoming) {
  // Mending comes first because it can change both fd_ and size_, on which the tests below depend.
  if (Status mended = mendLocked(); !mended.ok()) return mended;
  if (fd_ < 0) return openExistingOrNew(incoming);
  if (size_ + static_cast<int64_t>(incoming) > policy_.maxSizeBytes()) return rotateLocked();
  return success();
}

// Needs a successful prepareLocked before it, as it checks neither fd_ nor the limit. size_
// advances with each partial write, so it matches what reached the file when a later write fails.
RotatingWriter::Appended RotatingWriter::appendLocked(std::string_view bytes) {
  const int64_t start = size_;
  size_t done = 0;
  while (done < bytes.size()) {
    const SystemCall<size_t> n = files_.write(fd_, bytes.substr(done));
    // A write that takes nothing would take nothing again: the disk is full.
    const int error = !n.ok() ? n.error : n.value == 0 ? ENOSPC : 0;
    if (error != 0) {
      return {.kept = cutTornLineLocked(start, bytes.substr(0, done)),
              .failure = systemError("write", file_, error)};
    }
    done += n.value;
    size_ += static_cast<int64_t>(n.value);
  }
  return {.kept = bytes.size(), .failure = std::nullopt};
}

// Cuts the file back to the end of the last whole line of `written`, the bytes that reached it
// from `start` on, and returns how many bytes stayed.
size_t RotatingWriter::cutTornLineLocked(int64_t start, std::string_view written) {
  // If "ab\ncd" was written from offset 1000, the last feed is at 2, 3 bytes stay and tornAt_
  // becomes 1003. Without any feed nothing stays, and the cut goes back to `start`.
  const size_t lastFeed = written.rfind('\n');
  const size_t kept = lastFeed == std::string_view::npos ? 0 : lastFeed + 1;
  if (kept == written.size()) return kept;
  tornAt_ = start + static_cast<int64_t>(kept);
  (void)mendLocked();  // what fails now is tried again before the next write
  return kept;
}

// Removes the torn line the last failed write left: by cutting the file, or failing that by
// moving the file to its rotated name.
Status RotatingWriter::mendLocked() {
  if (!tornAt_) return success();
  if (fd_ >= 0 && files_.truncate(fd_, *tornAt_) == 0) {
    size_ = *tornAt_;
    tornAt_.reset();
    return success();
  }
  // The descriptor is closed here when an earlier rotation failed after closing it, so only the
  // path can tell whether the torn file still exists.
  if (fd_ < 0 && !files_.stat(file_).ok()) {
    tornAt_.reset();  // the file is gone, and its torn line with it
    return success();
  }
  // openNew clears tornAt_ once the new file is open. If the rotation fails, tornAt_ stays set and
  // the next write comes back here.
  return rotateLocked();
}

Status RotatingWriter::rotate() {
  std::lock_guard lock(mutex_);
  return rotateLocked();
}

// Runs with the mutex held and no file open. An existing file is continued if `incoming` still
// fits and rotated otherwise; a stat failure other than a missing file is returned, since the size
// would be unknown.
Status RotatingWriter::openExistingOrNew(size_t incoming) {
  const SystemCall<FileInfo> info = files_.stat(file_);
  if (!info.ok()) {
    if (info.error != ENOENT) return systemError("stat", file_, info.error);
    if (Status opened = openNew(); !opened.ok()) return opened;
  } else if (info.value.size + static_cast<int64_t>(incoming) > policy_.maxSizeBytes()) {
    return rotateLocked();
  } else {
    const SystemCall<int> opened = files_.open(file_, O_WRONLY | O_APPEND | O_CLOEXEC, 0);
    if (opened.ok()) {
      fd_ = opened.value;
      size_ = info.value.size;
    } else if (Status fresh = openNew(); !fresh.ok()) {  // start afresh rather than lose it
      return fresh;
    }
  }
  // Posted on a plain opening too, so that copies from an earlier run are handled without waiting
  // for a rotation. The branch that rotates has already returned, as rotateLocked posts its own
  // job.
  scheduleRetention();
  return success();
}

// Call with the mutex held and fd_ closed, since fd_ is overwritten. The old file is renamed
// before the open below, whose O_TRUNC would otherwise erase its content.
Status RotatingWriter::openNew() {
  const fs::path dir = file_.parent_path();
  if (!dir.empty() && !files_.stat(dir).ok()) {
    if (const int error = files_.makeDirectories(dir); error != 0) {
      return Error{fmt::format("can't make directories for new logfile: {}", errnoText(error))};
    }
  }

  mode_t mode = 0600;
  const SystemCall<FileInfo> old = files_.stat(file_);
  if (old.ok()) {
    mode = old.value.mode;
    // Two rotations within one millisecond would get the same name, and the second rename
    // would silently replace the first copy: move on to the next free millisecond instead.
    SystemTime when = clock_.now();
    fs::path rotated = rotatedName(file_, when);
    // Both names are tested because the earlier copy may already be compressed. If the stamp
    // ending in .000 is taken in either form, .001 is tried next.
    while (files_.stat(rotated).ok() ||
           files_.stat(rotated.string() + std::string(kCompressedSuffix)).ok()) {
      when += std::chrono::milliseconds(1);
      rotated = rotatedName(file_, when);
    }
    if (const int error = files_.rename(file_, rotated); error != 0) {
      return systemError("rotate", file_, error);
    }
  }
  // O_APPEND makes each write land at the current end of the file. After mendLocked cuts a torn
  // line, a plain descriptor would go on at its old offset and leave a gap.
  const SystemCall<int> opened =
      files_.open(file_, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (!opened.ok()) return systemError("open new logfile", file_, opened.error);
  fd_ = opened.value;
  files_.setBits(fd_, mode);  // the umask must not change the bits
  if (old.ok()) files_.setOwner(fd_, old.value.owner, old.value.group);
  size_ = 0;
  tornAt_.reset();  // a torn line left in the old file stays its last bytes
  return success();
}

// If openNew fails, fd_ stays at -1, and a later write tries to open the file again instead of
// using a closed descriptor.
Status RotatingWriter::rotateLocked() {
  closeLocked();
  if (Status opened = openNew(); !opened.ok()) return opened;
  scheduleRetention();
  return success();
}

void RotatingWriter::closeLocked() {
  if (fd_ >= 0) files_.close(fd_);
  fd_ = -1;
}

// The test mirrors the one in removeAndCompressRotated and saves posting a job that would do
// nothing. Deleting and compressing run on the queue so that a writer holding the mutex does not
// wait for them.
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
