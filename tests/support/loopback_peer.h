// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks of the outbound client: it answers
// every request with what its handler returns, after the handler's delay, on keep-alive
// connections, in plain text or TLS. Many thousands of connections may wait at once: delays are
// timers, not sleeping threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace solbrane::testing {

struct PeerRequest {
  std::string method;
  std::string target;                                        // as sent, query included
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;

  // The first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

struct PeerAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Location", "/next"}
  std::chrono::milliseconds delay{0};                        // waited before the answer is written
  bool closeWithoutAnswer = false;  // drop the connection after reading the request
};

// An answer with `status` and `body` and nothing else.
inline PeerAnswer peerAnswer(int status, std::string body) {
  PeerAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

struct PeerTls {
  std::filesystem::path certificateFile;  // PEM chain
  std::filesystem::path privateKeyFile;   // PEM key
};

class LoopbackPeer {
 public:
  using Handler = std::function<PeerAnswer(const PeerRequest&)>;

  // Listens on 127.0.0.1 on a free port and serves on its own threads until destroyed.
  explicit LoopbackPeer(Handler handler, std::optional<PeerTls> tls = std::nullopt,
                        int threads = 1);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string origin() const;

  // Requests received so far (complete requests, counted before the handler runs).
  std::size_t requestCount() const;
  std::vector<PeerRequest> requests() const;
  // Connections accepted so far.
  std::size_t connectionCount() const;

  // Whether requests() keeps what arrives (the default). Benchmarks sending many thousands of
  // requests turn it off and read requestCount() only; requests kept before stay.
  void keepRequests(bool keep);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A port on 127.0.0.1 with nothing listening (bound, then released).
std::uint16_t closedLoopbackPort();

}  // namespace solbrane::testing
