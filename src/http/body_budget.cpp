/*
 * Keeps one atomic count of the bytes lent out. A Share points to its budget until it is moved
 * from or given back; the pointer is cleared then, so the same bytes are not subtracted twice. The
 * budget must outlive its shares.
 */
#include "http/body_budget.h"

namespace solbrane {

BodyBudget::Share& BodyBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    giveBack();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.budget_ = nullptr;
  }
  return *this;
}

void BodyBudget::Share::giveBack() {
  if (budget_ != nullptr) budget_->used_.fetch_sub(bytes_, std::memory_order_relaxed);
  budget_ = nullptr;
}

bool BodyBudget::Share::growTo(uint64_t total) {
  if (total <= bytes_) return true;
  // The difference is added but the new total is judged: growing from 60 to 100 adds 40, while 100
  // is compared with the always-taken size.
  if (!budget_->add(total - bytes_, total)) return false;
  bytes_ = total;
  return true;
}

std::optional<BodyBudget::Share> BodyBudget::take(uint64_t bytes) {
  if (!add(bytes, bytes)) return std::nullopt;
  return Share(*this, bytes);
}

bool BodyBudget::add(uint64_t bytes, uint64_t total) {
  // Small bodies count but are never refused: a full budget must not stop the probes' results.
  if (total <= alwaysTaken_) {
    used_.fetch_add(bytes, std::memory_order_relaxed);
    return true;
  }
  uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads `used`, so the limit is tested again on the fresh count.
    if (used + bytes > capacity_) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace solbrane
