// A loopback peer for bench/outputs_bench.sh and bench/cost_bench.sh that stands for Elasticsearch,
// Splunk HEC and InfluxDB (1.x and 2.x writes) at once, answers each as the relay expects and
// counts the records it receives, so that the benchmark can compare what the relay answered with
// what arrived.
//
//   outputs_sink [--dead] [--lifetime SECONDS]
//
// Prints its port on the first line of its output, then serves until SIGTERM or SIGINT, until
// the process that started it ends, or for --lifetime seconds at most (600 by default).
// GET /counts answers {"<kind>":{"requests":N,"records":N},...} for the kinds bulk (POST .../_bulk,
// action lines: starting with `{ "index"` as the relay writes them, or `{"index":` or `{"create":`
// as other shippers do), hec (/services/collector, occurrences of `{"index":`), v2
// (/api/v2/write, non-empty lines), v1 (/write, non-empty lines) and other (anything else,
// answered 200 `{}`, e.g. the index creation). With --dead it reads every request and never
// answers, to stand for a peer that hangs.
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "support/loopback_peer.h"

namespace {

using solbrane::testing::LoopbackPeer;
using solbrane::testing::PeerAnswer;
using solbrane::testing::PeerRequest;

enum Kind : std::size_t { kBulk, kHec, kV2, kV1, kOther, kKinds };
constexpr std::array<std::string_view, kKinds> kKindNames = {"bulk", "hec", "v2", "v1", "other"};

struct Counter {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> records{0};
};
std::array<Counter, kKinds> counters;

std::size_t occurrences(std::string_view body, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = body.find(needle); at != std::string_view::npos;
       at = body.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Lines that are not empty; with `prefix`, only those starting with it.
std::size_t lines(std::string_view body, std::string_view prefix = {}) {
  std::size_t count = 0;
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    const std::string_view line = body.substr(0, end);
    if (!line.empty() && line != "\r" && line.substr(0, prefix.size()) == prefix) ++count;
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return count;
}

// The action lines of a bulk body, written with or without a space after the brace.
std::size_t bulkActions(std::string_view body) {
  std::size_t count = 0;
  for (const std::string_view action : {R"({ "index")", R"({"index":)", R"({"create":)"}) {
    count += lines(body, action);
  }
  return count;
}

std::string countsJson() {
  std::string out = "{";
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    if (kind > 0) out += ',';
    out += '"';
    out += kKindNames[kind];
    out += "\":{\"requests\":" + std::to_string(counters[kind].requests.load()) +
           ",\"records\":" + std::to_string(counters[kind].records.load()) + "}";
  }
  return out + "}\n";
}

PeerAnswer reply(int status, std::string body) {
  PeerAnswer out;
  out.status = status;
  out.body = std::move(body);
  return out;
}

PeerAnswer answer(const PeerRequest& request, bool dead, std::chrono::seconds lifetime) {
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  if (request.method == "GET" && path == "/counts") return reply(200, countsJson());
  if (dead) {
    PeerAnswer never;
    never.delay = lifetime;
    return never;
  }

  auto count = [&](Kind kind, std::size_t records) {
    counters[kind].requests.fetch_add(1, std::memory_order_relaxed);
    counters[kind].records.fetch_add(records, std::memory_order_relaxed);
  };
  const std::string_view body = request.body;
  if (path.ends_with("/_bulk")) {
    count(kBulk, bulkActions(body));
    return reply(200, R"({"took":1,"errors":false,"items":[]})");
  }
  if (path.starts_with("/services/collector")) {
    count(kHec, occurrences(body, R"({"index":)"));
    return reply(200, R"({"text":"Success","code":0})");
  }
  if (path == "/api/v2/write") {
    count(kV2, lines(body));
    return reply(204, "");
  }
  if (path == "/write") {
    count(kV1, lines(body));
    return reply(204, "");
  }
  count(kOther, 0);
  return reply(200, "{}");
}

}  // namespace

int main(int argc, char** argv) {
  bool dead = false;
  long seconds = 600;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--dead") {
      dead = true;
    } else if (arg == "--lifetime" && i + 1 < argc) {
      seconds = std::strtol(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: outputs_sink [--dead] [--lifetime SECONDS]\n");
      return 2;
    }
  }
  const std::chrono::seconds lifetime{seconds > 0 ? seconds : 600};

  // Ends with the script that started it, even if that one is killed outright.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 0;

  // Blocked before the peer's threads start, so that only the wait below takes them.
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGTERM);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

  LoopbackPeer peer([dead, lifetime](const PeerRequest& r) { return answer(r, dead, lifetime); },
                    std::nullopt, 2);
  peer.keepRequests(false);
  std::printf("%u\n", static_cast<unsigned>(peer.port()));
  std::fflush(stdout);

  const timespec wait{.tv_sec = lifetime.count(), .tv_nsec = 0};
  while (sigtimedwait(&stopping, nullptr, &wait) < 0 && errno == EINTR) {
  }
  return 0;
}
