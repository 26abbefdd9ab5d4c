// What the delivery loop did for each output since the process started, and what it holds for
// each now, for operators.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace solbrane {

struct OutputTally {
  std::uint64_t delivered = 0;     // results the peer took (an accepted status)
  std::uint64_t failed = 0;        // results that got no answer, or an answer of another status
  std::uint64_t dropped = 0;       // results refused because the peer's bounds were reached
  std::uint64_t abandoned = 0;     // results still waiting when the relay stopped
  std::uint64_t requests = 0;      // requests sent; a batch is one
  std::uint64_t batches = 0;       // requests that carried more than one result
  std::uint64_t largestBatch = 0;  // results in the largest request
  // Gauges, as they stand now.
  std::uint64_t queued = 0;    // results waiting for a free slot of their peer
  std::uint64_t inFlight = 0;  // requests sent and not finished, waits for a retry included
};

// The tallies by output name; safe to update from any thread.
class OutputTallies {
 public:
  template <typename Update>
  void update(std::string_view output, Update&& change) {
    const std::lock_guard lock(mutex_);
    auto it = tallies_.find(output);
    if (it == tallies_.end()) it = tallies_.emplace(std::string(output), OutputTally{}).first;
    change(it->second);
  }

  // Once nothing is queued or running any more.
  void clearGauges() {
    const std::lock_guard lock(mutex_);
    for (auto& [name, tally] : tallies_) tally.queued = tally.inFlight = 0;
  }

  std::map<std::string, OutputTally, std::less<>> snapshot() const {
    const std::lock_guard lock(mutex_);
    return tallies_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, OutputTally, std::less<>> tallies_;
};

}  // namespace solbrane
