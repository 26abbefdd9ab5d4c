#include "outbound/client.h"

#include <curl/curl.h>

#include <array>
#include <mutex>

namespace solbrane {

struct OutboundClient::Locks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes;
};

namespace {

void lockShared(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* user) {
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).lock();
}

void unlockShared(CURL* /*handle*/, curl_lock_data data, void* user) {
  static_cast<std::array<std::mutex, CURL_LOCK_DATA_LAST>*>(user)->at(data).unlock();
}

// libcurl's global state is set up once, before any handle exists.
void initialiseCurlOnce() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
}

}  // namespace

OutboundClient::OutboundClient(std::shared_ptr<const TrustPool> trust, PeerCheck peerCheck)
    : trust_(std::move(trust)), peerCheck_(peerCheck), locks_(std::make_unique<Locks>()) {
  initialiseCurlOnce();
  CURLSH* share = curl_share_init();
  if (share != nullptr) {
    // Cookies last as long as the client; TLS sessions are reused between its connections.
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lockShared);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlockShared);
    curl_share_setopt(share, CURLSHOPT_USERDATA, &locks_->mutexes);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  share_ = share;
}

OutboundClient::~OutboundClient() {
  if (share_ != nullptr) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

ClientSlot::ClientSlot() : client_(std::make_shared<OutboundClient>()) {}

}  // namespace solbrane
