#include "store/group_writer.h"

#include <algorithm>
#include <exception>

#include "logging/logger.h"

namespace solbrane {

GroupCommitWriter::GroupCommitWriter(StoreRegistry& dbs, std::string dbname, std::string label)
    : GroupCommitWriter(dbs, std::move(dbname), std::move(label), Limits{}) {}

GroupCommitWriter::GroupCommitWriter(StoreRegistry& dbs, std::string dbname, std::string label,
                                     Limits limits)
    : dbs_(dbs),
      dbname_(std::move(dbname)),
      label_(std::move(label)),
      limits_(limits),
      admitted_(limits.maxQueuedPuts),
      thread_([this] { loop(); }) {}

GroupCommitWriter::~GroupCommitWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void GroupCommitWriter::put(std::string bucket, std::string key, std::string value, Done done) {
  const size_t bytes = bucket.size() + key.size() + value.size();
  {
    std::unique_lock lock(mutex_);
    // One put larger than the limit still goes through once the queue is empty.
    const auto room = [&] {
      return queue_.empty() ||
             (queue_.size() < admitted_ && queuedBytes_ + bytes <= limits_.maxQueuedBytes);
    };
    if (!room()) {
      // A gathering writer would let this producer wait out its whole gathering time.
      ++waiting_;
      wake_.notify_one();
      progress_.wait(lock, room);
      --waiting_;
    }
    queue_.push_back({std::move(bucket), std::move(key), std::move(value), std::move(done)});
    queuedBytes_ += bytes;
    ++enqueued_;
    if (gathering_) return;
  }
  wake_.notify_one();
}

bool GroupCommitWriter::hasRoom() {
  const std::lock_guard lock(mutex_);
  return queue_.size() < admitted_ && queuedBytes_ < limits_.maxQueuedBytes;
}

size_t GroupCommitWriter::queueDepth() {
  const std::lock_guard lock(mutex_);
  return static_cast<size_t>(enqueued_ - finished_);
}

void GroupCommitWriter::flush() {
  std::unique_lock lock(mutex_);
  const uint64_t target = enqueued_;
  progress_.wait(lock, [&] { return finished_ >= target; });
}

void GroupCommitWriter::loop() {
  std::deque<Put> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left
    while (!queue_.empty() && batch.size() < limits_.maxBatchPuts) {
      Put& next = queue_.front();
      queuedBytes_ -= next.bucket.size() + next.key.size() + next.value.size();
      batch.push_back(std::move(next));
      queue_.pop_front();
    }
    lock.unlock();
    progress_.notify_all();  // room in the queue
    const size_t count = batch.size();
    const auto start = std::chrono::steady_clock::now();
    try {
      commit(batch);
    } catch (const std::exception& e) {
      logger().error("{} error: {}", label_, e.what());
    }
    const auto took = std::chrono::steady_clock::now() - start;
    batch.clear();
    lock.lock();
    finished_ += count;
    adjustAdmitted(count, took);
    progress_.notify_all();  // a batch finished; the bound may have grown
    if (limits_.gather.count() > 0 && !stopping_) {
      gathering_ = true;
      wake_.wait_for(lock, limits_.gather, [this] { return stopping_ || waiting_ > 0; });
      gathering_ = false;
    }
  }
}

void GroupCommitWriter::adjustAdmitted(size_t count, std::chrono::steady_clock::duration took) {
  if (limits_.commitBudget.count() <= 0) return;
  const auto tookUs =
      std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count(), 1);
  // A commit's fixed cost (the sync) is shared by more puts as the batch grows, so under load
  // the bound settles where a full queue takes the whole budget.
  const auto fit = static_cast<size_t>(static_cast<double>(count) *
                                       static_cast<double>(limits_.commitBudget.count()) /
                                       static_cast<double>(tookUs));
  admitted_ = std::clamp(fit, std::min(kMinAdmitted, limits_.maxQueuedPuts), limits_.maxQueuedPuts);
}

void GroupCommitWriter::commit(std::deque<Put>& batch) {
  std::vector<Status> outcomes(batch.size());
  Result<std::shared_ptr<Store>> store = dbs_.getDB(dbname_);
  Status committed;
  if (!store.ok()) {
    committed = store.error();
  } else {
    committed = store.value()->update([&](WriteTx& tx) -> Status {
      // Buckets are never removed inside a transaction: check each one once per batch.
      std::string knownBucket;
      bool knownExists = false;
      for (size_t i = 0; i < batch.size(); ++i) {
        const Put& put = batch[i];
        const BucketPath path(put.bucket);
        if (put.bucket != knownBucket || i == 0) {
          const Result<bool> exists = tx.bucketExists(path);
          if (!exists.ok()) return exists.error();
          knownBucket = put.bucket;
          knownExists = exists.value();
        }
        // A refused put (empty or oversized key) fails alone; the others still commit.
        outcomes[i] = knownExists ? tx.put(path, put.key, put.value) : success();
      }
      return success();
    });
  }
  // Nobody waits for these puts: a lost batch must at least leave a trace.
  if (!committed.ok()) logger().error("{} error: {}", label_, committed.error().text);
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!batch[i].done) continue;
    batch[i].done(committed.ok() ? outcomes[i] : committed);
  }
}

}  // namespace solbrane
