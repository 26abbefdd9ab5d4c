#include "api/answer_budget.h"

#include <algorithm>

namespace solbrane {

bool AnswerBudget::fits(uint64_t bytes) const {
  return holders_ == 0 || (used_ <= capacity_ && bytes <= capacity_ - used_);
}

AnswerBudget::Share AnswerBudget::grant(uint64_t bytes) {
  used_ += bytes;
  ++holders_;
  return Share(static_cast<const void*>(this), [this, bytes](const void*) { giveBack(bytes); });
}

AnswerBudget::Share AnswerBudget::take(uint64_t bytes) {
  // An empty share lends nothing and holds nothing up.
  if (bytes == 0) return Share(static_cast<const void*>(this), [](const void*) {});
  std::unique_lock lock(mutex_);
  // A request that finds nobody waiting before it and room left goes on at once.
  if (queue_.empty() && fits(bytes)) return grant(bytes);
  if (queue_.size() >= maxWaiting_) return nullptr;
  const uint64_t ticket = nextTicket_++;
  queue_.push_back(ticket);
  const bool granted =
      changed_.wait_for(lock, maxWait_, [&] { return queue_.front() == ticket && fits(bytes); });
  queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
  // The next in line may fit now, or may have become the first.
  changed_.notify_all();
  if (!granted) return nullptr;
  return grant(bytes);
}

void AnswerBudget::giveBack(uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
    --holders_;
  }
  changed_.notify_all();
}

uint64_t AnswerBudget::inUse() {
  std::lock_guard lock(mutex_);
  return used_;
}

size_t AnswerBudget::waiting() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace solbrane
