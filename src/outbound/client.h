// The shared outbound HTTP client: its connection settings, its trust, its cookies and its retry
// policy. A client never changes its trust or settings once built; a rebuild makes a new client
// and swaps it in whole, and a call under way finishes on the client it started with.
#pragma once

#include <atomic>
#include <memory>

#include "outbound/retry_policy.h"
#include "outbound/trust_store.h"

namespace solbrane {

// Whether a TLS peer's certificate and name are checked. Skipping is for an operator's explicit
// opt-out only; every client checks unless told otherwise.
enum class PeerCheck : bool { kVerify, kSkip };

class OutboundClient {
 public:
  // `trust` null: the platform's default verification. Otherwise exactly the roots of the pool.
  explicit OutboundClient(std::shared_ptr<const TrustPool> trust = nullptr,
                          PeerCheck peerCheck = PeerCheck::kVerify);
  ~OutboundClient();
  OutboundClient(const OutboundClient&) = delete;
  OutboundClient& operator=(const OutboundClient&) = delete;

  // Applies to the calls that start after it; a new client starts with no retries.
  void setRetryPolicy(RetryPolicy policy) { retryPolicy_.store(policy); }
  RetryPolicy retryPolicy() const { return retryPolicy_.load(); }

  const TrustPool* trust() const { return trust_.get(); }
  const std::shared_ptr<const TrustPool>& trustPool() const { return trust_; }
  PeerCheck peerCheck() const { return peerCheck_; }

  // The cookie jar and TLS session cache of this client, shared by all its transfers (a CURLSH).
  void* shareHandle() const { return share_; }

 private:
  std::shared_ptr<const TrustPool> trust_;
  PeerCheck peerCheck_;
  AtomicRetryPolicy retryPolicy_;
  void* share_ = nullptr;
  struct Locks;
  std::unique_ptr<Locks> locks_;
};

// The client new calls start on. A rebuild swaps it whole: readers see the old or the new one,
// never anything else, and a call under way keeps the client it started with.
class ClientSlot {
 public:
  // Until the first replace(), a client with the platform's default verification.
  ClientSlot();
  ClientSlot(const ClientSlot&) = delete;
  ClientSlot& operator=(const ClientSlot&) = delete;

  std::shared_ptr<OutboundClient> current() const {
    return client_.load(std::memory_order_acquire);
  }
  void replace(std::shared_ptr<OutboundClient> client) {
    client_.store(std::move(client), std::memory_order_release);
  }
  // Sets the retry policy of the current client.
  void setRetryPolicy(RetryPolicy policy) const { current()->setRetryPolicy(policy); }

 private:
  std::atomic<std::shared_ptr<OutboundClient>> client_;
};

}  // namespace solbrane
