#include "http/listener.h"

#include <netdb.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/identity.h"
#include "http/request_parser.h"
#include "logging/logger.h"

namespace solbrane {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace {

constexpr uint32_t kHeaderLimit = 1 << 20;
constexpr uint64_t kBodyLimit = 64ull << 20;
// Room for a whole typical request, so that one read takes it in.
constexpr size_t kReadBufferBytes = 8192;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

Result<unsigned short> resolvePort(const std::string& text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
    if (value > 65535) return Error{fmt::format("listen tcp :{}: invalid port", text)};
    return static_cast<unsigned short>(value);
  }
  servent entry{};
  servent* found = nullptr;
  std::vector<char> buffer(4096);
  if (getservbyname_r(text.c_str(), "tcp", &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    return static_cast<unsigned short>(ntohs(static_cast<uint16_t>(found->s_port)));
  }
  return Error{fmt::format("listen tcp :{}: unknown port", text)};
}

Result<std::shared_ptr<asio::ssl::context>> makeTlsContext(const ListenerConfig& config) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set1_groups_list(native, "P-521:P-384:P-256") != 1 ||
      SSL_CTX_set_cipher_list(native,
                              "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA:"
                              "AES256-GCM-SHA384:AES256-SHA") != 1) {
    return Error{"tls: the configured curves or cipher suites are not available"};
  }
  boost::system::error_code ec;
  context->use_certificate_chain_file(config.certificateFile.string(), ec);
  if (ec) return Error{fmt::format("open {}: {}", config.certificateFile.string(), ec.message())};
  context->use_private_key_file(config.privateKeyFile.string(), asio::ssl::context::pem, ec);
  if (ec) return Error{fmt::format("open {}: {}", config.privateKeyFile.string(), ec.message())};
  return context;
}

HandlerOutcome callHandler(const RequestHandler& handler, HttpRequest&& request) {
  const std::string target(request.target());
  try {
    return handler(std::move(request));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Recovery] panic recovered on %s: %s\n", target.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "[Recovery] panic recovered on %s\n", target.c_str());
  }
  return HttpResponse{HttpStatus::internal_server_error, 11};
}

asio::awaitable<HttpResponse> runDeferred(DeferredAnswer work) { co_return work(); }

// Shared by the sessions of one listener.
struct ServeState {
  ServeState(RequestHandler h, unsigned workerCount)
      : handler(std::move(h)), workers(workerCount) {}
  RequestHandler handler;
  asio::thread_pool workers;
};

// Reads requests and writes answers on one connection until either side closes it.
template <typename Stream>
asio::awaitable<void> serveConnection(Stream& stream, ServeState& state) {
  beast::flat_buffer buffer;
  buffer.reserve(kReadBufferBytes);
  for (;;) {
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    auto [readError, readBytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (readError == http::error::header_limit || readError == http::error::body_limit) {
      const bool headers = readError == http::error::header_limit;
      HttpResponse refusal{
          headers ? HttpStatus::request_header_fields_too_large : HttpStatus::payload_too_large,
          11};
      refusal.version(11);
      refusal.keep_alive(false);
      refusal.prepare_payload();
      co_await http::async_write(stream, refusal, use_tuple);
      co_return;
    }
    if (readError) co_return;  // closed, reset or malformed: nothing to answer

    HttpRequest request = parser.release();
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();
    HandlerOutcome outcome = callHandler(state.handler, std::move(request));
    HttpResponse answer;
    if (auto* ready = std::get_if<HttpResponse>(&outcome)) {
      answer = std::move(*ready);
    } else {
      // Blocking work runs on the workers; this connection waits, the I/O thread does not.
      answer = co_await asio::co_spawn(state.workers,
                                       runDeferred(std::move(std::get<DeferredAnswer>(outcome))),
                                       asio::use_awaitable);
    }
    answer.version(version);
    answer.keep_alive(keepAlive);
    answer.prepare_payload();
    auto [writeError, written] = co_await http::async_write(stream, answer, use_tuple);
    if (writeError || !keepAlive) co_return;
  }
}

asio::awaitable<void> plainSession(tcp::socket socket, std::shared_ptr<ServeState> state) {
  beast::tcp_stream stream(std::move(socket));
  co_await serveConnection(stream, *state);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> tlsSession(tcp::socket socket, std::shared_ptr<ServeState> state,
                                 std::shared_ptr<asio::ssl::context> context) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *context);
  auto [handshakeError] =
      co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (handshakeError) co_return;
  co_await serveConnection(stream, *state);
  co_await stream.async_shutdown(use_tuple);
}

// A failure that escapes a connection ends that connection only, with a report.
void reportSessionFailure(const std::exception_ptr& thrown) {
  if (!thrown) return;
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    logger().error("connection ended by a failure: {}", e.what());
  } catch (...) {
    logger().error("connection ended by a failure");
  }
}

// Accepts until a failure that retrying cannot mend; running out of descriptors is waited out.
// Connections are dealt round-robin to the I/O contexts, one per thread, so that a connection
// stays on one thread and the threads share no scheduler lock.
asio::awaitable<Status> acceptLoop(tcp::acceptor& acceptor,
                                   std::vector<std::unique_ptr<asio::io_context>>& contexts,
                                   std::shared_ptr<ServeState> state,
                                   std::shared_ptr<asio::ssl::context> tls) {
  auto backoff = std::chrono::milliseconds(0);
  size_t nextContext = 0;
  for (;;) {
    asio::io_context& target = *contexts[nextContext];
    nextContext = (nextContext + 1) % contexts.size();
    auto [ec, socket] = co_await acceptor.async_accept(target, use_tuple);
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                           std::chrono::milliseconds(1000));
        asio::steady_timer timer(acceptor.get_executor(), backoff);
        co_await timer.async_wait(use_tuple);
        continue;
      }
      co_return Error{fmt::format("accept: {}", ec.message())};
    }
    backoff = std::chrono::milliseconds(0);
    socket.set_option(tcp::no_delay(true), ec);
    const auto executor = socket.get_executor();
    if (tls) {
      asio::co_spawn(executor, tlsSession(std::move(socket), state, tls), reportSessionFailure);
    } else {
      asio::co_spawn(executor, plainSession(std::move(socket), state), reportSessionFailure);
    }
  }
}

Status openAcceptor(tcp::acceptor& acceptor, unsigned short port, const std::string& portText) {
  boost::system::error_code ec;
  const auto fail = [&](std::string_view step) {
    return Error{fmt::format("listen tcp :{}: {}: {}", portText, step, ec.message())};
  };
  // Every interface: a dual-stack IPv6 socket, or IPv4 alone where IPv6 is missing.
  tcp::endpoint endpoint(asio::ip::address_v6::any(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) {
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return fail("socket");
  } else {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return success();
}

}  // namespace

Status serve(const ListenerConfig& config, RequestHandler handler) {
  std::printf("KestrovaSolbrane %s (%s) running on %s%s:%s\n", config.typeServer.c_str(),
              std::string(kVersion).c_str(), config.tls ? "https://" : "http://",
              config.bannerAddress.c_str(), config.port.c_str());
  std::fflush(stdout);

  const Result<unsigned short> port = resolvePort(config.port);
  if (!port.ok()) return port.error();

  const unsigned threads =
      config.threads > 0 ? config.threads : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  contexts.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context& io = *contexts.front();
  tcp::acceptor acceptor(io);
  if (Status opened = openAcceptor(acceptor, port.value(), config.port); !opened.ok()) {
    return opened;
  }
  std::shared_ptr<asio::ssl::context> tls;
  if (config.tls) {
    auto context = makeTlsContext(config);
    if (!context.ok()) return context.error();
    tls = std::move(context.value());
  }

  std::mutex failureMutex;
  std::optional<Error> failure;
  auto state = std::make_shared<ServeState>(std::move(handler), config.workers);
  asio::co_spawn(io, acceptLoop(acceptor, contexts, state, tls),
                 [&](const std::exception_ptr& thrown, const Status& ended) {
                   std::lock_guard lock(failureMutex);
                   if (thrown) {
                     try {
                       std::rethrow_exception(thrown);
                     } catch (const std::exception& e) {
                       failure = Error{e.what()};
                     } catch (...) {
                       failure = Error{"the accept loop failed"};
                     }
                   } else if (!ended.ok()) {
                     failure = ended.error();
                   }
                   for (auto& context : contexts) context->stop();
                 });

  // A failure escaping a completion handler is reported and the thread serves on.
  const auto runIo = [](asio::io_context& context) {
    // Connections come and go: keep running while there are none.
    const auto guard = asio::make_work_guard(context);
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        logger().error("I/O thread - a handler failed: {}", e.what());
      } catch (...) {
        logger().error("I/O thread - a handler failed");
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back(runIo, std::ref(*contexts[i]));
  runIo(io);
  for (auto& thread : pool) thread.join();

  std::lock_guard lock(failureMutex);
  return failure.value_or(Error{"server stopped"});
}

void server(const ListenerConfig& config, RequestHandler handler) {
  const Status ended = serve(config, std::move(handler));
  const std::string reason = ended.ok() ? "server stopped" : ended.error().text;
  std::printf("ERROR: %s", reason.c_str());
  logger().fatal("ListenAndServe: {}", reason);
}

}  // namespace solbrane
