/*
 * Tests an HTTP and HTTPS server on the loopback address that answers through a handler given to
 * it and records what it was asked. A test starts a peer, sends it requests, and compares what
 * comes back with the peer's own counts and recorded requests. The plain HTTP tests use a client
 * that works on raw bytes and keeps what it has received but not yet used, so several answers can
 * be read in turn from one connection. The TLS test uses Asio and Beast, with a certificate made
 * on the spot.
 */
#include "support/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "temp_dir.h"

namespace solbrane::testing {
namespace {

struct RawAnswer {
  int status = 0;
  std::string head;  // status line and header lines, as received
  std::string body;
};

// A blocking client on a plain socket, so that the peer is checked against bytes on the wire
// rather than against the library it is built on. Every read gives up after a few seconds.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // After 5 seconds without data recv fails, so a silent peer makes a test fail instead of hang.
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The outcome is kept, not asserted, because one test expects the connection to be refused.
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) const {
    while (!bytes.empty()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns writing to a
      // closed connection into an error; the default SIGPIPE would end the whole test process.
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }

  // Reads one answer framed by Content-Length; status 0 when the connection ends first.
  RawAnswer readAnswer() {
    RawAnswer answer;
    size_t headEnd = std::string::npos;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return answer;
    }
    // The head keeps the line end of its last header, so a search for "\r\nName: value\r\n" also
    // finds that one. The erase drops all four bytes of the separator.
    answer.head = pending_.substr(0, headEnd + 2);
    pending_.erase(0, headEnd + 4);
    // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9.
    answer.status = std::atoi(answer.head.substr(9, 3).c_str());
    const size_t length = contentLength(answer.head);
    while (pending_.size() < length) {
      // A body cut short counts as no answer at all, so a test cannot take a partial body for a
      // whole one.
      if (!fill()) return RawAnswer{};
    }
    answer.body = pending_.substr(0, length);
    // Only this answer's body is removed; bytes of a following answer stay for the next call.
    pending_.erase(0, length);
    return answer;
  }

  // What arrives until the peer ends the connection (or the read limit passes).
  std::string readToEnd() {
    while (fill()) {
    }
    return std::exchange(pending_, {});
  }

  // Whether the peer closes the connection without sending anything more.
  bool closedQuietly() {
    char byte = 0;
    // 0 is an orderly end. A reset counts as well, since a socket closed with unread input may
    // send one. A read that times out leaves another errno, so a connection that is merely silent
    // gives false.
    const ssize_t got = ::recv(fd_, &byte, 1, 0);
    return pending_.empty() && (got == 0 || (got < 0 && errno == ECONNRESET));
  }

 private:
  // Header names ignore case, so the search runs on a lower-case copy; the offsets are the same,
  // so the digits are read from the original. The leading line end keeps the name from matching in
  // the middle of another header's name. Without the header the length is 0, as for a 100 answer.
  static size_t contentLength(const std::string& head) {
    const std::string name = "\r\ncontent-length: ";
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find(name);
    if (at == std::string::npos) return 0;
    return std::strtoul(head.c_str() + at + name.size(), nullptr, 10);
  }

  // An end of the connection, an error and the time limit all give false, and bytes received
  // earlier stay in pending_.
  bool fill() {
    char chunk[16384];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    pending_.append(chunk, static_cast<size_t>(got));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string pending_;
};

// extraHeaders must be whole lines, each with its own \r\n, because the last \r\n added here is
// the blank line that ends the head.
std::string get(const std::string& target, const std::string& extraHeaders = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

PeerAnswer answerWith(int status, std::string body) {
  PeerAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

TEST(LoopbackPeerTest, AnswersWithTheHandlersStatusBodyAndHeaders) {
  LoopbackPeer peer([](const PeerRequest& request) {
    PeerAnswer answer = answerWith(201, "made " + request.header("x-item"));
    answer.headers = {{"Location", "/next"}, {"X-Trace", "abc"}};
    return answer;
  });
  EXPECT_EQ(peer.origin(), "http://127.0.0.1:" + std::to_string(peer.port()));

  RawClient client(peer.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(get("/things?id=7", "X-Item: seven\r\n")));
  const RawAnswer answer = client.readAnswer();

  EXPECT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body, "made seven");
  EXPECT_NE(answer.head.find("\r\nLocation: /next\r\n"), std::string::npos) << answer.head;
  EXPECT_NE(answer.head.find("\r\nX-Trace: abc\r\n"), std::string::npos) << answer.head;
  // The handler sets no length: the peer adds it, 10 for "made seven".
  EXPECT_NE(answer.head.find("\r\nContent-Length: 10\r\n"), std::string::npos) << answer.head;

  const std::vector<PeerRequest> seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/things?id=7");
  // Lookup ignores case: the header is sent as X-Item and found as x-item and X-ITEM. The recorded
  // list still keeps the name as it was sent, in order after Host.
  EXPECT_EQ(seen[0].header("X-ITEM"), "seven");
  EXPECT_EQ(seen[0].header("missing"), "");
  ASSERT_EQ(seen[0].headers.size(), 2u);
  EXPECT_EQ(seen[0].headers[1].first, "X-Item");
}

TEST(LoopbackPeerTest, KeepsTheConnectionAliveBetweenRequests) {
  // Echoing the target ties each answer to its request, so answers out of step would be noticed.
  LoopbackPeer peer([](const PeerRequest& request) { return answerWith(200, request.target); });
  RawClient client(peer.port());
  ASSERT_TRUE(client.connected());

  ASSERT_TRUE(client.send(get("/one")));
  EXPECT_EQ(client.readAnswer().body, "/one");
  // The five bytes of the body must be consumed with this request; left over, they would be taken
  // for the start of the next one.
  const std::string upload = "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  ASSERT_TRUE(client.send(upload));
  EXPECT_EQ(client.readAnswer().body, "/two");
  // Asked to close, the peer answers and then ends the connection.
  ASSERT_TRUE(client.send(get("/three", "Connection: close\r\n")));
  const RawAnswer last = client.readAnswer();
  EXPECT_EQ(last.body, "/three");
  EXPECT_NE(last.head.find("\r\nConnection: close\r\n"), std::string::npos) << last.head;
  EXPECT_TRUE(client.closedQuietly());

  // Three requests over a single connection show that the peer kept it open between them.
  EXPECT_EQ(peer.connectionCount(), 1u);
  EXPECT_EQ(peer.requestCount(), 3u);
  const std::vector<PeerRequest> seen = peer.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "hello");
}

TEST(LoopbackPeerTest, OneThreadServesManyDelayedAnswersAtOnce) {
  constexpr int kConnections = 200;
  // Both are used by reference in the handler, so they are declared before the peer and outlive
  // it.
  std::mutex mutex;
  std::set<std::thread::id> threads;
  LoopbackPeer peer([&](const PeerRequest&) {
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    PeerAnswer answer = answerWith(200, "late");
    answer.delay = std::chrono::milliseconds(100);
    return answer;
  });

  // Every request is sent before any answer is read: the answers can only all arrive if the
  // peer waits on the delays side by side.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<RawClient>(peer.port()));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send(get("/slow/" + std::to_string(i))));
  }
  int answered = 0;
  // Reading in the order of sending is enough: an answer that arrives early waits in its own
  // socket.
  for (auto& client : clients) {
    const RawAnswer answer = client->readAnswer();
    if (answer.status == 200 && answer.body == "late") ++answered;
  }

  EXPECT_EQ(answered, kConnections);
  EXPECT_EQ(peer.requestCount(), static_cast<size_t>(kConnections));
  EXPECT_EQ(peer.connectionCount(), static_cast<size_t>(kConnections));
  // The peer is still running here and its handler writes to the set from another thread, so
  // reading it takes the same lock.
  std::lock_guard lock(mutex);
  EXPECT_EQ(threads.size(), 1u);
}

TEST(LoopbackPeerTest, DropsTheConnectionWhenToldToAnswerNothing) {
  LoopbackPeer peer([](const PeerRequest&) {
    PeerAnswer answer = answerWith(200, "never sent");
    answer.closeWithoutAnswer = true;
    return answer;
  });
  RawClient client(peer.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(get("/gone")));
  EXPECT_TRUE(client.closedQuietly());
  // The request is counted even though it gets no answer.
  EXPECT_EQ(peer.requestCount(), 1u);
}

TEST(LoopbackPeerTest, InvitesTheBodyOfALargeUploadThatExpectsContinue) {
  LoopbackPeer peer([](const PeerRequest& request) {
    return answerWith(200, std::to_string(request.body.size()));
  });
  // Turns off recording but not counting: at the end requestCount is 1 while requests() is empty.
  peer.keepRequests(false);
  const std::string body(3 << 20, 'x');  // past Beast's default limit of 1 MiB
  RawClient client(peer.port());
  ASSERT_TRUE(client.connected());

  ASSERT_TRUE(
      client.send("PUT /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n"));
  // The body is held back until this interim answer arrives. It has no Content-Length, so it is
  // read as an empty body and the final answer follows separately.
  const RawAnswer interim = client.readAnswer();
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(client.send(body));
  const RawAnswer final = client.readAnswer();
  EXPECT_EQ(final.status, 200);
  EXPECT_EQ(final.body, std::to_string(body.size()));
  EXPECT_EQ(peer.requestCount(), 1u);
  EXPECT_TRUE(peer.requests().empty());
}

TEST(LoopbackPeerTest, EndsPromptlyWhileAnswersAreStillDelayed) {
  // Declared outside the block so that the client outlives the peer and can see how its connection
  // ends.
  std::unique_ptr<RawClient> client;
  {
    LoopbackPeer peer([](const PeerRequest&) {
      PeerAnswer answer = answerWith(200, "too late");
      answer.delay = std::chrono::hours(1);
      return answer;
    });
    client = std::make_unique<RawClient>(peer.port());
    ASSERT_TRUE(client->send(get("/wait")));
    // Waits up to 500 × 10 ms = 5 s for the request to be counted. Without this the peer could end
    // before reading it, and no delayed answer would be pending.
    for (int i = 0; i < 500 && peer.requestCount() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(peer.requestCount(), 1u);
  }
  // Had the destructor waited for the delay, the test would not get here.
  EXPECT_TRUE(client->closedQuietly());
}

TEST(LoopbackPeerTest, NothingListensOnAClosedPort) {
  RawClient client(closedLoopbackPort());
  EXPECT_FALSE(client.connected());
}

TEST(LoopbackPeerTest, ServesOverTlsWithTheGivenCertificate) {
  const TempDir dir;
  const auto certificate = dir.path() / "peer.crt";
  const auto key = dir.path() / "peer.key";
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
      " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key.string() + "' -out '" + certificate.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);  // NOLINT(concurrency-mt-unsafe): test set-up

  LoopbackPeer peer([](const PeerRequest& request) { return answerWith(200, request.target); },
                    PeerTls{certificate, key}, 2);
  EXPECT_EQ(peer.origin(), "https://127.0.0.1:" + std::to_string(peer.port()));

  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  // The certificate is self-signed, so it serves as its own authority and is loaded as the root to
  // verify against.
  context.load_verify_file(certificate.string());
  context.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
  // verify_peer alone checks the chain; this callback also checks that the certificate was issued
  // for the address being called.
  stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  stream.next_layer().connect({asio::ip::address_v4::loopback(), peer.port()});
  stream.handshake(asio::ssl::stream_base::client);

  // One buffer for both answers, because a read may take in bytes beyond the answer it returns,
  // and the next read has to find them.
  boost::beast::flat_buffer buffer;
  for (const std::string target : {"/secure/1", "/secure/2"}) {
    http::request<http::string_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    http::write(stream, request);
    http::response<http::string_body> answer;
    http::read(stream, buffer, answer);
    EXPECT_EQ(answer.result_int(), 200u);
    EXPECT_EQ(answer.body(), target);
  }
  // Both requests used the same TLS stream. This is checked before the plain client below adds a
  // connection.
  EXPECT_EQ(peer.connectionCount(), 1u);

  // A client that does not speak TLS costs its own connection only.
  RawClient plain(peer.port());
  ASSERT_TRUE(plain.send(get("/plain")));
  // The peer may send some bytes back, such as a TLS alert, so the check is only that no HTTP
  // answer is among them.
  EXPECT_EQ(plain.readToEnd().find("HTTP/"), std::string::npos);
  // Still the two requests made over TLS: the plain one was not counted.
  EXPECT_EQ(peer.requestCount(), 2u);
}

}  // namespace
}  // namespace solbrane::testing
