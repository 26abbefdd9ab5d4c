// Sends outbound requests without a thread per request: one loop drives every transfer, waits
// for retries on timers and hands each outcome to its completion. A slow or dead peer only
// fills its own slots, so it never holds up another peer, a probe's answer or the store.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "outbound/batching.h"
#include "outbound/client.h"
#include "outbound/delivery.h"
#include "outbound/output_tally.h"
#include "outbound/request.h"

namespace solbrane {

// Bounds per peer (scheme, host and port of the URL). Deliveries past them are dropped, so a
// peer that is down costs a bounded amount of memory instead of the whole process.
struct DeliveryLimits {
  std::size_t inFlightPerPeer = 64;             // transfers running or waiting for a retry
  std::size_t queuedPerPeer = 10'000;           // waiting for a free slot
  std::size_t queuedBytesPerPeer = 32U << 20U;  // request bytes waiting for a free slot
  std::size_t maxAnswerBytes = 16U << 20U;      // a longer answer fails its transfer
  BatchLimits batch{};                          // what one request may carry
};

struct DeliveryStats {
  std::uint64_t answered = 0;  // got an answer, whatever its status
  std::uint64_t failed = 0;    // no usable answer after every attempt
  std::uint64_t dropped = 0;   // refused because the peer's bounds were reached
  std::size_t inFlight = 0;
  std::size_t queued = 0;
};

class DeliveryEngine {
 public:
  using ClientSource = std::function<std::shared_ptr<OutboundClient>()>;

  // `clientFor` gives the client a transfer starts on (the shared client in the process).
  explicit DeliveryEngine(DeliveryLimits limits = {}, ClientSource clientFor = sharedClient);
  // Stops the loop; what has not finished completes with an error.
  ~DeliveryEngine();
  DeliveryEngine(const DeliveryEngine&) = delete;
  DeliveryEngine& operator=(const DeliveryEngine&) = delete;

  // Queues a delivery and returns at once. False when the peer's bounds are reached, or the
  // engine is stopping: the delivery is dropped and its completion is not called. A drop gets an
  // error line naming the peer and the result; further drops for the same output and peer within
  // a second are counted, and a line a second at most says how many went and which was first.
  // While every slot of a peer is busy, deliveries waiting for it that can share a request
  // leave the queue together (see batching.h); each still gets its own completion. A request
  // that checkSendable() refuses (a control character in a header, the URL or the method) takes
  // its turn like any other but never reaches the wire: it fails at once with the reason, as if
  // the peer had not answered, and is not retried. The same holds for call().
  bool deliver(Delivery delivery);

  // Sends a request and waits for its outcome, retries included. Outside the per-peer bounds:
  // the caller waits instead. Not to be called from a completion. `client` null: the one the
  // engine gives.
  OutboundOutcome call(OutboundRequest request, std::shared_ptr<OutboundClient> client = nullptr);

  DeliveryStats stats() const;
  // Counters by output name (Delivery::output, or the connector when it has none), with what
  // each output has queued and in flight now.
  std::map<std::string, OutputTally, std::less<>> outputTallies() const;

  // For the end of the process: lets what is queued or running finish for up to `grace`,
  // refusing new deliveries meanwhile, then stops the loop. Blocking calls still waiting get an
  // error; deliveries left are abandoned without their completions, with one line per output
  // giving their number. Later deliveries are refused and counted as abandoned.
  void stop(std::chrono::milliseconds grace);

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

// The process's engine, on the shared client; started on first use, never stopped.
DeliveryEngine& deliveries();

// A blocking call of the shared client, for the command-line verbs and the integration check.
OutboundOutcome callOutbound(OutboundRequest request);

// "scheme://host:port" of a URL (no user information), lower case: the unit the bounds count in.
std::string peerOf(std::string_view url);

}  // namespace solbrane
