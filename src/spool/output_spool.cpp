/*
 * Spools records through a queue into numbered segment files and hands them back oldest first.
 * add() queues, the writer thread swaps the whole queue out, writes and syncs it as one batch, and
 * only then updates the segment's record count, which is what oldest() and remove() work from.
 * mutex_ guards the queue, counters, segment list and cache; filesMutex_ is held around whole
 * writes and clear(), and is taken before mutex_. A cursor file records how far draining got, so
 * load(), which runs before the writer starts, can resume there.
 */
#include "spool/output_spool.h"

#include <algorithm>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/file_io.h"
#include "core/number_text.h"
#include "core/system_error.h"
#include "core/text.h"
#include "core/thread_name.h"
#include "logging/logger.h"

namespace solbrane {
namespace {

constexpr std::string_view kSegmentSuffix = ".seg";
constexpr std::string_view kCursorFile = "drained";
constexpr mode_t kDirectoryBits = 0700;
constexpr mode_t kFileBits = 0600;
// Twenty digits hold the largest 64-bit id, 18446744073709551615, so zero-padded names all have
// one length and segmentId() can test for exactly 24 characters, suffix included.
constexpr int kIdDigits = 20;

// A segment's id from its file name ("00000000000000000042.seg"); 0 for any other file.
std::uint64_t segmentId(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  if (name.size() != kIdDigits + kSegmentSuffix.size() || !name.ends_with(kSegmentSuffix)) {
    return 0;
  }
  // Zero doubles as "not a segment" because nextId_ starts at 1; cachedSegment_ uses 0 for
  // "nothing cached" in the same way.
  return wholeNumber<std::uint64_t>(std::string_view(name).substr(0, kIdDigits)).value_or(0);
}

Status syncDirectory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error{fmt::format("open {}: {}", directory.string(), errnoText())};
  const int synced = ::fsync(fd);
  // errno is kept before close(), which may overwrite it.
  const int error = errno;
  ::close(fd);
  if (synced != 0) return Error{fmt::format("sync {}: {}", directory.string(), errnoText(error))};
  return success();
}

// The bytes of a file from `offset` to its end.
Result<std::string> readFileFrom(const std::filesystem::path& path, std::uint64_t offset) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{fmt::format("open {}: {}", path.string(), errnoText())};
  std::string bytes;
  struct stat info {};
  // The size is taken once, so bytes appended during the read are left for a later call. An offset
  // at or past the end gives an empty string: with 100 bytes on disk, offset 60 reads 40 and
  // offset 100 reads none.
  if (::fstat(fd, &info) == 0 && static_cast<std::uint64_t>(info.st_size) > offset) {
    bytes.resize(static_cast<std::size_t>(static_cast<std::uint64_t>(info.st_size) - offset));
  }
  std::size_t filled = 0;
  int readError = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::pread(fd, bytes.data() + filled, bytes.size() - filled,
                                static_cast<off_t>(offset + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) readError = errno;
    if (got <= 0) break;  // an error, or a file cut shorter meanwhile
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (readError != 0) return Error{fmt::format("read {}: {}", path.string(), errnoText(readError))};
  // A file that shrank during the read would otherwise leave zero bytes at the end of the result.
  bytes.resize(filled);
  return bytes;
}

// Repeats write() until everything is taken, since one call may accept only part: of 100 bytes it
// may take 60, and the loop goes on with the other 40. On an error the part already written stays
// in the file, so the callers undo it by truncating or deleting.
Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return Error{errnoText()};
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return success();
}

}  // namespace

OutputSpool::OutputSpool(std::filesystem::path directory, SpoolLimits limits, DropReport onDrop)
    : directory_(std::move(directory)), limits_(limits), onDrop_(std::move(onDrop)) {}

Result<std::unique_ptr<OutputSpool>> OutputSpool::open(std::filesystem::path directory,
                                                       SpoolLimits limits, DropReport onDrop) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return Error{fmt::format("create {}: {}", directory.string(), ec.message())};
  // create_directories() leaves the mode of an existing directory alone, so the bits are set
  // explicitly in both cases.
  if (::chmod(directory.c_str(), kDirectoryBits) != 0) {
    return Error{fmt::format("chmod {}: {}", directory.string(), errnoText())};
  }
  std::unique_ptr<OutputSpool> spool(
      new OutputSpool(std::move(directory), limits, std::move(onDrop)));
  // load() takes no lock, which holds only because the writer thread does not exist yet.
  if (Status loaded = spool->load(); !loaded.ok()) return loaded.error();
  // The raw pointer stays valid when the unique_ptr is moved to the caller, and the destructor
  // joins the thread before the members go.
  spool->writer_ = std::thread([raw = spool.get()] {
    nameThisThread("spool writer");
    raw->writerLoop();
  });
  return spool;
}

OutputSpool::~OutputSpool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // No thread was started when load() failed in open(), hence the check.
  if (writer_.joinable()) writer_.join();
  if (appendFd_ >= 0) ::close(appendFd_);
}

std::filesystem::path OutputSpool::segmentPath(std::uint64_t id) const {
  return directory_ / fmt::format("{:0{}}{}", id, kIdDigits, kSegmentSuffix);
}

Status OutputSpool::load() {
  std::vector<std::uint64_t> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory_, ec)) {
    if (const std::uint64_t id = segmentId(entry.path()); id != 0) ids.push_back(id);
  }
  if (ec) return Error{fmt::format("read {}: {}", directory_.string(), ec.message())};
  // Ascending ids give oldest-first order, and ids.back() is then the highest, from which the next
  // id is derived.
  std::sort(ids.begin(), ids.end());

  // What the last drainer had removed: "<segment id> <records>".
  std::uint64_t cursorId = 0;
  std::uint64_t cursorRecords = 0;
  // A missing cursor file is not reported: cursorId stays 0, so no segment counts as drained.
  if (const Result<std::string> cursor = readWholeFile(directory_ / kCursorFile); cursor.ok()) {
    const std::string_view text = trimWhiteSpace(cursor.value());
    const auto space = text.find(' ');
    const auto id = wholeNumber<std::uint64_t>(text.substr(0, space));
    const auto records = space == std::string_view::npos
                             ? std::nullopt
                             : wholeNumber<std::uint64_t>(text.substr(space + 1));
    if (id.has_value() && records.has_value()) {
      cursorId = *id;
      cursorRecords = *records;
    } else {
      // Without it, records drained before the stop are sent again: better twice than never.
      logger().warning("Spool {}: {} is unreadable; what it names as drained is sent again",
                       directory_.string(), kCursorFile);
    }
  }

  for (const std::uint64_t id : ids) {
    const std::filesystem::path path = segmentPath(id);
    if (id < cursorId) {  // drained whole; its deletion did not happen before a stop
      std::filesystem::remove(path, ec);
      continue;
    }
    Result<std::string> bytes = readWholeFile(path);
    if (!bytes.ok()) return bytes.error();
    const SegmentScan scan = scanSegment(bytes.value());
    // The file is not added to segments_, so it is neither counted nor deleted by the bound. Its
    // id is still in ids, which keeps a new segment from reusing the name and truncating it.
    if (scan.notASegment) {
      logger().error("Spool {}: {} is not a spool segment; left as it is", directory_.string(),
                     path.filename().string());
      continue;
    }
    if (!scan.damage.empty()) {
      logger().warning("Spool {}: {} ends in a damaged or unfinished record ({}); {} bytes cut",
                       directory_.string(), path.filename().string(), scan.damage,
                       bytes.value().size() - scan.validBytes);
      // Scanning stops at the first bad frame, so everything after it goes too. With 1000 bytes in
      // the file and 900 valid, the last 100 are cut.
      if (::truncate(path.c_str(), static_cast<off_t>(scan.validBytes)) != 0) {
        return Error{fmt::format("truncate {}: {}", path.string(), errnoText())};
      }
    }
    if (scan.records.empty()) {
      std::filesystem::remove(path, ec);
      continue;
    }
    // The cursor may count more records than survived the cut: 12 drained against 10 found gives
    // removed = 10. Keeping removed at or below records matters because their unsigned difference
    // is used as the number still waiting.
    Segment segment{
        .id = id,
        .bytes = scan.validBytes,
        .records = scan.records.size(),
        .removed = id == cursorId ? std::min<std::uint64_t>(cursorRecords, scan.records.size()) : 0,
        .firstSpooledAtMs = scan.records.front().spooledAtMs,
        .firstName = scan.records.front().resultName};
    if (segment.removed == segment.records) {
      std::filesystem::remove(path, ec);
      continue;
    }
    segments_.push_back(std::move(segment));
  }
  // Records keep being appended to a segment of their own after a start.
  nextId_ = std::max(ids.empty() ? 0 : ids.back(), cursorId) + 1;
  return success();
}

void OutputSpool::add(SpoolRecord record) {
  // Measured before locking; this is the record's encoded size, not only its body.
  const std::size_t bytes = frameBytes(record);
  std::unique_lock lock(mutex_);
  // One record larger than the byte bound still goes once the queue is empty.
  progress_.wait(lock, [&] {
    return queue_.empty() || stopping_ ||
           (queue_.size() < limits_.maxQueuedRecords &&
            queuedBytes_ + bytes <= limits_.maxQueuedBytes);
  });
  // The queue, its byte count and added_ change under one lock, so flush() never sees a record
  // that is queued but not counted.
  queue_.push_back(std::move(record));
  queuedBytes_ += bytes;
  ++added_;
  lock.unlock();
  wake_.notify_one();
}

void OutputSpool::flush() {
  std::unique_lock lock(mutex_);
  // The target is fixed here, so records added later do not prolong the wait. With 120 added and
  // 100 written, it returns once written_ reaches 120. Failed batches count as written too, so a
  // write error cannot block it forever.
  const std::uint64_t target = added_;
  progress_.wait(lock, [&] { return written_ >= target; });
}

void OutputSpool::writerLoop() {
  std::deque<SpoolRecord> batch;
  std::string frames;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // The wait ends with an empty queue only when stopping, so records queued before the stop
      // are still written first.
      if (queue_.empty()) return;
      // batch is empty here, so the swap empties the queue without copying records and lets
      // producers go on during the disk work.
      batch.swap(queue_);
      queuedBytes_ = 0;
    }
    progress_.notify_all();  // room in the queue
    std::vector<SpoolDrop> drops;
    {
      const std::lock_guard files(filesMutex_);
      // Runs without mutex_, so add() and figures() need not wait for the sync. writeBatch() locks
      // mutex_ itself for its bookkeeping, and since that mutex is not recursive, it must not be
      // held yet.
      const Status wrote = writeBatch(batch, frames);
      const std::lock_guard lock(mutex_);
      if (!wrote.ok()) {
        lastWriteError_ = wrote.error().text;
        dropped_ += batch.size();
        drops.push_back({.records = batch.size(),
                         .firstName = batch.front().resultName,
                         .reason = wrote.error().text});
      } else {
        lastWriteError_.clear();
        drops = enforceBound();
      }
      written_ += batch.size();
    }
    progress_.notify_all();
    batch.clear();
    // Both locks are released by now, so the callback may call figures() without deadlock. It runs
    // after the waiters are woken, so flush() can return before a drop is reported.
    if (onDrop_) {
      for (const SpoolDrop& drop : drops) onDrop_(drop);
    }
  }
}

Status OutputSpool::openNewSegment() {
  // The id is used up even if creating the file fails; the next attempt takes a new one.
  const std::uint64_t id = nextId_++;
  const std::filesystem::path path = segmentPath(id);
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, kFileBits);
  if (fd < 0) return Error{fmt::format("create {}: {}", path.string(), errnoText())};
  if (Status wrote = writeAll(fd, kSegmentMagic); !wrote.ok()) {
    ::close(fd);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return wrote;
  }
  // Other threads read appendFd_ and segments_ under mutex_, so both change together, and only
  // after the magic is written.
  const std::lock_guard lock(mutex_);
  appendFd_ = fd;
  Segment segment;
  segment.id = id;
  segment.bytes = kSegmentMagic.size();
  segments_.push_back(std::move(segment));
  // Syncing the file later does not guarantee that its directory entry survives a crash; syncing
  // the directory does.
  return syncDirectory(directory_);
}

Status OutputSpool::writeBatch(const std::deque<SpoolRecord>& batch, std::string& frames) {
  // There is no open segment after a start, after the last one reached its size, or after clear().
  if (appendFd_ < 0) {
    if (Status opened = openNewSegment(); !opened.ok()) return opened;
  }
  frames.clear();
  for (const SpoolRecord& record : batch) appendFrame(frames, record);
  // The old end is needed only for the rollback; O_APPEND already places each write at the end.
  const off_t before = ::lseek(appendFd_, 0, SEEK_END);
  Status wrote = writeAll(appendFd_, frames);
  if (wrote.ok() && ::fdatasync(appendFd_) != 0) wrote = Error{errnoText()};
  if (!wrote.ok()) {
    // No half record stays behind to be cut at the next start.
    if (before >= 0) (void)::ftruncate(appendFd_, before);
    return wrote;
  }
  // The counts grow only after the sync, so loadCache() can rely on every counted record being in
  // the file. back() is still the segment just written: clear() is kept out by filesMutex_, and
  // remove() spares an open last segment.
  const std::lock_guard lock(mutex_);
  Segment& current = segments_.back();
  if (current.records == 0) {
    current.firstSpooledAtMs = batch.front().spooledAtMs;
    current.firstName = batch.front().resultName;
  }
  current.records += batch.size();
  current.bytes += frames.size();
  spooled_ += batch.size();
  // Checked after the write, so a segment can exceed the limit by part of a batch: at 8 MiB, one
  // holding 7 MiB that receives 3 MiB closes at 10 MiB.
  if (current.bytes >= limits_.segmentBytes) {
    ::close(appendFd_);
    appendFd_ = -1;
  }
  return success();
}

std::vector<SpoolDrop> OutputSpool::enforceBound() {
  std::vector<SpoolDrop> drops;
  // The last segment is never dropped, even when it alone exceeds the bound, because it may be
  // open for writing.
  while (bytesOnDisk() > limits_.maxBytes && segments_.size() > 1) {
    const Segment& oldest = segments_.front();
    SpoolDrop drop;
    // Records already drained are not lost: 500 in the segment with 200 removed count as 300
    // dropped.
    drop.records = oldest.records - oldest.removed;
    drop.reason = "spool full";
    // The cache also keeps removed records, so index `removed` is the first one waiting. Without a
    // usable cache, the segment's very first name stands in, even if that record was drained.
    drop.firstName = cachedSegment_ == oldest.id && oldest.removed < cached_.size()
                         ? cached_[oldest.removed].resultName
                         : oldest.firstName;
    dropped_ += drop.records;
    // This ends the life of what `oldest` refers to, so the drop is filled in beforehand.
    deleteOldestSegment();
    drops.push_back(std::move(drop));
  }
  return drops;
}

void OutputSpool::deleteOldestSegment() {
  // A copy, because pop_front() destroys the element while its id is still needed.
  const Segment oldest = segments_.front();
  segments_.pop_front();
  if (cachedSegment_ == oldest.id) {
    cached_.clear();
    cachedSegment_ = 0;
  }
  std::error_code ec;
  std::filesystem::remove(segmentPath(oldest.id), ec);
  if (ec)
    logger().error("Spool {}: cannot delete a segment: {}", directory_.string(), ec.message());
  saveCursor();
}

void OutputSpool::saveCursor() {
  // "42 17" means that segments below 42 are finished and the first 17 records of 42 are drained.
  // With no segments it writes "0 0", which makes load() skip nothing.
  const std::uint64_t id = segments_.empty() ? 0 : segments_.front().id;
  const std::uint64_t removed = segments_.empty() ? 0 : segments_.front().removed;
  if (Status saved = writeFileAtomically(directory_ / kCursorFile,
                                         fmt::format("{} {}\n", id, removed), kFileBits);
      !saved.ok()) {
    logger().error("Spool {}: cannot save what was drained: {}", directory_.string(),
                   saved.error().text);
  }
}

Status OutputSpool::loadCache() {
  const Segment& oldest = segments_.front();
  if (cachedSegment_ != oldest.id) {
    cached_.clear();
    cachedSegment_ = oldest.id;
    // The first frame starts right after the magic.
    cachedBytes_ = kSegmentMagic.size();
  }
  if (cached_.size() >= oldest.records) return success();
  // Only what was appended since the last read is read: a segment drained while it is written
  // is not read again from its start for every batch.
  Result<std::string> bytes = readFileFrom(segmentPath(oldest.id), cachedBytes_);
  SegmentScan scan = bytes.ok() ? scanFrames(bytes.value()) : SegmentScan{};
  // Only what the writer has synced counts; a record being appended may follow it.
  const std::size_t wanted = oldest.records - cached_.size();
  // More records than wanted is normal, as the writer may have appended a batch it has not yet
  // counted. With 100 counted and 60 cached, 40 are taken even if 45 are found.
  if (!bytes.ok() || scan.records.size() < wanted) {
    cachedSegment_ = 0;  // read it whole next time
    if (!bytes.ok()) return bytes.error();
    return Error{fmt::format("segment {} holds fewer records than written ({} expected)", oldest.id,
                             oldest.records)};
  }
  for (std::size_t i = 0; i < wanted; ++i) {
    // Must advance by exactly what appendFrame() wrote, or the next read would start in the middle
    // of a frame.
    cachedBytes_ += frameBytes(scan.records[i]);
    cached_.push_back(std::move(scan.records[i]));
  }
  return success();
}

std::vector<SpoolRecord> OutputSpool::oldest(std::size_t maxRecords, std::size_t maxBytes) {
  // Held through the disk read as well, so add() and the writer's bookkeeping can wait on it.
  const std::lock_guard lock(mutex_);
  std::vector<SpoolRecord> records;
  if (segments_.empty() || segments_.front().records == segments_.front().removed) return records;
  if (Status loaded = loadCache(); !loaded.ok()) {
    // A drainer asks again and again: the same failure is logged once.
    if (loaded.error().text != lastReadError_) {
      logger().error("Spool {}: {}", directory_.string(), loaded.error().text);
      lastReadError_ = loaded.error().text;
    }
    return records;
  }
  lastReadError_.clear();
  std::size_t bytes = 0;
  for (std::size_t i = segments_.front().removed; i < cached_.size() && records.size() < maxRecords;
       ++i) {
    // Only bodies count towards the limit. With maxBytes 1000, bodies of 600, 300 and 200 give two
    // records; a first body of 5000 is returned alone.
    if (!records.empty() && bytes + cached_[i].body.size() > maxBytes) break;
    bytes += cached_[i].body.size();
    // Copied, not moved: the record stays cached, and a further call returns it again until
    // remove() is called.
    records.push_back(cached_[i]);
  }
  return records;
}

void OutputSpool::remove(std::size_t count) {
  const std::lock_guard lock(mutex_);
  while (count > 0 && !segments_.empty()) {
    Segment& oldest = segments_.front();
    // A count may span segments: 5 against a front with 3 waiting takes 3, deletes that segment if
    // it may go, and takes 2 from the next.
    const std::uint64_t taken = std::min<std::uint64_t>(count, oldest.records - oldest.removed);
    oldest.removed += taken;
    drained_ += taken;
    count -= taken;
    // The segment being written stays until it is closed, even when drained for now.
    if (oldest.removed == oldest.records && (segments_.size() > 1 || appendFd_ < 0)) {
      deleteOldestSegment();
    } else {
      // deleteOldestSegment() saves the cursor itself; this covers a segment that stays. Nothing
      // further can be taken here, so any excess count is ignored.
      saveCursor();
      break;
    }
  }
}

void OutputSpool::clear() {
  // Waits for a batch in progress, and keeps the same lock order as writerLoop() so that the two
  // cannot deadlock.
  const std::lock_guard files(filesMutex_);
  const std::lock_guard lock(mutex_);
  if (appendFd_ >= 0) {
    ::close(appendFd_);
    appendFd_ = -1;
  }
  while (!segments_.empty()) deleteOldestSegment();
}

std::uint64_t OutputSpool::bytesOnDisk() const {
  std::uint64_t bytes = 0;
  // Drained records still count, because their bytes are freed only when the whole file is
  // deleted.
  for (const Segment& segment : segments_) bytes += segment.bytes;
  return bytes;
}

SpoolFigures OutputSpool::figures() const {
  const std::lock_guard lock(mutex_);
  SpoolFigures figures{.spooled = spooled_, .drained = drained_, .dropped = dropped_};
  for (const Segment& segment : segments_) {
    figures.bytes += segment.bytes;
    figures.held += segment.records - segment.removed;
  }
  if (figures.held > 0) {
    // When anything waits, the front segment has some of it, as a fully drained front stays only
    // while it is the sole, open segment.
    const Segment& oldest = segments_.front();
    figures.oldestSpooledAtMs = cachedSegment_ == oldest.id && oldest.removed < cached_.size()
                                    ? cached_[oldest.removed].spooledAtMs
                                    : oldest.firstSpooledAtMs;
  }
  return figures;
}

std::string OutputSpool::lastWriteError() const {
  const std::lock_guard lock(mutex_);
  return lastWriteError_;
}

}  // namespace solbrane
