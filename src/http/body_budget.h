// The memory the listener lends to request bodies, shared by every connection: a body takes
// its share before it is read and gives it back once its answer is made. Thread-safe; taking
// and giving back are one atomic operation each and allocate nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace solbrane {

class BodyBudget {
 public:
  // A body's share; given back when destroyed.
  class Share {
   public:
    Share(Share&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
      other.budget_ = nullptr;
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    Share& operator=(Share&& other) noexcept;
    ~Share() { giveBack(); }

    uint64_t bytes() const { return bytes_; }
    // Grows the share to `total` bytes, for a body whose size was not declared; false (the share
    // unchanged) when the budget refuses.
    bool growTo(uint64_t total);

   private:
    friend class BodyBudget;
    Share(BodyBudget& budget, uint64_t bytes) : budget_(&budget), bytes_(bytes) {}
    void giveBack();
    BodyBudget* budget_;
    uint64_t bytes_;
  };

  // `capacity` bytes in all; a body of at most `alwaysTaken` bytes is never refused.
  BodyBudget(uint64_t capacity, uint64_t alwaysTaken)
      : capacity_(capacity), alwaysTaken_(alwaysTaken) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // A share of `bytes`; nothing when a body above the always-taken size would pass the capacity.
  std::optional<Share> take(uint64_t bytes);
  uint64_t inUse() const { return used_.load(std::memory_order_relaxed); }

 private:
  // Adds `bytes` for a body that then holds `total`.
  bool add(uint64_t bytes, uint64_t total);

  const uint64_t capacity_;
  const uint64_t alwaysTaken_;
  std::atomic<uint64_t> used_{0};
};

}  // namespace solbrane
