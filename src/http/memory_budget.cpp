/*
 * Keeps one atomic count of lent bytes that shares raise and lower. Both take and growTo go
 * through add, which decides on refusal; giveBack and shrinkTo subtract directly. Relaxed order
 * suffices, as the counter publishes no other data.
 */
#include "http/memory_budget.h"

namespace solbrane {

MemoryBudget::Share& MemoryBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    giveBack();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    // A null budget marks a share as moved from, so its destructor subtracts nothing.
    other.budget_ = nullptr;
  }
  return *this;
}

void MemoryBudget::Share::giveBack() {
  if (budget_ != nullptr) budget_->used_.fetch_sub(bytes_, std::memory_order_relaxed);
  budget_ = nullptr;
}

// Growing needs a share that has not been moved from, since budget_ is dereferenced.
bool MemoryBudget::Share::growTo(uint64_t total) {
  if (total <= bytes_) return true;
  if (!budget_->add(total - bytes_, total)) return false;
  bytes_ = total;
  return true;
}

void MemoryBudget::Share::shrinkTo(uint64_t total) {
  if (total >= bytes_) return;
  budget_->used_.fetch_sub(bytes_ - total, std::memory_order_relaxed);
  bytes_ = total;
}

std::optional<MemoryBudget::Share> MemoryBudget::take(uint64_t bytes) {
  if (!add(bytes, bytes)) return std::nullopt;
  return Share(*this, bytes);
}

bool MemoryBudget::add(uint64_t bytes, uint64_t total) {
  // Small shares count but are never refused: a full budget must not stop the probes' results.
  if (total <= alwaysTaken_) {
    used_.fetch_add(bytes, std::memory_order_relaxed);
    return true;
  }
  // A failed exchange reloads `used`, so the capacity is checked again against the current count.
  uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used + bytes > capacity_) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

}  // namespace solbrane
