// Delivery loop under load: a peer that answers after 100 ms, and a peer whose port is closed.
// The peer runs in a child process so that the figures of memory are the sender's alone.
//
//   delivery_bench slow [deliveries]     deliveries to the slow peer, all queued at once
//   delivery_bench dead                  a flood to the closed port beside the slow peer
//   delivery_bench steady [deliveries]   a long run to a peer answering at once, then to the
//                                        closed port: what stays allocated afterwards
// Each scenario runs in a process of its own, so that its memory figures start clean.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "outbound/delivery_engine.h"
#include "support/delivery_outcomes.h"
#include "support/loopback_peer.h"
#include "support/steady_load.h"

namespace {

using namespace solbrane;  // NOLINT(google-build-using-namespace): a benchmark's main
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPeerDelay{100};

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Samples the resident size until stopped and keeps the highest figure.
class PeakMemory {
 public:
  PeakMemory() : thread_([this] { sample(); }) {}
  ~PeakMemory() { stop(); }
  PeakMemory(const PeakMemory&) = delete;
  PeakMemory& operator=(const PeakMemory&) = delete;
  long stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  void sample() {
    while (!stopping_) {
      peak_ = std::max(peak_.load(), residentKiB());
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  std::atomic<bool> stopping_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

using Countdown = testing::DeliveryOutcomes;

// Starts a peer answering 200 after `delay` in a child process; returns its port. The child ends
// when `control` is closed by the parent.
std::uint16_t startPeerProcess(int control[2], pid_t& child, milliseconds delay) {
  int portPipe[2];
  if (::pipe(portPipe) != 0 || ::pipe(control) != 0) std::exit(2);  // NOLINT(concurrency-mt-unsafe)
  child = ::fork();
  if (child == 0) {
    ::close(control[1]);
    ::close(portPipe[0]);
    testing::LoopbackPeer peer(
        [delay](const testing::PeerRequest&) {
          testing::PeerAnswer answer;
          answer.delay = delay;
          return answer;
        },
        std::nullopt, 2);
    peer.keepRequests(false);
    const std::uint16_t port = peer.port();
    (void)::write(portPipe[1], &port, sizeof port);
    char byte = 0;
    while (::read(control[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(control[0]);
  ::close(portPipe[1]);
  std::uint16_t port = 0;
  if (::read(portPipe[0], &port, sizeof port) != sizeof port)
    std::exit(2);  // NOLINT(concurrency-mt-unsafe)
  ::close(portPipe[0]);
  return port;
}

Delivery delivery(const std::string& url, const std::string& body, DeliveryDone done) {
  return {.connector = "bench",
          .resultName = "scenario",
          .request = {.method = "POST",
                      .url = url,
                      .headers = {"Content-Type: application/json"},
                      .body = body,
                      .basicAuth = std::nullopt},
          .done = std::move(done)};
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// `count` deliveries to `url` after a warm-up, at most 4,000 unfinished at once: what the
// allocator still counts once they have all ended, against what it counted before. False if
// they did not all end or left a byte or more per delivery.
bool steadyRun(const char* sink, const std::string& url, const std::string& body,
               std::size_t count) {
  constexpr std::size_t kWindow = 4'000;
  constexpr std::size_t kWarmUp = 20'000;
  constexpr double kTargetBytesPerDelivery = 1;
  const auto limit = std::chrono::hours(1);
  auto client = std::make_shared<OutboundClient>();
  DeliveryEngine engine({}, [&client] { return client; });
  const Delivery prototype = delivery(url, body, nullptr);
  const auto send = [&](std::size_t deliveries) {
    if (testing::sendAndDrain(engine, prototype, deliveries, kWindow, limit)) return true;
    std::fprintf(stderr, "%s: the deliveries did not all end within an hour\n", sink);
    return false;
  };
  if (!send(kWarmUp)) return false;
  const std::int64_t before = testing::allocatedBytes();
  const auto start = Clock::now();
  if (!send(count)) return false;
  const double took = seconds(Clock::now() - start);
  const std::int64_t after = testing::allocatedBytes();
  const long residentBeforeTrim = residentKiB();
  ::malloc_trim(0);
  const DeliveryStats stats = engine.stats();
  const double perDelivery = static_cast<double>(after - before) / static_cast<double>(count);
  std::printf(
      "%s: %zu deliveries in %.1f s (%.0f/s)\n"
      "  with the warm-up: %llu answered, %llu failed, %llu dropped\n"
      "  allocated: %lld bytes before, %lld after (%+lld, %.2f bytes per delivery)\n"
      "  resident: %ld KiB, %ld KiB after malloc_trim\n"
      "  target: under %.0f byte per delivery left allocated: %s\n",
      sink, count, took, static_cast<double>(count) / took,
      static_cast<unsigned long long>(stats.answered),
      static_cast<unsigned long long>(stats.failed), static_cast<unsigned long long>(stats.dropped),
      static_cast<long long>(before), static_cast<long long>(after),
      static_cast<long long>(after - before), perDelivery, residentBeforeTrim, residentKiB(),
      kTargetBytesPerDelivery, perDelivery < kTargetBytesPerDelivery ? "met" : "MISSED");
  std::fflush(stdout);  // the first run's figures are there while the second one goes on
  return perDelivery < kTargetBytesPerDelivery;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "slow";
  const std::size_t count = argc > 2               ? std::stoul(argv[2])
                            : scenario == "steady" ? 500'000
                                                   : 10'000;
  int control[2];
  pid_t child = 0;
  const std::uint16_t port =
      startPeerProcess(control, child, scenario == "steady" ? milliseconds(0) : kPeerDelay);
  const std::string peerUrl = "http://127.0.0.1:" + std::to_string(port) + "/write";
  const std::string deadUrl =
      "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()) + "/write";
  const std::string body(1024, 'r');   // about one result
  logger().setLevel(LogLevel::Fatal);  // thousands of drop lines would measure the log instead

  const DeliveryLimits limits;
  std::printf("limits: %zu in flight, %zu queued (%zu MiB) per peer\n", limits.inFlightPerPeer,
              limits.queuedPerPeer, limits.queuedBytesPerPeer >> 20U);

  if (scenario == "slow") {
    auto client = std::make_shared<OutboundClient>();
    DeliveryEngine engine(limits, [&client] { return client; });
    const long baseline = residentKiB();
    PeakMemory peak;
    Countdown countdown;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i)
      engine.deliver(delivery(peerUrl, body, countdown.recorder()));
    const auto queuedIn = Clock::now() - start;
    countdown.waitFor(count, std::chrono::hours(1));
    const double total = seconds(Clock::now() - start);
    const double ideal = static_cast<double>(count) / static_cast<double>(limits.inFlightPerPeer) *
                         std::chrono::duration<double>(kPeerDelay).count();
    std::printf(
        "slow peer (200 after %lld ms): %zu deliveries, %zu answered, %zu failed, %llu dropped\n"
        "  total %.2f s; ideal (deliveries / in-flight cap x delay) %.2f s; ratio %.3f\n"
        "  queueing all took %.1f ms (%.2f us per delivery)\n"
        "  resident: %ld KiB before, peak %ld KiB (+%ld KiB)\n",
        static_cast<long long>(kPeerDelay.count()), count, countdown.answered(), countdown.failed(),
        static_cast<unsigned long long>(engine.stats().dropped), total, ideal, total / ideal,
        seconds(queuedIn) * 1e3, seconds(queuedIn) * 1e6 / static_cast<double>(count), baseline,
        peak.stop(), peak.stop() - baseline);
  }

  if (scenario == "dead") {
    // A dead peer with the retry policy a scenario post sets, flooded for a few seconds, while
    // the slow peer keeps being served.
    auto client = std::make_shared<OutboundClient>();
    client->setRetryPolicy({.retries = 2, .wait = std::chrono::seconds(10)});
    DeliveryEngine engine(limits, [&client] { return client; });
    const long baseline = residentKiB();
    PeakMemory peak;
    std::vector<double> submitMicros;
    constexpr std::size_t kFlood = 100'000;
    submitMicros.reserve(kFlood);
    Countdown dead;
    Countdown alive;
    constexpr std::size_t kAlive = 640;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kFlood; ++i) {
      const auto before = Clock::now();
      engine.deliver(delivery(deadUrl, body, dead.recorder()));
      submitMicros.push_back(seconds(Clock::now() - before) * 1e6);
      if (i == kFlood / 2) {
        for (std::size_t j = 0; j < kAlive; ++j)
          engine.deliver(delivery(peerUrl, body, alive.recorder()));
      }
    }
    const auto aliveStart = Clock::now();
    alive.waitFor(kAlive, std::chrono::hours(1));
    const double aliveSeconds = seconds(Clock::now() - aliveStart);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long peakKiB = peak.stop();
    std::sort(submitMicros.begin(), submitMicros.end());
    const DeliveryStats stats = engine.stats();
    std::printf(
        "dead peer (port closed, 2 retries 10 s apart): %zu deliveries in %.2f s\n"
        "  accepted %zu, dropped %llu; in flight %zu, queued %zu\n"
        "  deliver(): median %.2f us, p99 %.2f us, max %.1f us\n"
        "  meanwhile %zu deliveries to the slow peer: %zu answered, done %.2f s after the flood\n"
        "  resident: %ld KiB before, peak %ld KiB (+%ld KiB)\n",
        kFlood, seconds(aliveStart - start), kFlood - static_cast<std::size_t>(stats.dropped),
        static_cast<unsigned long long>(stats.dropped), stats.inFlight, stats.queued,
        submitMicros[kFlood / 2], submitMicros[kFlood * 99 / 100], submitMicros.back(), kAlive,
        alive.answered(), aliveSeconds, baseline, peakKiB, peakKiB - baseline);
  }

  bool passed = true;
  if (scenario == "steady") {
    // Both runs, even when the first fails: their figures are read side by side.
    passed = steadyRun("healthy peer (200 at once)", peerUrl, body, count);
    passed = steadyRun("refusing peer (port closed, no retries)", deadUrl, body, count) && passed;
  }

  ::close(control[1]);
  ::waitpid(child, nullptr, 0);
  return passed ? 0 : 1;
}
