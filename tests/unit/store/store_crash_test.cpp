// A writer killed with SIGKILL in the middle of its commits: the store must reopen, and every
// result the writer was told is committed must be there, whole.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../temp_dir.h"
#include "store/key_ops.h"
#include "store/layout.h"
#include "store/registry.h"

namespace solbrane {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The same rules as the writer's.
std::string keyOf(uint64_t n) { return fmt::format("k{:012}", n); }
std::string valueOf(uint64_t n) {
  return keyOf(n) + "=" + std::string(1000, static_cast<char>('a' + n % 26));
}

struct Writer {
  pid_t pid = -1;
  int out = -1;  // its standard output
};

Writer spawnWriter(const std::filesystem::path& folder, uint64_t first, size_t maxBatchPuts) {
  // Built before fork: the child only calls what is safe between fork and exec.
  const std::string folderArg = folder.string();
  const std::string firstArg = std::to_string(first);
  const std::string batchArg = std::to_string(maxBatchPuts);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    ::execl(CRASH_WRITER_PATH, CRASH_WRITER_PATH, folderArg.c_str(), firstArg.c_str(),
            batchArg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    return {};
  }
  return {pid, pipeFds[0]};
}

// Collects the keys the writer reports until `done()` holds; false when its output ends first.
template <typename Done>
bool readKeys(int fd, std::string& pending, std::vector<std::string>& keys, const Done& done) {
  char buffer[65536];
  while (!done()) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10) == 0) continue;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    pending.append(buffer, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      keys.push_back(pending.substr(start, end - start));
    }
    pending.erase(0, start);
  }
  return true;
}

struct Round {
  size_t maxBatchPuts;
  size_t killAfterKeys;
};

TEST(StoreCrash, KilledWriterLosesNoCommittedResult) {
  // Small batches mean many commits to land in; large ones mean long commits to cut.
  constexpr std::array<Round, 3> kRounds = {{{16, 2000}, {512, 4000}, {8192, 4000}}};
  constexpr uint64_t kRoundKeys = 1'000'000'000;  // round r writes keys from r × this on
  const TempDir root;
  // Every round's reported keys, checked again after each later crash.
  std::vector<std::vector<std::string>> reported;

  for (size_t r = 0; r < kRounds.size(); ++r) {
    SCOPED_TRACE(fmt::format("round {} (batches of up to {} puts)", r, kRounds[r].maxBatchPuts));
    const uint64_t first = r * kRoundKeys;
    const Writer writer = spawnWriter(root.path(), first, kRounds[r].maxBatchPuts);
    ASSERT_GT(writer.pid, 0);

    // Kill after about half a second or enough keys, but not before a first commit (bounded).
    std::vector<std::string> keys;
    std::string pending;
    const auto start = SteadyClock::now();
    const bool running = readKeys(writer.out, pending, keys, [&] {
      const auto elapsed = SteadyClock::now() - start;
      return keys.size() >= kRounds[r].killAfterKeys || (elapsed >= 500ms && !keys.empty()) ||
             elapsed >= 20s;
    });
    ::kill(writer.pid, SIGKILL);
    int status = 0;
    ::waitpid(writer.pid, &status, 0);
    // Keys reported before the kill are still in the pipe.
    (void)readKeys(writer.out, pending, keys, [] { return false; });
    ::close(writer.out);
    ASSERT_TRUE(running) << "the writer ended by itself";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    ASSERT_FALSE(keys.empty()) << "nothing committed before the kill";
    reported.push_back(std::move(keys));

    StoreRegistry dbs(root.path());
    Result<std::shared_ptr<Store>> store = dbs.getDB(kSolbraneStore);
    ASSERT_TRUE(store.ok()) << store.error().text;
    // Stored keys of each round, by number.
    std::map<uint64_t, std::vector<uint64_t>> stored;
    size_t wrongValues = 0;
    const Status read = store.value()->view([&](ReadTx& tx) {
      return tx.forEach(buckets::kData,
                        [&](std::string_view key, std::optional<std::string_view> value) {
                          const uint64_t n = std::stoull(std::string(key.substr(1)));
                          stored[n / kRoundKeys].push_back(n);
                          if (key != keyOf(n) || value != valueOf(n)) ++wrongValues;
                          return true;
                        });
    });
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_EQ(wrongValues, 0u);

    for (size_t done = 0; done <= r; ++done) {
      const std::vector<uint64_t>& numbers = stored[done];
      ASSERT_FALSE(numbers.empty()) << "round " << done;
      // Batches commit whole and in order: what survives is a run from the first key.
      EXPECT_EQ(numbers.front(), done * kRoundKeys) << "round " << done;
      EXPECT_EQ(numbers.back() - numbers.front() + 1, numbers.size()) << "round " << done;
      size_t missing = 0;
      for (const std::string& key : reported[done]) {
        const uint64_t n = std::stoull(key.substr(1));
        if (key != keyOf(n) || n < numbers.front() || n > numbers.back()) ++missing;
      }
      EXPECT_EQ(missing, 0u) << "round " << done << ": reported committed, then lost";
    }
  }

  // The recovered store still takes writes.
  StoreRegistry dbs(root.path());
  EXPECT_TRUE(updateKey(dbs, kSolbraneStore, buckets::kData, "after", "crash").ok());
  EXPECT_EQ(getThisKey(dbs, kSolbraneStore, buckets::kData, "after").valueOr(""), "crash");
}

}  // namespace
}  // namespace solbrane
