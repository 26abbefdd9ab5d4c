// The store under the relay's load: posted results written from many threads, the expiry
// sweep over a full data bucket, and the whole-bucket read behind the data listing. Every
// benchmark works on its own fresh store under the temporary folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/charset_text.h"
#include "status/counters.h"
#include "status/loss_lines.h"
#include "store/group_writer.h"
#include "store/key_ops.h"
#include "store/layout.h"
#include "store/queries.h"
#include "store/registry.h"
#include "store/result_writes.h"
#include "store/ttl_sweep.h"

namespace solbrane {
namespace {

constexpr int kWriterThreads = 8;
constexpr size_t kDistinctNames = 10'000;
constexpr size_t kValueSize = 1024;
constexpr int64_t kHourMs = 3'600'000;

// A fresh folder under the temporary folder, removed with the store files in it.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = std::filesystem::temp_directory_path() / "solbrane-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A store `solbrane` with its data bucket, as start-up leaves it.
struct BenchStore {
  ScratchFolder folder;
  StoreRegistry registry{folder.path()};
  std::shared_ptr<Store> store;
  std::string failure;

  BenchStore() {
    if (folder.path().empty()) {
      failure = "cannot create a temporary folder";
      return;
    }
    if (Status created = createBucket(registry, kSolbraneStore, buckets::kData); !created.ok()) {
      failure = created.error().text;
      return;
    }
    store = registry.getDB(kSolbraneStore).value();
  }

  // Stores every name once, in one transaction: writers then replace results, as the relay
  // mostly does once its checks have all reported.
  void prefill(const std::vector<std::string>& names, const std::vector<std::string>& values) {
    const BucketPath data(buckets::kData);
    const Status filled = store->update([&](WriteTx& tx) -> Status {
      for (size_t i = 0; i < names.size(); ++i) {
        if (Status stored = tx.put(data, names[i], values[i]); !stored.ok()) return stored;
      }
      return success();
    });
    if (!filled.ok()) failure = filled.error().text;
  }
  bool ok() const { return failure.empty(); }
};

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A posted result as the relay stores it: the fields expiry reads, then check output padding
// the text to kValueSize bytes.
std::string resultText(std::string_view name, int64_t timestampMs, std::string_view ttl) {
  std::string text =
      fmt::format(R"({{"name":"{}","last":"ok","timestampEpoch":{},"ttl":"{}","output":")", name,
                  timestampMs, ttl);
  constexpr size_t kClosing = 2;  // "}
  if (text.size() + kClosing < kValueSize) text.append(kValueSize - kClosing - text.size(), 'x');
  text += "\"}";
  return text;
}

// Two versions of each posted result, a minute apart. Writers alternate between them from one
// pass over the names to the next, so every put really changes the stored bytes: SQLite skips
// writing a value equal to the stored one, which would make repeated puts look free.
struct PostedResults {
  std::vector<std::string> names;
  std::array<std::vector<std::string>, 2> versions;

  // The put number `i` of a run: its name and value.
  std::string_view name(size_t i) const { return names[i % kDistinctNames]; }
  std::string_view value(size_t i) const {
    return versions[(i / kDistinctNames) % 2][i % kDistinctNames];
  }
};

// Built once so that the timed loops only store.
const PostedResults& postedResults() {
  static const PostedResults results = [] {
    PostedResults built;
    const int64_t now = nowMs();
    for (size_t i = 0; i < kDistinctNames; ++i) {
      built.names.push_back(fmt::format("host{:05}/check", i));
      built.versions[0].push_back(resultText(built.names.back(), now, "5"));
      built.versions[1].push_back(resultText(built.names.back(), now + 60'000, "5"));
    }
    return built;
  }();
  return results;
}

// Runs body(i) for every i in [0, count), thread t taking the i with i % threads == t.
template <typename Body>
void splitOverThreads(int threads, size_t count, const Body& body) {
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (size_t i = t; i < count; i += threads) body(i);
    });
  }
  for (auto& worker : workers) worker.join();
}

// After `totalPuts` puts, every name holds the value of its last put, or the prefilled one when
// the run never reached it.
void verifyStored(benchmark::State& state, Store& store, const PostedResults& results,
                  size_t totalPuts) {
  // Each name's puts then come from one thread, in order: its last put is the one that stays.
  static_assert(kDistinctNames % kWriterThreads == 0);
  const BucketPath data(buckets::kData);
  size_t wrong = 0;
  const Status read = store.view([&](ReadTx& tx) -> Status {
    for (size_t n = 0; n < kDistinctNames; ++n) {
      const std::string_view expected =
          totalPuts > n ? results.value(n + (totalPuts - 1 - n) / kDistinctNames * kDistinctNames)
                        : std::string_view(results.versions[1][n]);
      Result<std::optional<std::string>> stored = tx.get(data, results.names[n]);
      if (!stored.ok()) return stored.error();
      if (stored.value() != expected) ++wrong;
    }
    return success();
  });
  if (!read.ok()) {
    state.SkipWithError(read.error().text.c_str());
  } else if (wrong > 0) {
    state.SkipWithError("a stored result is not the last one put");
  }
}

// Stores every name once, so that the timed writers replace results as the relay mostly does;
// false (and the benchmark skipped) when the store could not be made.
bool prefilled(benchmark::State& state, BenchStore& bench, const PostedResults& results) {
  if (bench.ok()) bench.prefill(results.names, results.versions[1]);
  if (bench.ok()) return true;
  state.SkipWithError(bench.failure.c_str());
  return false;
}

// Results posted from kWriterThreads threads through the group-commit writer, timed until the
// last one is committed.
void BM_GroupCommitPuts(benchmark::State& state) {
  const auto puts = static_cast<size_t>(state.range(0));
  const PostedResults& results = postedResults();
  BenchStore bench;
  if (!prefilled(state, bench, results)) return;
  {
    StoreCounters counters;
    LossLines losses;
    GroupCommitWriter writer(bench.registry, std::string(kSolbraneStore), "updateDATAnTTLKVs",
                             GroupCommitWriter::Limits{}, counters, losses);
    size_t offset = 0;
    for (auto _ : state) {
      splitOverThreads(kWriterThreads, puts, [&](size_t i) {
        updateDATAnTTLKVs(writer, buckets::kData, results.name(offset + i),
                          std::string(results.value(offset + i)));
      });
      writer.flush();
      offset += puts;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * puts));
  verifyStored(state, *bench.store, results, state.iterations() * puts);
}

// The same load with one read-write transaction, so one durable commit, per result.
void BM_TransactionPerPut(benchmark::State& state) {
  const auto puts = static_cast<size_t>(state.range(0));
  const PostedResults& results = postedResults();
  BenchStore bench;
  if (!prefilled(state, bench, results)) return;
  const BucketPath data(buckets::kData);
  std::atomic<size_t> failures = 0;
  size_t offset = 0;
  for (auto _ : state) {
    splitOverThreads(kWriterThreads, puts, [&](size_t i) {
      const Status stored = bench.store->update([&](WriteTx& tx) {
        return tx.put(data, results.name(offset + i), results.value(offset + i));
      });
      if (!stored.ok()) ++failures;
    });
    offset += puts;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * puts));
  if (failures > 0) {
    state.SkipWithError("a put failed");
    return;
  }
  verifyStored(state, *bench.store, results, state.iterations() * puts);
}

// One sweep over kTotal stored results of which every tenth is expired. Only the sweep is
// timed; the expired results are stored again before each one. Argument 1: the relay's slices;
// 0: every deletion in one write transaction, as the sweep once did (the baseline).
void BM_SweepExpired(benchmark::State& state) {
  const bool sliced = state.range(0) != 0;
  constexpr auto kUnbounded = std::chrono::hours(1);
  const SweepSlicing slicing =
      sliced ? SweepSlicing{}
             : SweepSlicing{.budget = kUnbounded, .maxKeys = std::numeric_limits<size_t>::max()};
  constexpr size_t kTotal = 100'000;
  constexpr size_t kExpiredEvery = 10;
  BenchStore bench;
  if (!bench.ok()) {
    state.SkipWithError(bench.failure.c_str());
    return;
  }
  const BucketPath data(buckets::kData);
  const int64_t start = nowMs();
  // Fresh ones live a day; expired ones were posted two hours ago with ten minutes to live.
  const auto fill = [&](bool expiredOnly) {
    return bench.store->update([&](WriteTx& tx) -> Status {
      for (size_t i = 0; i < kTotal; ++i) {
        const bool expired = i % kExpiredEvery == 0;
        if (expiredOnly && !expired) continue;
        const std::string name = fmt::format("host{:06}/check", i);
        const std::string value =
            expired ? resultText(name, start - 2 * kHourMs, "5") : resultText(name, start, "720");
        if (Status stored = tx.put(data, name, value); !stored.ok()) return stored;
      }
      return success();
    });
  };
  if (Status filled = fill(false); !filled.ok()) {
    state.SkipWithError(filled.error().text.c_str());
    return;
  }

  double scanMs = 0;
  double writeLockMs = 0;
  double longestLockMs = 0;
  double longestWorkMs = 0;
  size_t slices = 0;
  size_t deleted = 0;
  bool refill = false;
  for (auto _ : state) {
    if (refill) {
      if (Status filled = fill(true); !filled.ok()) {
        state.SkipWithError(filled.error().text.c_str());
        break;
      }
    }
    refill = true;
    const auto begin = std::chrono::steady_clock::now();
    const Result<SweepReport> report = sweepBucket(
        bench.registry, buckets::kData, sweepNowMs(std::chrono::system_clock::now()), slicing);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
    state.SetIterationTime(elapsed.count());
    if (!report.ok()) {
      state.SkipWithError(report.error().text.c_str());
      break;
    }
    if (report.value().scanned != kTotal || report.value().deleted != kTotal / kExpiredEvery) {
      state.SkipWithError("the sweep did not delete exactly the expired results");
      break;
    }
    using Ms = std::chrono::duration<double, std::milli>;
    scanMs += Ms(report.value().scanTime).count();
    writeLockMs += Ms(report.value().writeLockHeld).count();
    longestLockMs = std::max(longestLockMs, Ms(report.value().longestWriteLock).count());
    longestWorkMs = std::max(longestWorkMs, Ms(report.value().longestSliceWork).count());
    slices += report.value().slices;
    deleted += report.value().deleted;
  }
  state.counters["scan_ms"] = benchmark::Counter(scanMs, benchmark::Counter::kAvgIterations);
  state.counters["write_lock_ms"] =
      benchmark::Counter(writeLockMs, benchmark::Counter::kAvgIterations);
  state.counters["longest_lock_ms"] = longestLockMs;  // over all iterations
  state.counters["longest_work_ms"] = longestWorkMs;  // the same, commit aside
  state.counters["slices"] =
      benchmark::Counter(static_cast<double>(slices), benchmark::Counter::kAvgIterations);
  state.counters["deleted"] =
      benchmark::Counter(static_cast<double>(deleted), benchmark::Counter::kAvgIterations);
}

// The whole data bucket read as one joined text, as the data listing does; with `answered`,
// also what the allV route does before writing its answer: the text's conversion to UTF-8 (a
// scan of the 10 MB for these ASCII results).
void readAllValues(benchmark::State& state, bool answered) {
  const PostedResults& results = postedResults();
  BenchStore bench;
  if (bench.ok()) bench.prefill(results.names, results.versions[0]);
  if (!bench.ok()) {
    state.SkipWithError(bench.failure.c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> joined = getAllValues(bench.registry, kSolbraneStore, buckets::kData);
    if (!joined.ok()) {
      state.SkipWithError(joined.error().text.c_str());
      break;
    }
    const std::string answer =
        answered ? utf8FromSniffedText(std::move(joined).value()) : std::move(joined).value();
    bytes += answer.size();
    benchmark::DoNotOptimize(answer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDistinctNames));
}

void BM_GetAllValues(benchmark::State& state) { readAllValues(state, false); }
void BM_GetAllValuesAnswered(benchmark::State& state) { readAllValues(state, true); }

BENCHMARK(BM_GroupCommitPuts)
    ->Arg(80'000)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// One durable commit per put is slow: fewer puts keep this one under about 20 seconds.
BENCHMARK(BM_TransactionPerPut)
    ->Arg(4'000)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SweepExpired)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetAllValues)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetAllValuesAnswered)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace solbrane
