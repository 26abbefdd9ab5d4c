#include "outbound/delivery_engine.h"

#include <curl/curl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/thread_name.h"
#include "logging/logger.h"
#include "outbound/drop_reports.h"
#include "outbound/transfer.h"

namespace solbrane {
namespace {

using Clock = std::chrono::steady_clock;

// Easy handles kept for reuse between transfers; more are made when needed.
constexpr std::size_t kSpareHandles = 256;
// Idle connections kept open, all peers together.
constexpr long kIdleConnections = 100;
// The loop looks around at least this often even when nothing wakes it.
constexpr long kMaxPollMs = 1'000;

// Lines about drops are looked for at most this often; each is due a second after the last.
constexpr auto kDropLinesCheck = std::chrono::milliseconds(200);

constexpr BatchLimits kOneAtATime{.maxResults = 1};

// A queue this long is a backlog: once every queue is empty again, the memory it held is handed
// back to the system, which the allocator alone would keep for later.
constexpr std::size_t kBacklog = 1'000;

// The name a delivery's counters and drop lines go under.
std::string_view tallyName(const Delivery& delivery) {
  return delivery.output.empty() ? std::string_view(delivery.connector)
                                 : std::string_view(delivery.output);
}

bool accepted(const OutboundOutcome& outcome, std::span<const long> statuses) {
  if (!outcome.ok()) return false;
  return statuses.empty() ||
         std::find(statuses.begin(), statuses.end(), outcome.value().status) != statuses.end();
}

}  // namespace

namespace {

void appendLowerAscii(std::string& out, std::string_view text) {
  for (const char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// peerOf() into `out`, which keeps its capacity from one delivery to the next.
void writePeerOf(std::string_view url, std::string& out) {
  out.clear();
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) {
    appendLowerAscii(out, url.substr(0, 200));
    return;
  }
  const std::size_t hostStart = schemeEnd + 3;
  std::size_t hostEnd = url.find_first_of("/?#", hostStart);
  if (hostEnd == std::string_view::npos) hostEnd = url.size();
  std::string_view authority = url.substr(hostStart, hostEnd - hostStart);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);  // credentials never reach a log line
  }
  appendLowerAscii(out, url.substr(0, hostStart));
  appendLowerAscii(out, authority);
}

// Peers are looked up by a name held in a reused buffer, without a string made for each.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

}  // namespace

std::string peerOf(std::string_view url) {
  std::string peer;
  writePeerOf(url, peer);
  return peer;
}

class DeliveryEngine::Loop {
 public:
  Loop(DeliveryLimits limits, ClientSource clientFor)
      : limits_(limits), clientFor_(std::move(clientFor)), multi_(curl_multi_init()) {
    (void)clientFor_();  // the library's global set-up happens before the thread starts
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kIdleConnections);
    thread_ = std::thread([this] {
      nameThisThread("delivery loop");
      run();
    });
  }

  ~Loop() {
    stopLoop();
    abandonAll(Completions::kCall);
    for (CURL* easy : spareHandles_) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi_);
  }

  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  bool deliver(Delivery delivery) {
    thread_local std::string peerName;
    writePeerOf(delivery.request.url, peerName);
    std::string dropLine;
    {
      std::unique_lock lock(mutex_);
      if (closing_) {
        lock.unlock();
        tallies_.update(tallyName(delivery), [](OutputTally& t) { ++t.abandoned; });
        return false;
      }
      auto found = peers_.find(std::string_view(peerName));
      if (found == peers_.end()) found = peers_.emplace(peerName, Peer{}).first;
      Peer& peer = found->second;
      if (peer.inFlight < limits_.inFlightPerPeer && peer.queue.empty() &&
          !gathers(peer, delivery)) {
        ++peer.inFlight;
        pushReady(lock, Job{std::move(delivery), &peer});
        return true;
      }
      const std::size_t bytes = deliveryBytes(delivery);
      if (peer.queue.size() < limits_.queuedPerPeer &&
          peer.queuedBytes + bytes <= limits_.queuedBytesPerPeer) {
        peer.queuedBytes += bytes;
        // Counted under the engine's lock, as its taking off the queue is: never below zero.
        tallies_.update(tallyName(delivery), [](OutputTally& t) { ++t.queued; });
        peer.queue.push_back(std::move(delivery));
        queued_.fetch_add(1, std::memory_order_relaxed);
        if (peer.queue.size() >= kBacklog) backlog_.store(true, std::memory_order_relaxed);
        // The loop learns of a new window, or of a full batch that need not wait for its end.
        bool wake = false;
        if (!peer.gatherDue.has_value()) {
          peer.gatherDue = Clock::now() + limits_.batch.gatherWindow;
          wake = true;
        } else if (batchFull(peer) && *peer.gatherDue > Clock::time_point::min()) {
          peer.gatherDue = Clock::time_point::min();
          wake = true;
        }
        lock.unlock();
        if (wake) curl_multi_wakeup(multi_);
        return true;
      }
      dropLine = dropReports_.note({.output = tallyName(delivery),
                                    .connector = delivery.connector,
                                    .resultName = delivery.resultName,
                                    .peer = peerName,
                                    .waiting = peer.queue.size()},
                                   Clock::now());
    }
    dropped_.fetch_add(1, std::memory_order_relaxed);
    tallies_.update(tallyName(delivery), [](OutputTally& t) { ++t.dropped; });
    if (!dropLine.empty()) logger().error("{}", dropLine);
    return false;
  }

  OutboundOutcome call(OutboundRequest request, std::shared_ptr<OutboundClient> client) {
    if (std::this_thread::get_id() == thread_.get_id()) {
      return Error{fmt::format("{} {}: a blocking call from a delivery's completion",
                               request.method, request.url)};
    }
    // Shared, so that the promise outlives the loop's last touch of it even when this caller
    // has already returned.
    auto outcome = std::make_shared<std::promise<OutboundOutcome>>();
    std::future<OutboundOutcome> ready = outcome->get_future();
    Delivery delivery{.connector = {},
                      .resultName = {},
                      .request = std::move(request),
                      .done = [outcome](const OutboundOutcome& o) { outcome->set_value(o); },
                      .client = std::move(client)};
    {
      std::unique_lock lock(mutex_);
      if (stopping_) return Error{"the delivery loop has stopped"};
      pushReady(lock, Job{std::move(delivery), nullptr});
    }
    return ready.get();
  }

  DeliveryStats stats() const {
    return {answered_.load(), failed_.load(), dropped_.load(), inFlight_.load(), queued_.load()};
  }

  std::map<std::string, OutputTally, std::less<>> outputTallies() const {
    return tallies_.snapshot();
  }

  void stop(std::chrono::milliseconds grace) {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      closing_ = true;
    }
    const auto deadline = Clock::now() + grace;
    while (inFlight_.load() + queued_.load() > 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stopLoop();
    abandonAll(Completions::kSkip);
  }

 private:
  struct Peer;
  struct Job {
    Delivery delivery;
    Peer* peer;  // null for blocking calls, which are outside the bounds
    std::size_t results = 1;
  };
  struct Peer {
    std::size_t inFlight = 0;
    std::deque<Delivery> queue;
    std::size_t queuedBytes = 0;
    // Whether its last finished transfer got an answer. A peer that gives none (down, or hung
    // until the time-out) gets its waiting deliveries one at a time: a batch would only fail
    // whole, and turn the queue into a burst of failure lines.
    bool answering = true;
    // Set while its queue is not empty: when what waits may leave on a free slot (the end of
    // the first one's gathering window; the distant past once a batch is full).
    std::optional<Clock::time_point> gatherDue;
    Clock::time_point queueLeft{};  // when deliveries last left its queue
  };
  // A transfer under way and what its end must account for.
  struct Running {
    std::unique_ptr<Transfer> transfer;
    Peer* peer;
    std::size_t results;
    std::string tally;  // empty for blocking calls
    std::span<const long> acceptedStatuses;
  };
  // A transfer that failed before libcurl took it on, waiting to be finished by finishUnstarted().
  struct Unstarted {
    Transfer* transfer;
    Error error;
  };
  struct Retry {
    Clock::time_point due;
    Transfer* transfer;
    bool operator>(const Retry& other) const { return due > other.due; }
  };
  // Whether deliveries left at the end get their completions: the engine's owner may wait on
  // them; at the process's stop they would only fill the log with a failure line each.
  enum class Completions : std::uint8_t { kCall, kSkip };

  static std::size_t deliveryBytes(const Delivery& delivery) {
    return delivery.request.body.size() + delivery.request.url.size();
  }

  // Whether a delivery waits for others to join it: only in a stream, when requests of its
  // peer are under way. One for a peer that keeps up, one that never shares, or one for a peer
  // that gives no answer leaves at once, as it would without gathering.
  // A stream goes on while queued deliveries left within the last window, so that the first
  // few after each window do not go alone.
  bool gathers(const Peer& peer, const Delivery& delivery) const {
    if (!peer.answering || delivery.join == BatchJoin::kAlone ||
        limits_.batch.gatherWindow.count() <= 0) {
      return false;
    }
    return peer.inFlight >= limits_.batch.gatherFrom ||
           Clock::now() - peer.queueLeft < limits_.batch.gatherWindow;
  }

  // Called with the lock held.
  bool batchFull(const Peer& peer) const {
    return peer.queue.size() >= limits_.batch.maxResults ||
           peer.queuedBytes >= limits_.batch.maxBodyBytes;
  }

  // Called with the lock held: whether the peer's queue may use a slot that is free now.
  static bool mayLeave(const Peer& peer, Clock::time_point now) {
    return !peer.answering || !peer.gatherDue.has_value() || *peer.gatherDue <= now;
  }

  // Called with the lock held, for a free slot of a peer with a queue: the next request's
  // deliveries, taken off the queue and its counts.
  std::vector<Delivery> takeNext(Peer& peer) {
    std::vector<Delivery> next =
        takeBatch(peer.queue, peer.answering ? limits_.batch : kOneAtATime);
    for (const Delivery& delivery : next) peer.queuedBytes -= deliveryBytes(delivery);
    untallyQueued(next);
    queued_.fetch_sub(next.size(), std::memory_order_relaxed);
    if (peer.queue.empty()) peer.gatherDue.reset();
    peer.queueLeft = Clock::now();
    return next;
  }

  TransferLimits transferLimits() const { return {.maxAnswerBytes = limits_.maxAnswerBytes}; }

  // Wakes the loop only when it has nothing pending yet: one wake-up serves a whole batch.
  void pushReady(std::unique_lock<std::mutex>& lock, Job job) {
    const bool wake = ready_.empty();
    ready_.push_back(std::move(job));
    inFlight_.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    if (wake) curl_multi_wakeup(multi_);
  }

  void stopLoop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      closing_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
  }

  void run() {
    for (;;) {
      try {
        // The two lists trade places, so that neither is allocated again for each batch; what a
        // failed batch left is dropped first, as it was when the list was a local.
        starting_.clear();
        {
          std::lock_guard lock(mutex_);
          if (stopping_) return;
          starting_.swap(ready_);
          takeGathered();
        }
        // Bodies are joined outside the lock, which the threads handing in deliveries wait on.
        for (Gathered& batch : gathered_) {
          const std::size_t results = batch.members.size();
          starting_.push_back(Job{mergeDeliveries(std::move(batch.members)), batch.peer, results});
        }
        gathered_.clear();
        for (Job& job : starting_) start(std::move(job));
        startDueRetries();
        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
          if (message->msg == CURLMSG_DONE) completed(message->easy_handle, message->data.result);
        }
        finishUnstarted();
        logDueDropLines();
        releaseBacklogMemory();
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(pollTimeoutMs()), nullptr);
      } catch (const std::exception& e) {
        logger().error("outbound - delivery loop: {}", e.what());
      } catch (...) {
        logger().error("outbound - delivery loop: unknown failure");
      }
    }
  }

  // Drops counted without a line get theirs once their second has passed, even when no further
  // drop comes to report them.
  void logDueDropLines() {
    const auto now = Clock::now();
    if (now - lastDropCheck_ < kDropLinesCheck) return;
    lastDropCheck_ = now;
    std::vector<std::string> lines;
    {
      std::lock_guard lock(mutex_);
      lines = dropReports_.due(now);
    }
    for (const std::string& line : lines) logger().error("{}", line);
  }

  void releaseBacklogMemory() {
    if (!backlog_.load(std::memory_order_relaxed) || queued_.load() != 0) return;
    backlog_.store(false, std::memory_order_relaxed);
#ifdef __GLIBC__
    malloc_trim(0);
#endif
  }

  // Called with the lock held, in the same hold that takes the ready jobs: takes off the queue
  // of each peer whose gathering window has ended what its free slots can carry, and notes when
  // the next window ends.
  void takeGathered() {
    const auto now = Clock::now();
    nextGatherDue_.reset();
    for (auto& [name, peer] : peers_) {
      if (!peer.gatherDue.has_value()) continue;
      if (!mayLeave(peer, now)) {
        nextGatherDue_ = std::min(nextGatherDue_.value_or(*peer.gatherDue), *peer.gatherDue);
        continue;
      }
      while (!peer.queue.empty() && peer.inFlight < limits_.inFlightPerPeer) {
        ++peer.inFlight;
        inFlight_.fetch_add(1, std::memory_order_relaxed);
        gathered_.push_back(Gathered{takeNext(peer), &peer});
      }
    }
  }

  long pollTimeoutMs() const {
    long timeout = -1;
    curl_multi_timeout(multi_, &timeout);
    if (timeout < 0 || timeout > kMaxPollMs) timeout = kMaxPollMs;
    if (nextGatherDue_.has_value()) {
      const auto untilDue =
          std::chrono::ceil<std::chrono::milliseconds>(*nextGatherDue_ - Clock::now());
      timeout = std::clamp<long>(static_cast<long>(untilDue.count()), 0, timeout);
    }
    if (!retries_.empty()) {
      const auto untilRetry =
          std::chrono::ceil<std::chrono::milliseconds>(retries_.top().due - Clock::now());
      timeout = std::clamp<long>(static_cast<long>(untilRetry.count()), 0, timeout);
    }
    return timeout;
  }

  CURL* takeHandle() {
    if (spareHandles_.empty()) return newTransferHandle();
    CURL* easy = spareHandles_.back();
    spareHandles_.pop_back();
    return easy;
  }

  void putHandleBack(CURL* easy) {
    if (easy == nullptr) return;
    if (spareHandles_.size() < kSpareHandles) {
      spareHandles_.push_back(easy);
    } else {
      curl_easy_cleanup(easy);
    }
  }

  void start(Job job) {
    Delivery& delivery = job.delivery;
    std::string tally = job.peer == nullptr ? std::string() : std::string(tallyName(delivery));
    if (!tally.empty()) {
      tallies_.update(tally, [results = job.results](OutputTally& t) {
        ++t.requests;
        ++t.inFlight;
        if (results > 1) ++t.batches;
        t.largestBatch = std::max<std::uint64_t>(t.largestBatch, results);
      });
    }
    auto transfer =
        std::make_unique<Transfer>(std::move(delivery.request), std::move(delivery.done),
                                   transferLimits(), std::move(delivery.client));
    Transfer* started = transfer.get();
    active_.emplace(started, Running{std::move(transfer), job.peer, job.results, std::move(tally),
                                     delivery.acceptedStatuses});
    attempt(*started, started->client() != nullptr ? started->client() : clientFor_());
  }

  void attempt(Transfer& transfer, const std::shared_ptr<OutboundClient>& client) {
    CURL* easy = takeHandle();
    if (easy == nullptr) {
      unstarted_.push_back(
          {&transfer, Error{fmt::format("{} {}: no transfer handle", transfer.request().method,
                                        transfer.request().url)}});
      return;
    }
    if (Status ready = transfer.beginAttempt(easy, client); !ready.ok()) {
      // Unsendable: the handle was left as it came, and the failure is final.
      putHandleBack(easy);
      unstarted_.push_back({&transfer, ready.error()});
      return;
    }
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      // Not pooled: a handle that never ran a transfer loses its cookie engine on release().
      curl_easy_cleanup(transfer.release());
      unstarted_.push_back(
          {&transfer, Error{fmt::format("{} {}: the transfer could not start",
                                        transfer.request().method, transfer.request().url)}});
    }
  }

  // Finishing a transfer starts its peer's next delivery, which may fail at once in turn: done
  // here, from the loop's top, a queue of such failures is worked through one after the other
  // instead of nesting as deep as the queue is long.
  void finishUnstarted() {
    while (!unstarted_.empty()) {
      Unstarted failed = std::move(unstarted_.back());
      unstarted_.pop_back();
      finishJob(*failed.transfer, failed.error);
    }
  }

  void startDueRetries() {
    const auto now = Clock::now();
    while (!retries_.empty() && retries_.top().due <= now) {
      Transfer* transfer = retries_.top().transfer;
      retries_.pop();
      attempt(*transfer, transfer->client());
    }
  }

  void completed(CURL* easy, CURLcode code) {
    Transfer* transfer = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
    curl_multi_remove_handle(multi_, easy);
    if (transfer == nullptr) {
      putHandleBack(easy);
      return;
    }
    Transfer::AttemptEnd end = transfer->endAttempt(code);
    putHandleBack(transfer->release());
    const RetryPolicy policy = transfer->policy();
    if (!end.outcome.ok() && !end.answered &&
        static_cast<std::uint32_t>(transfer->attempts()) <= policy.retries) {
      retries_.push(Retry{Clock::now() + policy.wait, transfer});
      return;
    }
    if (!end.outcome.ok() && transfer->attempts() > 1) {
      end.outcome = Error{
          fmt::format("{} (after {} attempts)", end.outcome.error().text, transfer->attempts())};
    }
    finishJob(*transfer, end.outcome);
  }

  // Reports the outcome, frees the slot and starts the peer's next delivery, or the next batch
  // of them, if any wait. The count of transfers under way drops only once the completion has
  // run and nothing of the peer's queue took the slot, so that none is seen as idle too early.
  void finishJob(Transfer& transfer, const OutboundOutcome& outcome) {
    (outcome.ok() ? answered_ : failed_).fetch_add(1, std::memory_order_relaxed);
    transfer.finish(outcome);
    auto node = active_.extract(&transfer);
    Peer* peer = node.empty() ? nullptr : node.mapped().peer;
    if (!node.empty() && !node.mapped().tally.empty()) {
      const Running& running = node.mapped();
      const bool delivered = accepted(outcome, running.acceptedStatuses);
      tallies_.update(running.tally, [&](OutputTally& t) {
        (delivered ? t.delivered : t.failed) += running.results;
        --t.inFlight;
      });
    }
    node = {};  // the transfer, and with it its hold on its client, ends here

    std::vector<Delivery> next;
    if (peer != nullptr) {
      std::lock_guard lock(mutex_);
      peer->answering = outcome.ok();
      if (!peer->queue.empty() && !stopping_ && mayLeave(*peer, Clock::now())) {
        next = takeNext(*peer);
      } else if (--peer->inFlight == 0 && peer->queue.empty()) {
        eraseIdlePeer(peer);
      }
    }
    if (next.empty()) {
      inFlight_.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    const std::size_t results = next.size();
    start(Job{mergeDeliveries(std::move(next)), peer, results});
  }

  // Called with the lock held, for deliveries taken off a queue: one update per run of the
  // same output, which a batch is.
  void untallyQueued(const std::vector<Delivery>& taken) {
    for (std::size_t i = 0; i < taken.size();) {
      const std::string_view name = tallyName(taken[i]);
      std::size_t run = 1;
      while (i + run < taken.size() && tallyName(taken[i + run]) == name) ++run;
      tallies_.update(name, [run](OutputTally& t) { t.queued -= run; });
      i += run;
    }
  }

  // Called with the lock held; a peer with nothing running or waiting is forgotten.
  void eraseIdlePeer(const Peer* peer) {
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if (&it->second == peer) {
        peers_.erase(it);
        return;
      }
    }
  }

  // Once the loop has stopped: blocking calls still waiting complete with an error; deliveries
  // complete with one too, or, at the process's stop, are only counted, with a line per output.
  void abandonAll(Completions completions) {
    const Error stopping{"the delivery loop has stopped"};
    std::map<std::string, std::uint64_t, std::less<>> abandoned;
    const auto abandon = [&](std::string_view tally, std::size_t results, DeliveryDone& done) {
      if (completions == Completions::kCall || tally.empty()) runCompletion(done, stopping);
      if (tally.empty()) return;
      auto it = abandoned.find(tally);
      if (it == abandoned.end()) it = abandoned.emplace(std::string(tally), 0).first;
      it->second += results;
    };
    std::vector<Job> pending;
    {
      std::lock_guard lock(mutex_);
      pending.swap(ready_);
      for (auto& [name, peer] : peers_) {
        for (Delivery& delivery : peer.queue) pending.push_back(Job{std::move(delivery), &peer});
        peer.queue.clear();
      }
      peers_.clear();
      queued_.store(0);
    }
    for (Job& job : pending) {
      abandon(job.peer == nullptr ? std::string_view() : tallyName(job.delivery), job.results,
              job.delivery.done);
    }
    for (auto& [transfer, running] : active_) {
      if (CURL* easy = transfer->handle(); easy != nullptr) {
        curl_multi_remove_handle(multi_, easy);
        curl_easy_cleanup(transfer->release());
      }
      DeliveryDone done = transfer->takeDone();
      abandon(running.tally, running.results, done);
    }
    active_.clear();
    unstarted_.clear();
    inFlight_.store(0);
    for (const auto& [output, count] : abandoned) {
      tallies_.update(output, [count = count](OutputTally& t) { t.abandoned += count; });
    }
    tallies_.clearGauges();
    // Once: the engine's end after a stop finds nothing more. Those refused while the loop was
    // closing count too.
    if (std::exchange(abandonedReported_, true)) return;
    for (const auto& [output, tally] : tallies_.snapshot()) {
      if (tally.abandoned == 0) continue;
      logger().error("outbound - {}: {} deliveries abandoned when the delivery loop stopped",
                     output, tally.abandoned);
    }
  }

  const DeliveryLimits limits_;
  const ClientSource clientFor_;
  CURLM* multi_;
  std::thread thread_;

  mutable std::mutex mutex_;  // guards what deliver() and call() touch
  bool closing_ = false;      // new deliveries refused
  bool stopping_ = false;     // the loop ends
  std::unordered_map<std::string, Peer, TextHash, std::equal_to<>> peers_;
  std::vector<Job> ready_;
  DropReports dropReports_;

  // The loop thread's own.
  struct Gathered {
    std::vector<Delivery> members;
    Peer* peer;
  };
  std::vector<Job> starting_;
  std::vector<Gathered> gathered_;  // batches taken off their queues, to be joined
  std::unordered_map<Transfer*, Running> active_;
  std::priority_queue<Retry, std::vector<Retry>, std::greater<>> retries_;
  std::vector<Unstarted> unstarted_;  // each also in active_
  std::vector<CURL*> spareHandles_;
  std::optional<Clock::time_point> nextGatherDue_;  // the earliest window still open
  Clock::time_point lastDropCheck_{};
  bool abandonedReported_ = false;  // touched only once the loop has stopped

  OutputTallies tallies_;
  std::atomic<std::uint64_t> answered_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::size_t> inFlight_{0};
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> backlog_{false};  // a queue grew past kBacklog since the last release
};

DeliveryEngine::DeliveryEngine(DeliveryLimits limits, ClientSource clientFor)
    : loop_(std::make_unique<Loop>(limits, std::move(clientFor))) {}

DeliveryEngine::DeliveryEngine(const ClientSlot& clients, DeliveryLimits limits)
    : DeliveryEngine(limits, [&clients] { return clients.current(); }) {}

DeliveryEngine::~DeliveryEngine() = default;

bool DeliveryEngine::deliver(Delivery delivery) { return loop_->deliver(std::move(delivery)); }

OutboundOutcome DeliveryEngine::call(OutboundRequest request,
                                     std::shared_ptr<OutboundClient> client) {
  return loop_->call(std::move(request), std::move(client));
}

DeliveryStats DeliveryEngine::stats() const { return loop_->stats(); }

std::map<std::string, OutputTally, std::less<>> DeliveryEngine::outputTallies() const {
  return loop_->outputTallies();
}

void DeliveryEngine::stop(std::chrono::milliseconds grace) { loop_->stop(grace); }

}  // namespace solbrane
