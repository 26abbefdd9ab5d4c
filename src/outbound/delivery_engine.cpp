#include "outbound/delivery_engine.h"

#include <curl/curl.h>

#include <atomic>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text.h"
#include "logging/logger.h"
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

// A peer that cannot keep up drops deliveries by the thousand: the first few drops of each
// second get a line of their own, the others are counted and reported together, so that the
// service log does not grow with every dropped delivery.
constexpr std::size_t kDropLinesPerSecond = 10;

class DropLines {
 public:
  struct Verdict {
    bool logWhole = true;
    std::size_t unreportedBefore = 0;  // drops without a line since the last one logged
  };
  Verdict note(Clock::time_point now) {
    if (now - windowStart_ >= std::chrono::seconds(1)) {
      windowStart_ = now;
      inWindow_ = 0;
    }
    if (inWindow_ < kDropLinesPerSecond) {
      ++inWindow_;
      return {true, std::exchange(unreported_, 0)};
    }
    ++unreported_;
    return {false, 0};
  }

 private:
  Clock::time_point windowStart_{};
  std::size_t inWindow_ = 0;
  std::size_t unreported_ = 0;
};

}  // namespace

std::string peerOf(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return toLowerAscii(url.substr(0, 200));
  const std::size_t hostStart = schemeEnd + 3;
  std::size_t hostEnd = url.find_first_of("/?#", hostStart);
  if (hostEnd == std::string_view::npos) hostEnd = url.size();
  std::string_view authority = url.substr(hostStart, hostEnd - hostStart);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);  // credentials never reach a log line
  }
  return toLowerAscii(url.substr(0, hostStart)) + toLowerAscii(authority);
}

class DeliveryEngine::Loop {
 public:
  Loop(DeliveryLimits limits, ClientSource clientFor)
      : limits_(limits), clientFor_(std::move(clientFor)), multi_(curl_multi_init()) {
    (void)sharedClient();  // the library's global set-up happens before the thread starts
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kIdleConnections);
    thread_ = std::thread([this] { run(); });
  }

  ~Loop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    abandonAll();
    for (CURL* easy : spareHandles_) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi_);
  }

  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  bool deliver(Delivery delivery) {
    std::string peerName = peerOf(delivery.request.url);
    auto transfer =
        std::make_unique<Transfer>(std::move(delivery.request), std::move(delivery.done),
                                   transferLimits(), std::move(delivery.client));
    std::size_t waiting = 0;
    DropLines::Verdict line;
    {
      std::unique_lock lock(mutex_);
      if (!stopping_) {
        Peer& peer = peers_[peerName];
        if (peer.inFlight < limits_.inFlightPerPeer) {
          ++peer.inFlight;
          pushReady(lock, Job{std::move(transfer), &peer});
          return true;
        }
        if (peer.queue.size() < limits_.queuedPerPeer &&
            peer.queuedBytes + transfer->bytes() <= limits_.queuedBytesPerPeer) {
          peer.queuedBytes += transfer->bytes();
          peer.queue.push_back(Job{std::move(transfer), &peer});
          queued_.fetch_add(1, std::memory_order_relaxed);
          return true;
        }
        waiting = peer.queue.size();
        line = peer.dropLines.note(Clock::now());
      }
    }
    dropped_.fetch_add(1, std::memory_order_relaxed);
    if (line.unreportedBefore > 0) {
      logger().error("{} more deliveries to {} were dropped without a line of their own",
                     line.unreportedBefore, peerName);
    }
    if (line.logWhole) {
      logger().error("{} - delivery of {} to {} dropped: {} deliveries already wait for this peer",
                     delivery.connector, quoteText(delivery.resultName), peerName, waiting);
    }
    return false;
  }

  OutboundOutcome call(OutboundRequest request) {
    if (std::this_thread::get_id() == thread_.get_id()) {
      return Error{fmt::format("{} {}: a blocking call from a delivery's completion",
                               request.method, request.url)};
    }
    // Shared, so that the promise outlives the loop's last touch of it even when this caller
    // has already returned.
    auto outcome = std::make_shared<std::promise<OutboundOutcome>>();
    std::future<OutboundOutcome> ready = outcome->get_future();
    auto transfer = std::make_unique<Transfer>(
        std::move(request), [outcome](const OutboundOutcome& o) { outcome->set_value(o); },
        transferLimits());
    {
      std::unique_lock lock(mutex_);
      if (stopping_) return Error{"the delivery loop has stopped"};
      pushReady(lock, Job{std::move(transfer), nullptr});
    }
    return ready.get();
  }

  DeliveryStats stats() const {
    return {answered_.load(), failed_.load(), dropped_.load(), inFlight_.load(), queued_.load()};
  }

 private:
  struct Peer;
  struct Job {
    std::unique_ptr<Transfer> transfer;
    Peer* peer;  // null for blocking calls, which are outside the bounds
  };
  struct Peer {
    std::size_t inFlight = 0;
    std::deque<Job> queue;
    std::size_t queuedBytes = 0;
    DropLines dropLines;
  };
  struct Retry {
    Clock::time_point due;
    Transfer* transfer;
    bool operator>(const Retry& other) const { return due > other.due; }
  };

  TransferLimits transferLimits() const { return {.maxAnswerBytes = limits_.maxAnswerBytes}; }

  // Wakes the loop only when it has nothing pending yet: one wake-up serves a whole batch.
  void pushReady(std::unique_lock<std::mutex>& lock, Job job) {
    const bool wake = ready_.empty();
    ready_.push_back(std::move(job));
    inFlight_.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    if (wake) curl_multi_wakeup(multi_);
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
        }
        for (Job& job : starting_) start(std::move(job));
        startDueRetries();
        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
          if (message->msg == CURLMSG_DONE) completed(message->easy_handle, message->data.result);
        }
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(pollTimeoutMs()), nullptr);
      } catch (const std::exception& e) {
        logger().error("outbound - delivery loop: {}", e.what());
      } catch (...) {
        logger().error("outbound - delivery loop: unknown failure");
      }
    }
  }

  long pollTimeoutMs() const {
    long timeout = -1;
    curl_multi_timeout(multi_, &timeout);
    if (timeout < 0 || timeout > kMaxPollMs) timeout = kMaxPollMs;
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
    Transfer* transfer = job.transfer.get();
    active_.emplace(transfer, std::move(job));
    attempt(*transfer, transfer->client() != nullptr ? transfer->client() : clientFor_());
  }

  void attempt(Transfer& transfer, const std::shared_ptr<OutboundClient>& client) {
    CURL* easy = takeHandle();
    if (easy == nullptr) {
      finishJob(transfer, Error{fmt::format("{} {}: no transfer handle", transfer.request().method,
                                            transfer.request().url)});
      return;
    }
    transfer.beginAttempt(easy, client);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      // Not pooled: a handle that never ran a transfer loses its cookie engine on release().
      curl_easy_cleanup(transfer.release());
      finishJob(transfer, Error{fmt::format("{} {}: the transfer could not start",
                                            transfer.request().method, transfer.request().url)});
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

  // Reports the outcome, frees the slot and starts the peer's next delivery, if any.
  void finishJob(Transfer& transfer, const OutboundOutcome& outcome) {
    (outcome.ok() ? answered_ : failed_).fetch_add(1, std::memory_order_relaxed);
    inFlight_.fetch_sub(1, std::memory_order_relaxed);
    transfer.finish(outcome);
    auto node = active_.extract(&transfer);
    Peer* peer = node.empty() ? nullptr : node.mapped().peer;
    node = {};  // the transfer, and with it its hold on its client, ends here
    if (peer == nullptr) return;

    std::optional<Job> next;
    {
      std::lock_guard lock(mutex_);
      if (!peer->queue.empty()) {
        next = std::move(peer->queue.front());
        peer->queue.pop_front();
        peer->queuedBytes -= next->transfer->bytes();
        queued_.fetch_sub(1, std::memory_order_relaxed);
        inFlight_.fetch_add(1, std::memory_order_relaxed);
      } else if (--peer->inFlight == 0) {
        eraseIdlePeer(peer);
      }
    }
    if (next.has_value()) start(std::move(*next));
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

  // At shutdown: every transfer still known completes with an error.
  void abandonAll() {
    const Error stopping{"the delivery loop has stopped"};
    std::vector<Job> pending;
    {
      std::lock_guard lock(mutex_);
      pending.swap(ready_);
      for (auto& [name, peer] : peers_) {
        for (Job& job : peer.queue) pending.push_back(std::move(job));
        peer.queue.clear();
      }
      peers_.clear();
    }
    for (Job& job : pending) job.transfer->finish(stopping);
    for (auto& [transfer, job] : active_) {
      if (CURL* easy = transfer->handle(); easy != nullptr) {
        curl_multi_remove_handle(multi_, easy);
        curl_easy_cleanup(transfer->release());
      }
      transfer->finish(stopping);
    }
    active_.clear();
  }

  const DeliveryLimits limits_;
  const ClientSource clientFor_;
  CURLM* multi_;
  std::thread thread_;

  mutable std::mutex mutex_;  // guards what deliver() and call() touch
  bool stopping_ = false;
  std::unordered_map<std::string, Peer> peers_;
  std::vector<Job> ready_;

  // The loop thread's own.
  std::vector<Job> starting_;
  std::unordered_map<Transfer*, Job> active_;
  std::priority_queue<Retry, std::vector<Retry>, std::greater<>> retries_;
  std::vector<CURL*> spareHandles_;

  std::atomic<std::uint64_t> answered_{0};
  std::atomic<std::uint64_t> failed_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::size_t> inFlight_{0};
  std::atomic<std::size_t> queued_{0};
};

DeliveryEngine::DeliveryEngine(DeliveryLimits limits, ClientSource clientFor)
    : loop_(std::make_unique<Loop>(limits, std::move(clientFor))) {}

DeliveryEngine::~DeliveryEngine() = default;

bool DeliveryEngine::deliver(Delivery delivery) { return loop_->deliver(std::move(delivery)); }

OutboundOutcome DeliveryEngine::call(OutboundRequest request) {
  return loop_->call(std::move(request));
}

DeliveryStats DeliveryEngine::stats() const { return loop_->stats(); }

DeliveryEngine& deliveries() {
  // Never destroyed: completions may still run while the process ends.
  static auto* engine = new DeliveryEngine();
  return *engine;
}

OutboundOutcome callOutbound(OutboundRequest request) {
  return deliveries().call(std::move(request));
}

}  // namespace solbrane
