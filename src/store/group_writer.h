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

class LossLines;
struct StoreCounters;

class GroupCommitWriter {
 public:
  // Called once the put is committed (success) or refused; runs on the writer's thread and
  // must be short.
  using Done = std::function<void(const Status&)>;

  // A queued put is lost if the process dies before its commit, and stays uncommitted for about
  // two commits at most (the batch being written, then its own). Producers wait while the queue
  // is full: the bounds cap memory and, through the size of each commit, that window.
  struct Limits {
    size_t maxQueuedPuts = 8192;
    size_t maxQueuedBytes = size_t{64} << 20;
    size_t maxBatchPuts = 8192;  // puts per transaction: the write lock stays short
    // After a commit the writer waits this long for more puts before the next transaction, and
    // puts meanwhile do not wake it unless they find the queue full: fewer, larger transactions,
    // each page written once for many puts. A put becomes visible that much later at most.
    std::chrono::microseconds gather{0};
    // When set, the queue also holds no more puts than the last commit's rate would write in
    // this time (kMinAdmitted at least), so that one commit of a full queue takes about this
    // long whatever the disk and the load: the bound grows while commits are quicker and
    // shrinks when they slow down.
    std::chrono::microseconds commitBudget{0};
  };
  // The least count of puts admitted into the queue under a commit budget.
  static constexpr size_t kMinAdmitted = 64;

  // Writes into store `dbname`, reached through `dbs` afresh for every transaction.
  //
  // Every put counts once in `counters`: committed, or failed. A put fails with its batch (the
  // store could not be opened, the transaction or its commit failed), or alone (its key refused,
  // empty or too large; its bucket missing). Each failure is also reported to `losses` under
  // subject `label`, with the first put's key and the count lost together; a store that could
  // not be opened is in addition logged at error level as "<label> error: <reason>", once until
  // it opens again or fails with another reason.
  GroupCommitWriter(StoreRegistry& dbs, std::string dbname, std::string label, Limits limits,
                    StoreCounters& counters, LossLines& losses);
  // Commits what is queued, then stops.
  ~GroupCommitWriter();
  GroupCommitWriter(const GroupCommitWriter&) = delete;
  GroupCommitWriter& operator=(const GroupCommitWriter&) = delete;

  // Queues bucket/key = value. A missing bucket writes nothing and is reported to `done` as
  // success, like updateKey (yet counted as failed). Blocks only while the queue is full, until the
  // writer takes the queue into its next transaction.
  void put(std::string bucket, std::string key, std::string value, Done done = {});

  // Whether a put of a small value would find room now without waiting. A hint for callers
  // that must not wait (another producer may take the room first).
  bool hasRoom();

  // Puts queued and not yet committed or refused, the batch being written included.
  size_t queueDepth();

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
  // With mutex_ held, after a commit of `count` puts that took `took`.
  void adjustAdmitted(size_t count, std::chrono::steady_clock::duration took);
  void commit(std::deque<Put>& batch);
  // Counts `puts` puts as failed and reports them, `key` the first of them.
  void lose(std::string_view key, std::string_view reason, uint64_t puts);

  StoreRegistry& dbs_;
  const std::string dbname_;
  const std::string label_;
  const Limits limits_;
  StoreCounters& counters_;
  LossLines& losses_;

  std::mutex mutex_;
  std::condition_variable wake_;      // the writer: work arrived or stopping
  std::condition_variable progress_;  // producers: room freed or a batch finished
  std::deque<Put> queue_;             // guarded by mutex_
  size_t queuedBytes_ = 0;            // guarded by mutex_
  uint64_t enqueued_ = 0;             // guarded by mutex_: puts ever queued
  uint64_t finished_ = 0;             // guarded by mutex_: puts ever committed or refused
  size_t waiting_ = 0;                // guarded by mutex_: producers waiting for room
  size_t admitted_;                   // guarded by mutex_: the queue's count bound now
  bool gathering_ = false;            // guarded by mutex_: wakes up by itself
  bool stopping_ = false;             // guarded by mutex_
  std::string openFailure_;           // the writer's thread only: the open error last logged
  std::thread thread_;
};

}  // namespace solbrane
