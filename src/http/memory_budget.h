// Memory the listener lends to connections, shared by all of them: request bodies take their
// share before they are read and give it back once their answer is made; headers that outgrow
// a connection's own read buffer take theirs while they arrive. Thread-safe; taking, growing
// and giving back are one atomic operation each and allocate nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace solbrane {

class MemoryBudget {
 public:
  // One holder's share; given back when destroyed.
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
    // Grows the share to `total` bytes, for a holder whose need was not known at first; false
    // (the share unchanged) when the budget refuses.
    bool growTo(uint64_t total);
    // Gives back what the share holds beyond `total` bytes.
    void shrinkTo(uint64_t total);

   private:
    friend class MemoryBudget;
    Share(MemoryBudget& budget, uint64_t bytes) : budget_(&budget), bytes_(bytes) {}
    void giveBack();
    MemoryBudget* budget_;
    uint64_t bytes_;
  };

  // `capacity` bytes in all; a share of at most `alwaysTaken` bytes is never refused.
  MemoryBudget(uint64_t capacity, uint64_t alwaysTaken)
      : capacity_(capacity), alwaysTaken_(alwaysTaken) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A share of `bytes`; nothing when a share above the always-taken size would pass the
  // capacity.
  std::optional<Share> take(uint64_t bytes);
  uint64_t inUse() const { return used_.load(std::memory_order_relaxed); }

 private:
  // Adds `bytes` for a share that then holds `total`.
  bool add(uint64_t bytes, uint64_t total);

  const uint64_t capacity_;
  const uint64_t alwaysTaken_;
  std::atomic<uint64_t> used_{0};
};

}  // namespace solbrane
