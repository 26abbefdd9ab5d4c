// Streams results with increasing keys into store `solbrane`, bucket `data`, through the
// group-commit writer and prints each key on standard output once its commit is reported. The
// store crash test kills it in the middle of its commits.
//
// Usage: store_crash_writer FOLDER FIRST MAX_BATCH_PUTS
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "status/counters.h"
#include "status/loss_lines.h"
#include "store/group_writer.h"
#include "store/key_ops.h"
#include "store/layout.h"
#include "store/registry.h"

namespace {

// Nobody should have to kill it: it ends by itself after this.
constexpr unsigned kLifetimeSeconds = 30;

// Keys and values as the crash test rebuilds them: the key's number padded so that byte order
// is number order, and a value of about 1 KB that names its key.
std::string keyOf(uint64_t n) { return fmt::format("k{:012}", n); }
std::string valueOf(uint64_t n) {
  return keyOf(n) + "=" + std::string(1000, static_cast<char>('a' + n % 26));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace solbrane;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FOLDER FIRST MAX_BATCH_PUTS\n", argv[0]);
    return 2;
  }
  ::alarm(kLifetimeSeconds);
  const uint64_t first = std::stoull(argv[2]);
  const GroupCommitWriter::Limits limits{.maxBatchPuts = std::stoul(argv[3])};

  StoreRegistry dbs(argv[1]);
  if (Status created = createBucket(dbs, kSolbraneStore, buckets::kData); !created.ok()) {
    std::fprintf(stderr, "create bucket: %s\n", created.error().text.c_str());
    return 1;
  }
  StoreCounters counters;
  LossLines losses;
  GroupCommitWriter writer(dbs, std::string(kSolbraneStore), "crash writer", limits, counters,
                           losses);
  for (uint64_t n = first;; ++n) {
    writer.put(std::string(buckets::kData), keyOf(n), valueOf(n),
               [line = keyOf(n) + "\n"](const Status& stored) {
                 if (!stored.ok()) {
                   std::fprintf(stderr, "not stored: %s", line.c_str());
                   ::_exit(1);
                 }
                 // One write per line: a pipe write this short is never split.
                 if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) ::_exit(1);
               });
  }
}
