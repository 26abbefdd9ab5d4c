#include "http/listener.h"

#include <netdb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/identity.h"
#include "http/limits.h"
#include "http/memory_budget.h"
#include "http/request_parser.h"
#include "logging/logger.h"
#include "status/counters.h"

namespace solbrane {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
namespace {

// Room for a whole typical request, so that one read takes it in.
constexpr size_t kReadBufferBytes = 8192;
// A header read is given at least this much room: the buffer grows when it has less.
constexpr size_t kLeastHeaderRead = 4096;
// The connections taken at once when several are waiting to be accepted.
constexpr unsigned kAcceptBurst = 128;
// How long a connection whose body was left unread is drained before it is closed, so that
// the client reads its answer rather than a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
// What a client refused for want of header or body memory is told to wait, in seconds.
constexpr std::string_view kRetryAfterSeconds = "5";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

ListenerCounters& counters() { return statusCounters().listener; }

// Counts the answers by class of status (1xx to 5xx); a status outside them counts nowhere.
void countAnswer(const HttpResponse& answer) {
  constexpr unsigned kClassWidth = 100;
  const unsigned statusClass = answer.result_int() / kClassWidth;
  if (statusClass >= 1 && statusClass <= kStatusClassCount) {
    count(counters().requestsByClass[statusClass - 1]);
  }
}

// A connection counted as open for as long as its session runs.
class OpenConnection {
 public:
  OpenConnection() { counters().connectionsOpen.fetch_add(1, std::memory_order_relaxed); }
  ~OpenConnection() { counters().connectionsOpen.fetch_sub(1, std::memory_order_relaxed); }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
};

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

asio::awaitable<HttpResponse> runDeferred(DeferredAnswer work) { co_return work(); }

// The peer's address as text, an IPv4 client of the dual-stack socket in its IPv4 form; empty
// when the connection is already gone.
std::string peerAddress(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// Runs `context` until it is stopped, while it has no work too; a failure escaping a completion
// handler is reported and the thread serves on.
void runContext(asio::io_context& context, const char* name) {
  const auto guard = asio::make_work_guard(context);
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      logger().error("{} - a handler failed: {}", name, e.what());
    } catch (...) {
      logger().error("{} - a handler failed", name);
    }
  }
}

// Threads for the handlers that may block or take long, below the I/O threads' priority: when
// the cores are busy, a large body's decoding gives way to the small requests of the I/O threads.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned count) {
    threads_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        // Best effort: a pool at the common priority still serves.
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWorkerNice);
        runContext(context_, "worker");
      });
    }
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() {
    context_.stop();
    for (auto& thread : threads_) thread.join();
  }
  asio::io_context::executor_type executor() { return context_.get_executor(); }

 private:
  static constexpr int kWorkerNice = 5;
  asio::io_context context_;
  std::vector<std::thread> threads_;
};

// Shared by the sessions of one listener.
struct ServeState {
  ServeState(std::shared_ptr<const Router> r, unsigned workerCount)
      : router(std::move(r)), workers(workerCount) {}
  std::shared_ptr<const Router> router;
  WorkerPool workers;
  MemoryBudget bodyBudget{kBodyBudgetBytes, kLargeBodyBytes};
  MemoryBudget headerBudget{kHeaderBudgetBytes, 0};
  const Timeouts timeouts = listenerTimeouts();
};

// How reading a header ended.
struct HeaderRead {
  bool in = false;                    // the whole header is in the parser
  uint64_t bytes = 0;                 // its size, when in
  std::optional<HttpStatus> refusal;  // otherwise the answer; none when nobody is there for one
};

// Reads requests and writes answers on one connection until either side closes it or a
// time-out passes. A header is read into the connection's buffer, which grows past its
// always-held part only within the header budget and is cut back once the header is in. Each
// request's header is checked by its route before any of its body is read: a refused body is
// never read, an admitted one is read within its route's limit and the body budget.
template <typename Stream>
class Connection {
 public:
  Connection(Stream& stream, ServeState& state)
      : stream_(stream),
        tcp_(beast::get_lowest_layer(stream)),
        state_(state),
        clientAddress_(peerAddress(tcp_.socket())) {
    resizeBuffer(kReadBufferBytes);
  }

  // Serves until the connection is done, then lets go of its memory; true when the client may
  // still be sending bytes nobody read.
  asio::awaitable<bool> serve() {
    const bool unread = co_await serveRequests();
    releaseMemory();
    co_return unread;
  }

 private:
  asio::awaitable<bool> serveRequests() {
    // The first header's time runs from the connection (set by the session, before any TLS
    // handshake); a later one's from its first byte, after the idle wait.
    for (bool first = true;; first = false) {
      if (!first && buffer_.size() == 0) {
        tcp_.expires_after(state_.timeouts.idle);
        auto [idleError, arrived] =
            co_await stream_.async_read_some(buffer_.prepare(kReadBufferBytes), use_tuple);
        if (idleError) co_return false;
        buffer_.commit(arrived);
      }
      if (!first) tcp_.expires_after(state_.timeouts.header);
      const std::optional<bool> next = co_await serveOne();
      if (next) co_return *next;
      // The request has gone with its header: what the connection keeps is its buffer.
      fitBuffer();
      holdAtMost(buffer_.capacity());
    }
  }

  // One request: nothing to go on with the next one, or whether a body was left unread.
  asio::awaitable<std::optional<bool>> serveOne() {
    version_ = 11;
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    const HeaderRead read = co_await readHeader(parser);
    if (!read.in) {
      if (!read.refusal) co_return false;
      releaseMemory();
      co_await refuse(*read.refusal);
      co_return true;
    }
    // The header's bytes now live in the request rather than in the buffer.
    fitBuffer();
    holdAtMost(read.bytes + buffer_.capacity());

    HttpRequest header = parser.release();
    version_ = header.version();
    const bool keepAlive = header.keep_alive();
    const bool continueAsked = version_ >= 11 && asksContinue(header);
    const bool bodyComing = !parser.is_done();
    Router::Admission admission = admit(std::move(header));
    if (auto* refusal = std::get_if<HttpResponse>(&admission)) {
      // The chain stopped on the header: the body is never read, so the connection cannot
      // carry another request after it.
      const bool goOn = co_await write(*refusal, keepAlive && !bodyComing);
      if (goOn && keepAlive && !bodyComing) co_return std::nullopt;
      co_return bodyComing;
    }
    Router::Admitted& admitted = std::get<Router::Admitted>(admission);

    std::optional<MemoryBudget::Share> share;
    if (bodyComing) {
      // A declared length above the route's limit is refused before any of the body is read;
      // a body of undeclared size as soon as it passes the limit.
      if (parser.content_length().value_or(0) > admitted.bodyLimit()) {
        co_await refuse(HttpStatus::payload_too_large);
        co_return true;
      }
      parser.body_limit(admitted.bodyLimit());
      share = state_.bodyBudget.take(parser.content_length().value_or(0));
      if (!share) {
        count(counters().bodiesRefused);
        co_await refuse(HttpStatus::service_unavailable);
        co_return true;
      }
      parser.bodyInto(admitted.context().body());
      if (continueAsked) {
        http::response<http::empty_body> proceed{HttpStatus::continue_, 11};
        tcp_.expires_after(state_.timeouts.write);
        auto [continueError, sent] = co_await http::async_write(stream_, proceed, use_tuple);
        if (continueError) co_return false;
      }
      if (const std::optional<bool> failed = co_await readBody(parser, admitted, *share)) {
        co_return *failed;
      }
    }

    // What the handler lends its answer stays held until the answer is written.
    std::shared_ptr<const void> heldUntilWritten;
    admitted.context().keepHeldIn(&heldUntilWritten);
    HandlerOutcome outcome = finish(std::move(admitted));
    HttpResponse answer;
    if (auto* ready = std::get_if<HttpResponse>(&outcome)) {
      answer = std::move(*ready);
    } else {
      // Blocking work runs on the workers; this connection waits, the I/O thread does not.
      answer = co_await asio::co_spawn(state_.workers.executor(),
                                       runDeferred(std::move(std::get<DeferredAnswer>(outcome))),
                                       asio::use_awaitable);
    }
    share.reset();
    if (co_await write(answer, keepAlive) && keepAlive) co_return std::nullopt;
    co_return false;
  }

  // Reads until the parser has the whole header, within the header time-out set by the
  // caller. The parser takes a header only whole, so an unfinished one is held in the buffer:
  // the buffer grows (doubling, never past the header limit) only with the header budget's
  // leave for what it holds past the always-held part.
  asio::awaitable<HeaderRead> readHeader(RequestParser& parser) {
    HeaderRead read;
    for (;;) {
      // Empty lines before a request line are ignored (a client may end a body with one).
      if (read.bytes == 0) skipEmptyLines();
      if (buffer_.size() > 0) {
        beast::error_code ec;
        const size_t used = parser.put(buffer_.data(), ec);
        if (ec && ec != http::error::need_more) {
          const auto received = buffer_.data();
          read.refusal = refusalOf(
              ec, std::string_view(static_cast<const char*>(received.data()), received.size()));
          if (read.refusal == HttpStatus::request_header_fields_too_large) {
            count(counters().headersRefused);
          }
          co_return read;
        }
        buffer_.consume(used);
        read.bytes += used;
        if (parser.is_header_done()) {
          read.in = true;
          co_return read;
        }
      }
      if (buffer_.capacity() - buffer_.size() < kLeastHeaderRead) {
        const size_t capacity = std::min<size_t>(
            kHeaderLimit, std::max(2 * buffer_.capacity(), buffer_.size() + kLeastHeaderRead));
        if (!holdHeaderBytes(capacity)) {
          count(counters().headersRefused);
          read.refusal = HttpStatus::service_unavailable;
          co_return read;
        }
        resizeBuffer(capacity);
      }
      auto [readError, arrived] = co_await stream_.async_read_some(
          buffer_.prepare(buffer_.capacity() - buffer_.size()), use_tuple);
      if (readError) co_return read;  // closed, reset or timed out: nobody to answer
      buffer_.commit(arrived);
    }
  }

  // Reads the rest of an admitted body, each read within the progress time-out; a body of
  // undeclared size grows its share as it arrives. Nothing when the body is in; otherwise
  // whether the client may still be sending.
  asio::awaitable<std::optional<bool>> readBody(RequestParser& parser, Router::Admitted& admitted,
                                                MemoryBudget::Share& share) {
    const std::string& body = admitted.context().body();
    while (!parser.is_done()) {
      tcp_.expires_after(state_.timeouts.bodyProgress);
      auto [readError, read] = co_await http::async_read_some(stream_, buffer_, parser, use_tuple);
      if (readError) {
        const std::optional<HttpStatus> refusal = refusalOf(readError, {});
        if (!refusal) co_return false;
        co_await refuse(*refusal);
        co_return true;
      }
      if (body.size() > share.bytes() &&
          !share.growTo(std::max<uint64_t>(body.size(), 2 * share.bytes()))) {
        count(counters().bodiesRefused);
        co_await refuse(HttpStatus::service_unavailable);
        co_return true;
      }
    }
    co_return std::nullopt;
  }

  void skipEmptyLines() {
    const auto received = buffer_.data();
    const std::string_view text(static_cast<const char*>(received.data()), received.size());
    buffer_.consume(std::min(text.find_first_not_of("\r\n"), text.size()));
  }

  // Moves the unread bytes into a buffer of exactly `capacity` bytes, so that the connection
  // holds what it accounts for.
  void resizeBuffer(size_t capacity) {
    beast::flat_buffer resized;
    resized.reserve(capacity);
    // While a body is read, Beast grows the buffer for a chunk line or trailer that does not
    // fit: never past this, which refuses a longer one.
    resized.max_size(std::max<size_t>(capacity, kChunkLineLimit));
    resized.commit(asio::buffer_copy(resized.prepare(buffer_.size()), buffer_.data()));
    buffer_ = std::move(resized);
  }

  // Cuts back a buffer that grew past the always-held part, so that a kept-alive connection
  // does not keep a large header's room.
  void fitBuffer() {
    if (buffer_.capacity() > kHeaderBytesAlwaysHeld) {
      resizeBuffer(std::max(kReadBufferBytes, buffer_.size()));
    }
  }

  // Brings the connection's share of the header budget to what holding `bytes` passes the
  // always-held part by; false when the budget refuses it more.
  bool holdHeaderBytes(uint64_t bytes) {
    const uint64_t beyond = bytes > kHeaderBytesAlwaysHeld ? bytes - kHeaderBytesAlwaysHeld : 0;
    if (headerShare_) return headerShare_->growTo(beyond);
    if (beyond == 0) return true;
    headerShare_ = state_.headerBudget.take(beyond);
    return headerShare_.has_value();
  }

  // Lowers the share to what holding `bytes` needs, when it holds more.
  void holdAtMost(uint64_t bytes) {
    if (headerShare_) {
      headerShare_->shrinkTo(bytes > kHeaderBytesAlwaysHeld ? bytes - kHeaderBytesAlwaysHeld : 0);
    }
  }

  void releaseMemory() {
    buffer_ = beast::flat_buffer();
    headerShare_.reset();
  }

  Router::Admission admit(HttpRequest&& header) {
    try {
      return state_.router->admit(std::move(header), clientAddress_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[Recovery] panic recovered while routing: %s\n", e.what());
    }
    return HttpResponse{HttpStatus::internal_server_error, 11};
  }

  HandlerOutcome finish(Router::Admitted&& admitted) {
    try {
      return state_.router->finish(std::move(admitted));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[Recovery] panic recovered while handling: %s\n", e.what());
    }
    return HttpResponse{HttpStatus::internal_server_error, 11};
  }

  static bool asksContinue(const HttpRequest& header) {
    const auto expect = header.find(http::field::expect);
    return expect != header.end() && beast::iequals(expect->value(), "100-continue");
  }

  // A refusal that ends the connection.
  asio::awaitable<void> refuse(HttpStatus status) {
    HttpResponse refusal{status, 11};
    if (status == HttpStatus::service_unavailable) {
      refusal.set(http::field::retry_after, kRetryAfterSeconds);
    }
    co_await write(refusal, false);
  }

  // Writes one answer within the write time-out; false when it could not be written.
  asio::awaitable<bool> write(HttpResponse& answer, bool keepAlive) {
    answer.version(version_);
    answer.keep_alive(keepAlive);
    answer.prepare_payload();
    countAnswer(answer);
    tcp_.expires_after(state_.timeouts.write);
    auto [writeError, written] = co_await http::async_write(stream_, answer, use_tuple);
    co_return !writeError;
  }

  Stream& stream_;
  beast::tcp_stream& tcp_;
  ServeState& state_;
  const std::string clientAddress_;
  beast::flat_buffer buffer_;
  // What the buffer and the request's header hold past the always-held part.
  std::optional<MemoryBudget::Share> headerShare_;
  unsigned version_ = 11;
};

// Where the bytes a closing connection still receives are dropped: one buffer per I/O thread,
// shared by its connections (nothing reads it), large enough that a client still sending costs
// few reads.
constexpr size_t kDropBufferBytes = size_t{16} << 10;
std::array<char, kDropBufferBytes>& dropBuffer() {
  thread_local std::array<char, kDropBufferBytes> buffer;
  return buffer;
}

asio::awaitable<void> plainSession(tcp::socket socket, std::shared_ptr<ServeState> state) {
  const OpenConnection open;
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(state->timeouts.header);
  Connection<beast::tcp_stream> connection(stream, *state);
  const bool bodyUnread = co_await connection.serve();
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (!bodyUnread) co_return;
  // Closing with unread bytes would reset the connection and could destroy the answer before
  // the client reads it: take and drop what still comes, for a short while.
  stream.expires_after(kLingerTime);
  for (;;) {
    auto [drainError, read] =
        co_await stream.async_read_some(asio::buffer(dropBuffer()), use_tuple);
    if (drainError) co_return;
  }
}

asio::awaitable<void> tlsSession(tcp::socket socket, std::shared_ptr<ServeState> state,
                                 std::shared_ptr<asio::ssl::context> context) {
  const OpenConnection open;
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *context);
  beast::get_lowest_layer(stream).expires_after(state->timeouts.header);
  auto [handshakeError] =
      co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (handshakeError) co_return;
  Connection<beast::ssl_stream<beast::tcp_stream>> connection(stream, *state);
  co_await connection.serve();
  beast::get_lowest_layer(stream).expires_after(state->timeouts.write);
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

// Serves an accepted connection on its socket's I/O context.
void startSession(tcp::socket socket, const std::shared_ptr<ServeState>& state,
                  const std::shared_ptr<asio::ssl::context>& tls) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  const auto executor = socket.get_executor();
  if (tls) {
    asio::co_spawn(executor, tlsSession(std::move(socket), state, tls), reportSessionFailure);
  } else {
    asio::co_spawn(executor, plainSession(std::move(socket), state), reportSessionFailure);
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
    startSession(std::move(socket), state, tls);
    // The connections already waiting are taken now: one accept a turn of the I/O thread would
    // let a burst of connections, busy sending, hold a later one back for as many turns.
    for (unsigned taken = 0; taken < kAcceptBurst; ++taken) {
      tcp::socket waiting(*contexts[nextContext]);
      acceptor.accept(waiting, ec);
      if (ec) break;  // none waiting, or a failure that the next accept above meets again
      nextContext = (nextContext + 1) % contexts.size();
      startSession(std::move(waiting), state, tls);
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
  // The accept loop takes the connections already waiting without waiting for more.
  acceptor.non_blocking(true, ec);
  if (ec) return fail("listen");
  return success();
}

}  // namespace

Status serve(const ListenerConfig& config, std::shared_ptr<const Router> router) {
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
  // The acceptor has a context of its own, run by the thread that called serve: a new connection
  // is taken at once, however busy the I/O threads are with the connections they serve.
  asio::io_context acceptContext(1);
  tcp::acceptor acceptor(acceptContext);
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
  auto state = std::make_shared<ServeState>(std::move(router), config.workers);
  asio::co_spawn(acceptContext, acceptLoop(acceptor, contexts, state, tls),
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
                   acceptContext.stop();
                 });

  std::vector<std::thread> pool;
  pool.reserve(contexts.size());
  for (auto& context : contexts) pool.emplace_back(runContext, std::ref(*context), "I/O thread");
  runContext(acceptContext, "accept thread");
  for (auto& thread : pool) thread.join();

  std::lock_guard lock(failureMutex);
  return failure.value_or(Error{"server stopped"});
}

void server(const ListenerConfig& config, std::shared_ptr<const Router> router) {
  const Status ended = serve(config, std::move(router));
  const std::string reason = ended.ok() ? "server stopped" : ended.error().text;
  std::printf("ERROR: %s", reason.c_str());
  logger().fatal("ListenAndServe: {}", reason);
}

}  // namespace solbrane
