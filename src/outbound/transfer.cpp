#include "outbound/transfer.h"

#include "outbound/delivery.h"

#include <exception>

#include <fmt/format.h>

#include "core/identity.h"
#include "core/text.h"
#include "logging/logger.h"

namespace solbrane {
namespace {

// The client's connection settings, the same for every request.
constexpr long kConnectTimeoutMs = 30'000;
constexpr long kRequestTimeoutMs = 5'000;  // the whole exchange, answer body included
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleConnectionSeconds = 90;
constexpr long kContinueWaitMs = 1'000;
constexpr long kMaxRedirects = 10;

bool namesHeader(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         equalFoldKey(line.substr(0, name.size()), name);
}

const std::string& userAgent() {
  static const std::string agent = "solbrane/" + std::string(kVersion);
  return agent;
}

}  // namespace

CURL* newTransferHandle() {
  CURL* easy = curl_easy_init();
  // Cookie engine on, nothing read from disk. The list set here is taken in at the handle's first
  // transfer; release() clears it with the other settings, and the engine stays on.
  if (easy != nullptr) curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  return easy;
}

Transfer::Transfer(OutboundRequest request, DeliveryDone done, TransferLimits limits,
                   std::shared_ptr<OutboundClient> client)
    : request_(std::move(request)),
      done_(std::move(done)),
      limits_(limits),
      client_(std::move(client)) {}

Transfer::~Transfer() {
  if (headers_ != nullptr) curl_slist_free_all(headers_);
}

std::size_t Transfer::collect(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  const std::size_t bytes = size * count;
  if (transfer.answer_.size() + bytes > transfer.limits_.maxAnswerBytes) {
    transfer.answerTooLarge_ = true;
    return 0;  // ends the transfer
  }
  transfer.answer_.append(data, bytes);
  return bytes;
}

Status Transfer::beginAttempt(CURL* easy, const std::shared_ptr<OutboundClient>& client) {
  if (attempts_ == 0) {
    if (Status sendable = checkSendable(request_); !sendable.ok()) return sendable;
    if (client_ == nullptr) client_ = client;
    policy_ = client_->retryPolicy();
    bool asksContinue = false;
    bool namesType = false;
    for (const std::string& header : request_.headers) {
      headers_ = curl_slist_append(headers_, header.c_str());
      asksContinue = asksContinue || namesHeader(header, "Expect");
      namesType = namesType || namesHeader(header, "Content-Type");
    }
    // The library would otherwise ask large bodies for "100 Continue" on its own, which costs a
    // second with peers that never send it.
    if (!asksContinue) headers_ = curl_slist_append(headers_, "Expect:");
    // A body is text unless the caller says otherwise (an empty "Content-Type:" sends none); the
    // library's own default would label it a form.
    if (!namesType && !request_.body.empty()) {
      headers_ = curl_slist_append(headers_, "Content-Type: text/plain; charset=utf-8");
    }
  }
  ++attempts_;
  easy_ = easy;
  answer_.clear();
  answerTooLarge_ = false;
  errorText_[0] = '\0';

  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText_);
  curl_easy_setopt(easy, CURLOPT_URL, request_.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");  // never the environment's proxy
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, kContinueWaitMs);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent().c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, client_->shareHandle());
  const bool verify = client_->peerCheck() == PeerCheck::kVerify;
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (const TrustPool* trust = client_->trust(); trust != nullptr) {
    // Exactly the pool: no bundle file or folder of the library's own on top of it.
    curl_blob blob{const_cast<char*>(trust->pem.data()), trust->pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);
  if (request_.basicAuth.has_value()) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy, CURLOPT_USERNAME, request_.basicAuth->user.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, request_.basicAuth->password.c_str());
  }

  const std::string& method = request_.method;
  if (method == "POST") {
    // A plain POST, so that a 301/302/303 redirect turns into a GET as browsers do.
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!request_.body.empty() || method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request_.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request_.body.size()));
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  return success();
}

Transfer::AttemptEnd Transfer::endAttempt(CURLcode code) {
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK) return {OutboundAnswer{status, std::move(answer_)}, true};
  std::string reason;
  if (answerTooLarge_) {
    reason = fmt::format("answer larger than {} bytes", limits_.maxAnswerBytes);
  } else {
    reason = errorText_[0] != '\0' ? errorText_ : curl_easy_strerror(code);
  }
  return {Error{fmt::format("{} {}: {}", request_.method, request_.url, reason)}, status != 0};
}

CURL* Transfer::release() {
  CURL* easy = easy_;
  if (easy != nullptr) {
    // The handle may outlive this client: it must not keep the client's share, nor point at this
    // transfer's headers, body or buffers.
    curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
    curl_easy_reset(easy);
  }
  easy_ = nullptr;
  return easy;
}

void Transfer::finish(const OutboundOutcome& outcome) {
  runCompletion(done_, outcome);
  done_ = nullptr;
}

}  // namespace solbrane
