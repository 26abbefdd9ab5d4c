#include "store/group_writer.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "core/text.h"
#include "core/thread_name.h"
#include "logging/logger.h"
#include "status/counters.h"
#include "status/loss_lines.h"

namespace solbrane {
namespace {

// A key as a loss line names it: a key too large to store is cut to this many bytes.
constexpr size_t kShownKeyBytes = 256;

std::string shownKey(std::string_view key) {
  if (key.size() <= kShownKeyBytes) return std::string(key);
  size_t cut = kShownKeyBytes;
  // Whole characters only: back off the continuation bytes of a UTF-8 sequence.
  constexpr unsigned char kContinuationMask = 0xC0;
  constexpr unsigned char kContinuation = 0x80;
  while (cut > 0 && (static_cast<unsigned char>(key[cut]) & kContinuationMask) == kContinuation) {
    --cut;
  }
  return fmt::format("{}... ({} bytes)", key.substr(0, cut), key.size());
}

// Why a put failed alone, with the sizes when its key was too large.
std::string refusal(std::string_view key, const Error& error) {
  if (key.size() > kMaxKeySize) {
    return fmt::format("{} ({} bytes, at most {})", error.text, key.size(), kMaxKeySize);
  }
  return error.text;
}

}  // namespace

GroupCommitWriter::GroupCommitWriter(StoreRegistry& dbs, std::string dbname, std::string label,
                                     Limits limits, StoreCounters& counters, LossLines& losses)
    : dbs_(dbs),
      dbname_(std::move(dbname)),
      label_(std::move(label)),
      limits_(limits),
      counters_(counters),
      losses_(losses),
      admitted_(limits.maxQueuedPuts),
      thread_([this] {
        nameThisThread("store writer");
        loop();
      }) {}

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
      // Such as memory running out: what the batch held is lost all the same.
      lose(batch.empty() ? std::string_view() : batch.front().key, e.what(), count);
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
  std::vector<bool> written(batch.size(), false);  // false: refused, or its bucket missing
  Result<std::shared_ptr<Store>> store = dbs_.getDB(dbname_);
  Status committed;
  if (!store.ok()) {
    committed = store.error();
    // Logged when the store stops opening (or fails otherwise); the loss lines count the rest.
    if (openFailure_ != committed.error().text) {
      logger().error("{} error: {}", label_, committed.error().text);
      openFailure_ = committed.error().text;
    }
  } else {
    openFailure_.clear();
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
        if (!knownExists) continue;
        // A refused put (empty or oversized key) fails alone; the others still commit.
        outcomes[i] = tx.putInExistingBucket(path, put.key, put.value);
        written[i] = outcomes[i].ok();
      }
      return success();
    });
  }
  if (!committed.ok()) {
    // The whole batch is lost: one report for all of it.
    lose(batch.front().key, committed.error().text, batch.size());
  } else {
    uint64_t stored = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (written[i]) {
        ++stored;
      } else if (!outcomes[i].ok()) {
        lose(batch[i].key, refusal(batch[i].key, outcomes[i].error()), 1);
      } else {
        lose(batch[i].key, fmt::format("bucket {} not found", quoteText(batch[i].bucket)), 1);
      }
    }
    count(counters_.committed, stored);
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    if (!batch[i].done) continue;
    batch[i].done(committed.ok() ? outcomes[i] : committed);
  }
}

void GroupCommitWriter::lose(std::string_view key, std::string_view reason, uint64_t puts) {
  count(counters_.failed, puts);
  counters_.lastError.set(reason, std::chrono::system_clock::now());
  losses_.lost({.subject = label_, .name = shownKey(key), .reason = reason, .count = puts});
}

}  // namespace solbrane
