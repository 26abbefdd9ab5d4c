// Sends outbound requests without a thread per request: one loop drives every transfer, waits
// for retries on timers and hands each outcome to its completion. A slow or dead peer only
// fills its own slots, so it never holds up another peer, a probe's answer or the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "outbound/client.h"
#include "outbound/request.h"

namespace solbrane {

// Bounds per peer (scheme, host and port of the URL). Deliveries past them are dropped, so a
// peer that is down costs a bounded amount of memory instead of the whole process.
struct DeliveryLimits {
  std::size_t inFlightPerPeer = 64;             // transfers running or waiting for a retry
  std::size_t queuedPerPeer = 10'000;           // waiting for a free slot
  std::size_t queuedBytesPerPeer = 32U << 20U;  // request bytes waiting for a free slot
  std::size_t maxAnswerBytes = 16U << 20U;      // a longer answer fails its transfer
};

struct Delivery {
  std::string connector;   // who sends, for the log: "send2Splunk", ...
  std::string resultName;  // what is sent, for the log
  OutboundRequest request;
  DeliveryDone done;  // may be empty
  // The client to send with; null for the one the engine gives (the shared client).
  std::shared_ptr<OutboundClient> client = nullptr;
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

  // Queues a delivery and returns at once. False when the peer's bounds are reached: the
  // delivery is dropped and its completion is not called. The first ten drops of a peer in each
  // second get an error line naming the peer and the result; the others are counted, and the
  // next line logged says how many went without one.
  bool deliver(Delivery delivery);

  // Sends a request and waits for its outcome, retries included. Outside the per-peer bounds:
  // the caller waits instead. Not to be called from a completion.
  OutboundOutcome call(OutboundRequest request);

  DeliveryStats stats() const;

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

// The process's engine, on the shared client; started on first use, never stopped.
DeliveryEngine& deliveries();

// A blocking call of the shared client, for the command-line verbs and the connection test.
OutboundOutcome callOutbound(OutboundRequest request);

// "scheme://host:port" of a URL (no user information), lower case: the unit the bounds count in.
std::string peerOf(std::string_view url);

}  // namespace solbrane
