// Error lines for data the relay lost (a result not stored, a file line not written), bounded per
// subject: the first loss is logged at once with its reason; losses within the second that
// follows are only counted, and then at most one line a second says how many went, naming the
// first of them and its reason. So a full disk costs the log a line a second, not one a result,
// and no loss goes unsaid.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace solbrane {

class LossLines {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(const std::string& line)>;

  // Lines go to the service log at error level.
  LossLines();
  // Lines go to `sink`.
  explicit LossLines(Sink sink);
  ~LossLines();
  LossLines(const LossLines&) = delete;
  LossLines& operator=(const LossLines&) = delete;

  struct Loss {
    std::string_view subject;  // what lost it: "updateDATAnTTLKVs", "result files - <file>"
    std::string_view name;     // the first thing lost: a result's name, a file's name
    std::string_view reason;
    std::uint64_t count = 1;  // things lost together, such as the lines of one failed write
  };

  // Notes a loss: logs it at once when its subject has been quiet for a second, else counts it.
  void lost(const Loss& loss, Clock::time_point now = Clock::now());

  // Logs the counts whose second has passed. Called by the ticker, and by tests with their time.
  void flushDue(Clock::time_point now = Clock::now());

  // Calls flushDue() once a second on a thread of its own until the object goes.
  void tickEverySecond();

 private:
  struct Pending {
    Clock::time_point lastLine{};
    std::uint64_t count = 0;  // lost since the last line, without a line
    std::string firstName;
    std::string firstReason;
  };
  void flushLocked(Clock::time_point now);  // requires mutex_

  const Sink sink_;
  std::mutex mutex_;
  std::map<std::string, Pending, std::less<>> subjects_;  // guarded by mutex_
  std::jthread ticker_;
};

}  // namespace solbrane
