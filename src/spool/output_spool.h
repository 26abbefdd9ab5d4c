// One output's spool: results its peer could not take, kept in segment files on disk, oldest
// first, until they are delivered. One thread appends and syncs what is added, in groups; a
// record counts as spooled only once it is on disk. One drainer at a time reads the oldest
// records and removes them once delivered; what it has removed stays removed across a restart.
// The spool never holds more than its bound plus one segment: past it, the oldest segment goes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "spool/segment_format.h"

namespace solbrane {

struct SpoolLimits {
  std::uint64_t maxBytes = 1024ULL << 20U;      // the bound over every segment of the output
  std::uint64_t segmentBytes = 8ULL << 20U;     // a segment is closed once it reaches this
  std::size_t maxQueuedRecords = 100'000;       // added, not yet written: past it, add() waits
  std::uint64_t maxQueuedBytes = 32ULL << 20U;  // the same for their frames' bytes
};

// The figures of a spool, as the status views show them.
struct SpoolFigures {
  std::uint64_t spooled = 0;           // records synced into the spool since it opened
  std::uint64_t drained = 0;           // records removed as delivered since it opened
  std::uint64_t dropped = 0;           // records lost with an oldest segment the bound removed
  std::uint64_t bytes = 0;             // the segments' size on disk
  std::uint64_t held = 0;              // records waiting to be drained
  std::int64_t oldestSpooledAtMs = 0;  // of the oldest record waiting; 0 when none waits
};

// What the bound removed in one go: for the drop line.
struct SpoolDrop {
  std::uint64_t records = 0;
  std::string firstName;
  std::string reason;  // "spool full", or why a write failed
};

class OutputSpool {
 public:
  // Opens the spool in `directory` (made with bits 0700 when missing): reads every segment,
  // cuts a torn tail left by a crash and skips what the last drainer had removed. `onDrop` is
  // called (on the writer's thread, outside the lock) when the bound removes records.
  using DropReport = std::function<void(const SpoolDrop&)>;
  static Result<std::unique_ptr<OutputSpool>> open(std::filesystem::path directory,
                                                   SpoolLimits limits, DropReport onDrop = {});
  // Writes and syncs what was added, then stops the writer.
  ~OutputSpool();
  OutputSpool(const OutputSpool&) = delete;
  OutputSpool& operator=(const OutputSpool&) = delete;

  // Hands a record to the writer and returns; waits only while the writer's queue is full
  // (by records or by bytes).
  void add(SpoolRecord record);
  // Waits until everything added so far is synced (or could not be written).
  void flush();

  // Up to `maxRecords` of the oldest records not yet removed (within `maxBytes` of bodies, at
  // least one), all from the oldest segment. Reads the disk: for the drainer's thread, not an
  // I/O thread.
  std::vector<SpoolRecord> oldest(std::size_t maxRecords, std::size_t maxBytes);
  // The oldest `count` records were delivered: they go, and a segment drained whole is deleted.
  void remove(std::size_t count);
  // Removes every record (an administrator's clear); counted neither drained nor dropped.
  void clear();

  SpoolFigures figures() const;
  // Why the last write failed (a full disk, ...); empty after one that succeeded.
  std::string lastWriteError() const;

 private:
  struct Segment {
    std::uint64_t id = 0;
    std::uint64_t bytes = 0;
    std::uint64_t records = 0;  // whole, synced records in the file
    std::uint64_t removed = 0;  // of them, drained (only the oldest segment has any)
    std::int64_t firstSpooledAtMs = 0;
    std::string firstName;
  };

  OutputSpool(std::filesystem::path directory, SpoolLimits limits, DropReport onDrop);
  Status load();
  void writerLoop();
  // Appends and syncs the batch; on failure, nothing of it stays in the file.
  Status writeBatch(const std::deque<SpoolRecord>& batch, std::string& frames);
  Status openNewSegment();
  // The rest under mutex_:
  std::uint64_t bytesOnDisk() const;
  std::vector<SpoolDrop> enforceBound();
  void deleteOldestSegment();
  void saveCursor();
  Status loadCache();
  std::filesystem::path segmentPath(std::uint64_t id) const;

  const std::filesystem::path directory_;
  const SpoolLimits limits_;
  const DropReport onDrop_;

  // Held by whoever changes the files (the writer for a whole write, clear()), before mutex_.
  std::mutex filesMutex_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;      // the writer: records to write, or stopping
  std::condition_variable progress_;  // producers and flush(): room, or records written
  std::deque<SpoolRecord> queue_;
  std::uint64_t queuedBytes_ = 0;
  std::uint64_t added_ = 0;
  std::uint64_t written_ = 0;  // added records the writer is done with
  bool stopping_ = false;
  std::deque<Segment> segments_;  // oldest first; the last one is written to
  int appendFd_ = -1;             // the last segment's file, open for appending
  std::uint64_t nextId_ = 1;      // the writer's: ids only grow, across restarts too
  // Since the spool opened; what it holds is counted from `segments_` when asked.
  std::uint64_t spooled_ = 0;
  std::uint64_t drained_ = 0;
  std::uint64_t dropped_ = 0;
  // The oldest segment's records, read once for the drainer.
  std::uint64_t cachedSegment_ = 0;
  std::vector<SpoolRecord> cached_;
  std::uint64_t cachedBytes_ = 0;  // where the cached records end in their segment
  std::string lastWriteError_;
  std::string lastReadError_;  // the drainer's last failure to read, logged once
  std::thread writer_;
};

}  // namespace solbrane
