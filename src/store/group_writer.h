// Group commit: puts queued from many threads are written together in one read-write
// transaction, so the cost of a durable commit is shared by every put it carries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/result.h"
#include "store/registry.h"

namespace solbrane {

class GroupCommitWriter {
 public:
  // Called once the put is committed (success) or refused; runs on the writer's thread and
  // must be short.
  using Done = std::function<void(const Status&)>;

  // A queued put is lost if the process dies before its commit. Producers wait while the queue
  // is full, so the two bounds cap memory and how long a put stays uncommitted: about the time
  // the writer takes to commit a full queue, twice over (the batch being written, then this one).
  struct Limits {
    size_t maxQueuedPuts = 8192;
    size_t maxQueuedBytes = size_t{64} << 20;
    size_t maxBatchPuts = 8192;  // puts per transaction: the write lock stays short
    // After a commit the writer waits this long for more puts before the next transaction, and
    // puts meanwhile do not wake it unless they find the queue full: fewer, larger transactions,
    // each page written once for many puts. A put becomes visible that much later at most.
    std::chrono::microseconds gather{0};
  };

  // Writes into store `dbname`, reached through `dbs` afresh for every transaction. A batch that
  // fails as a whole (store not open, commit failed) is logged once at error level as
  // "<label> error: <reason>".
  GroupCommitWriter(StoreRegistry& dbs, std::string dbname, std::string label);
  GroupCommitWriter(StoreRegistry& dbs, std::string dbname, std::string label, Limits limits);
  // Commits what is queued, then stops.
  ~GroupCommitWriter();
  GroupCommitWriter(const GroupCommitWriter&) = delete;
  GroupCommitWriter& operator=(const GroupCommitWriter&) = delete;

  // Queues bucket/key = value. A missing bucket writes nothing and is reported as success, like
  // updateKey. Blocks only while the queue is full, until the writer takes the queue into its
  // next transaction.
  void put(std::string bucket, std::string key, std::string value, Done done = {});

  // Waits until every put queued before the call has been committed or refused.
  void flush();

 private:
  struct Put {
    std::string bucket;
    std::string key;
    std::string value;
    Done done;
  };

  void loop();
  void commit(std::deque<Put>& batch);

  StoreRegistry& dbs_;
  const std::string dbname_;
  const std::string label_;
  const Limits limits_;

  std::mutex mutex_;
  std::condition_variable wake_;      // the writer: work arrived or stopping
  std::condition_variable progress_;  // producers: room freed or a batch finished
  std::deque<Put> queue_;             // guarded by mutex_
  size_t queuedBytes_ = 0;            // guarded by mutex_
  uint64_t enqueued_ = 0;             // guarded by mutex_: puts ever queued
  uint64_t finished_ = 0;             // guarded by mutex_: puts ever committed or refused
  size_t waiting_ = 0;                // guarded by mutex_: producers waiting for room
  bool gathering_ = false;            // guarded by mutex_: wakes up by itself
  bool stopping_ = false;             // guarded by mutex_
  std::thread thread_;
};

}  // namespace solbrane
