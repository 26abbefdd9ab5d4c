// One request on its way: the easy handle set up with the client's settings, the answer being
// collected, the attempts made. Used only by the delivery loop.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "outbound/client.h"
#include "outbound/request.h"

namespace solbrane {

struct TransferLimits {
  std::size_t maxAnswerBytes = 16U << 20U;
};

// A new handle for the pool of the delivery loop, with the cookie engine switched on. Once per
// handle is enough: the engine stays on through every later reset, while libcurl 7.88 keeps a copy
// of the cookie-file list for each transfer that has one set, and never frees it.
CURL* newTransferHandle();

class Transfer {
 public:
  // `client` null: the client of the first attempt is the one given to beginAttempt().
  Transfer(OutboundRequest request, DeliveryDone done, TransferLimits limits,
           std::shared_ptr<OutboundClient> client = nullptr);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets up `easy`, a handle from newTransferHandle() fresh or given back by release(), for a
  // first or further attempt on `client`. The handle stays owned by the caller's pool; the
  // transfer only borrows it until release(). A request that must not go on the wire
  // (checkSendable) fails its first attempt here, with the handle untouched: it is never sent,
  // and trying again would not mend it.
  Status beginAttempt(CURL* easy, const std::shared_ptr<OutboundClient>& client);

  // What the attempt that just ended brought: an answer, or the failure text.
  struct AttemptEnd {
    OutboundOutcome outcome;
    bool answered;  // some answer arrived (only attempts without any answer are retried)
  };
  AttemptEnd endAttempt(CURLcode code);

  // Detaches the handle from the client and from this transfer, so that either may go, and clears
  // its settings for the next transfer; call it once the handle has left the loop.
  CURL* release();
  CURL* handle() const { return easy_; }

  const OutboundRequest& request() const { return request_; }
  const std::shared_ptr<OutboundClient>& client() const { return client_; }
  RetryPolicy policy() const { return policy_; }
  int attempts() const { return attempts_; }
  void finish(const OutboundOutcome& outcome);
  // The completion, taken away uncalled.
  DeliveryDone takeDone() { return std::exchange(done_, nullptr); }

 private:
  static std::size_t collect(char* data, std::size_t size, std::size_t count, void* self);

  OutboundRequest request_;
  DeliveryDone done_;
  TransferLimits limits_;
  std::shared_ptr<OutboundClient> client_;  // the client of the first attempt, kept to the end
  RetryPolicy policy_;
  int attempts_ = 0;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string answer_;
  bool answerTooLarge_ = false;
  char errorText_[CURL_ERROR_SIZE] = {};
};

}  // namespace solbrane
