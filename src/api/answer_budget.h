// The memory lent to answers built from whole buckets (allV, allK, allKV, allVPattern, all and
// the administrators' allKeys and allValues), shared by every request. Each of these answers is
// the size of its bucket, built in memory before it is sent: without a bound, a few dozen of
// them at once take the process's memory and its cores.
//
// A request takes its share (the bytes its bucket holds) before reading and gives it back once
// its answer is made. A share that does not fit waits, first come first served, for at most
// `maxWait`; a request that comes while `maxWaiting` others wait already, or that is still
// waiting after `maxWait`, is refused and answered 503. A share is granted whenever no other is
// held, so that a bucket larger than the whole budget is still read, alone; an empty share is
// always granted at once.
//
// Thread-safe. Waiting blocks the calling thread (a worker): `maxWaiting` bounds how many
// workers may wait at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

namespace solbrane {

class AnswerBudget {
 public:
  // A granted share, given back when its last copy goes (whoever holds it: the handler, or the
  // listener until the answer is written).
  using Share = std::shared_ptr<const void>;

  AnswerBudget(uint64_t capacity, size_t maxWaiting, std::chrono::milliseconds maxWait)
      : capacity_(capacity), maxWaiting_(maxWaiting), maxWait_(maxWait) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // A share of `bytes`, waiting for room as said above; null when refused. The budget must
  // outlive its shares.
  Share take(uint64_t bytes);

  uint64_t inUse();
  size_t waiting();

 private:
  Share grant(uint64_t bytes);  // requires mutex_
  void giveBack(uint64_t bytes);
  // Whether a share of `bytes` may be granted now. Requires mutex_.
  bool fits(uint64_t bytes) const;

  const uint64_t capacity_;
  const size_t maxWaiting_;
  const std::chrono::milliseconds maxWait_;

  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t used_ = 0;           // guarded by mutex_
  size_t holders_ = 0;          // guarded by mutex_: non-empty shares not given back
  std::deque<uint64_t> queue_;  // guarded by mutex_: tickets of the waiting requests, in order
  uint64_t nextTicket_ = 0;     // guarded by mutex_
};

// The relay's budget: 64 MiB of bucket bytes at once, 2 requests waiting at most 2 s each.
inline constexpr uint64_t kAnswerBudgetBytes = uint64_t{64} << 20;
inline constexpr size_t kAnswerMaxWaiting = 2;
inline constexpr std::chrono::milliseconds kAnswerMaxWait{2000};
// What a refused client is told to wait, in seconds, and told.
inline constexpr std::string_view kAnswerRetryAfterSeconds = "5";
inline constexpr std::string_view kAnswerBusyMessage =
    "Too many large answers in progress, try again in a few seconds";

}  // namespace solbrane
