#include "store/result_writes.h"

#include <chrono>
#include <utility>

#include "logging/logger.h"
#include "store/layout.h"

namespace solbrane {
namespace {

// Results arrive in streams of new names: gathering a few milliseconds of them per transaction
// lets one page write serve many results, which keeps the writer off the request path's cores.
constexpr std::chrono::milliseconds kResultGather{5};
// A result is answered once queued, so the queue is what a crash can lose. The queue holds what
// the writer commits in 30 ms at its current rate, so that an answered result is committed
// within about 100 ms even at full load; the hard bounds keep memory small.
constexpr std::chrono::milliseconds kResultCommitBudget{30};
constexpr size_t kResultQueuePuts = 8192;
constexpr size_t kResultQueueBytes = size_t{8} << 20;

}  // namespace

GroupCommitWriter makeResultWriter(StoreRegistry& dbs, StoreCounters& counters, LossLines& losses) {
  return GroupCommitWriter(dbs, std::string(kSolbraneStore), "updateDATAnTTLKVs",
                           GroupCommitWriter::Limits{.maxQueuedPuts = kResultQueuePuts,
                                                     .maxQueuedBytes = kResultQueueBytes,
                                                     .gather = kResultGather,
                                                     .commitBudget = kResultCommitBudget},
                           counters, losses);
}

void updateDATAnTTLKVs(GroupCommitWriter& writer, std::string_view bucket, std::string_view title,
                       std::string byteValue) {
  logger().debug("updateDATAnTTLKVs key {}", title);
  writer.put(std::string(bucket), std::string(title), std::move(byteValue));
}

}  // namespace solbrane
