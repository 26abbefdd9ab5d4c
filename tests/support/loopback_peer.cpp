#include "support/loopback_peer.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace solbrane::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace {

constexpr std::uint32_t kHeaderLimit = 1 << 20;
// The client under test uploads large result files; Beast's own limit is 1 MiB.
constexpr std::uint64_t kBodyLimit = 64ull << 20;
constexpr auto kAcceptPause = std::chrono::milliseconds(10);
// A TLS client that never answers our close_notify must not keep the connection forever.
constexpr auto kTlsShutdownLimit = std::chrono::seconds(1);
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::shared_ptr<asio::ssl::context> makeTlsContext(const PeerTls& tls) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  context->use_certificate_chain_file(tls.certificateFile.string(), ec);
  if (ec) {
    throw std::runtime_error("loopback peer: " + tls.certificateFile.string() + ": " +
                             ec.message());
  }
  context->use_private_key_file(tls.privateKeyFile.string(), asio::ssl::context::pem, ec);
  if (ec) {
    throw std::runtime_error("loopback peer: " + tls.privateKeyFile.string() + ": " + ec.message());
  }
  return context;
}

void reportFailure(const char* where, const std::exception_ptr& thrown) {
  if (!thrown) return;
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "loopback peer: %s: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "loopback peer: %s: unknown failure\n", where);
  }
}

bool isBodyless(unsigned status) { return status < 200 || status == 204 || status == 304; }

}  // namespace

std::string PeerRequest::header(std::string_view name) const {
  for (const auto& [fieldName, value] : headers) {
    if (beast::iequals(fieldName, name)) return value;
  }
  return {};
}

// The members are declared so that the I/O context goes before what its pending coroutines
// refer to (handler, TLS context, records) and after the acceptor that lives on it.
struct LoopbackPeer::State {
  explicit State(Handler h) : handler(std::move(h)) {}

  Handler handler;
  std::shared_ptr<asio::ssl::context> tls;

  std::atomic<std::size_t> requestCount{0};
  std::atomic<std::size_t> connectionCount{0};
  std::atomic<bool> keepRequests{true};
  mutable std::mutex requestsMutex;
  std::vector<PeerRequest> requests;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::vector<std::thread> threads;

  // How a connection's request loop ended, which decides how the connection is closed.
  enum class Ending {
    kClientGone,  // closed, reset or malformed: nothing more to say
    kAnswered,    // the last answer said "Connection: close"
    kDropped,     // the handler asked to drop the connection unanswered
  };

  // Records the request, then asks the handler; a failing handler answers 500.
  PeerAnswer answerFor(const PeerRequest& request);
  asio::awaitable<void> acceptLoop();
  template <typename Stream>
  asio::awaitable<Ending> serveRequests(Stream& stream);
  asio::awaitable<void> plainSession(tcp::socket socket);
  asio::awaitable<void> tlsSession(tcp::socket socket);
};

PeerAnswer LoopbackPeer::State::answerFor(const PeerRequest& request) {
  if (keepRequests.load()) {
    std::lock_guard lock(requestsMutex);
    requests.push_back(request);
  }
  ++requestCount;
  try {
    return handler(request);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "loopback peer: handler failed on %s: %s\n", request.target.c_str(),
                 e.what());
  } catch (...) {
    std::fprintf(stderr, "loopback peer: handler failed on %s\n", request.target.c_str());
  }
  PeerAnswer failed;
  failed.status = 500;
  return failed;
}

template <typename Stream>
asio::awaitable<LoopbackPeer::State::Ending> LoopbackPeer::State::serveRequests(Stream& stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    auto [headerError, headerBytes] =
        co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (headerError) co_return Ending::kClientGone;

    // The client holds the body back until it hears that it is welcome.
    const auto& head = parser.get();
    if (head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue")) {
      http::response<http::empty_body> proceed{http::status::continue_, head.version()};
      auto [continueError, continueBytes] = co_await http::async_write(stream, proceed, use_tuple);
      if (continueError) co_return Ending::kClientGone;
    }
    if (!parser.is_done()) {
      auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
      if (bodyError) co_return Ending::kClientGone;
    }

    http::request<http::string_body> message = parser.release();
    PeerRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    const bool headOnly = message.method() == http::verb::head;
    PeerAnswer reply = answerFor(request);

    if (reply.delay.count() > 0) {
      asio::steady_timer wait(co_await asio::this_coro::executor, reply.delay);
      co_await wait.async_wait(use_tuple);
    }
    if (reply.closeWithoutAnswer) co_return Ending::kDropped;

    http::response<http::string_body> answer;
    answer.version(message.version());
    try {
      answer.result(static_cast<unsigned>(reply.status));
    } catch (const std::exception&) {
      std::fprintf(stderr, "loopback peer: status %d cannot be sent, answering 500\n",
                   reply.status);
      answer.result(http::status::internal_server_error);
      reply.body.clear();
    }
    for (const auto& [name, value] : reply.headers) answer.insert(name, value);
    // The handler may close the connection by answering "Connection: close" itself.
    const bool keepAlive = message.keep_alive() && answer.keep_alive();
    answer.keep_alive(keepAlive);
    // A 1xx, 204 or 304 answer carries no body and no length of its own.
    if (!isBodyless(answer.result_int())) {
      answer.body() = std::move(reply.body);
      answer.prepare_payload();
    }

    boost::system::error_code writeError;
    if (headOnly) {
      http::response_serializer<http::string_body> serializer(answer);
      std::tie(writeError, std::ignore) =
          co_await http::async_write_header(stream, serializer, use_tuple);
    } else {
      std::tie(writeError, std::ignore) = co_await http::async_write(stream, answer, use_tuple);
    }
    if (writeError) co_return Ending::kClientGone;
    if (!keepAlive) co_return Ending::kAnswered;
  }
}

asio::awaitable<void> LoopbackPeer::State::plainSession(tcp::socket socket) {
  const Ending ending = co_await serveRequests(socket);
  boost::system::error_code ignored;
  if (ending == Ending::kAnswered) socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

asio::awaitable<void> LoopbackPeer::State::tlsSession(tcp::socket socket) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
  auto [handshakeError] =
      co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (handshakeError) co_return;  // the socket closes with the stream
  const Ending ending = co_await serveRequests(stream);
  if (ending == Ending::kAnswered) {
    // Say close_notify, but give up on the client's reply after a while. The guard runs on
    // this connection's strand, as this coroutine does, and checks that the stream still exists.
    auto finished = std::make_shared<bool>(false);
    asio::steady_timer guard(stream.get_executor(), kTlsShutdownLimit);
    guard.async_wait([finished, &stream](const boost::system::error_code& ec) {
      if (!ec && !*finished) stream.next_layer().cancel();
    });
    co_await stream.async_shutdown(use_tuple);
    *finished = true;
  }
  boost::system::error_code ignored;
  stream.next_layer().close(ignored);
}

asio::awaitable<void> LoopbackPeer::State::acceptLoop() {
  for (;;) {
    // Each connection on a strand of its own: its coroutine and its guard timer never overlap,
    // while different connections use every I/O thread.
    tcp::socket socket(asio::make_strand(io));
    auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: the connections in hand will end and free them.
      std::fprintf(stderr, "loopback peer: accept: %s\n", ec.message().c_str());
      asio::steady_timer pause(io, kAcceptPause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    ++connectionCount;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto executor = socket.get_executor();
    const auto report = [](const std::exception_ptr& thrown) {
      reportFailure("connection", thrown);
    };
    if (tls) {
      asio::co_spawn(executor, tlsSession(std::move(socket)), report);
    } else {
      asio::co_spawn(executor, plainSession(std::move(socket)), report);
    }
  }
}

LoopbackPeer::LoopbackPeer(Handler handler, std::optional<PeerTls> tls, int threads)
    : state_(std::make_unique<State>(std::move(handler))) {
  if (tls) state_->tls = makeTlsContext(*tls);

  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen(asio::socket_base::max_listen_connections);
  state_->port = state_->acceptor.local_endpoint().port();

  asio::co_spawn(state_->io, state_->acceptLoop(),
                 [](const std::exception_ptr& thrown) { reportFailure("accept loop", thrown); });
  const auto runIo = [](asio::io_context& io) {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "loopback peer: I/O thread: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "loopback peer: I/O thread: unknown failure\n");
      }
    }
  };
  // The accept loop always has an accept pending, so run() returns only on stop().
  for (int i = 0; i < std::max(1, threads); ++i) {
    state_->threads.emplace_back(runIo, std::ref(state_->io));
  }
}

LoopbackPeer::~LoopbackPeer() {
  // Stopping abandons whatever is pending, delayed answers included; destroying the context
  // then destroys the connections' coroutines, which closes their sockets.
  state_->io.stop();
  for (auto& thread : state_->threads) thread.join();
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

std::uint16_t LoopbackPeer::port() const { return state_->port; }

std::string LoopbackPeer::origin() const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::size_t LoopbackPeer::requestCount() const { return state_->requestCount.load(); }

std::vector<PeerRequest> LoopbackPeer::requests() const {
  std::lock_guard lock(state_->requestsMutex);
  return state_->requests;
}

std::size_t LoopbackPeer::connectionCount() const { return state_->connectionCount.load(); }

void LoopbackPeer::keepRequests(bool keep) { state_->keepRequests.store(keep); }

std::uint16_t closedLoopbackPort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

}  // namespace solbrane::testing
