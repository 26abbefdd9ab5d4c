// One connection's requests and answers, over any Beast stream: the template the plain and
// the TLS session instantiate, each in its own file.
#pragma once

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "http/answer_head.h"
#include "http/listener_session.h"
#include "http/request_parser.h"

namespace solbrane::listener_detail {

namespace beast = boost::beast;
namespace http = beast::http;

// Room for a whole typical request, so that one read takes it in.
inline constexpr size_t kReadBufferBytes = 8192;
// A header read is given at least this much room: the buffer grows when it has less.
inline constexpr size_t kLeastHeaderRead = 4096;
// An answer header buffer that grew past this (a long header field) is not kept for the next.
inline constexpr size_t kHeadBytesKept = 1024;
// What a client refused for want of header or body memory is told to wait, in seconds.
inline constexpr std::string_view kRetryAfterSeconds = "5";

// A connection counted as open for as long as its session runs.
class OpenConnection {
 public:
  explicit OpenConnection(ListenerCounters& counters) : counters_(counters) {
    counters_.connectionsOpen.fetch_add(1, std::memory_order_relaxed);
  }
  ~OpenConnection() { counters_.connectionsOpen.fetch_sub(1, std::memory_order_relaxed); }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  ListenerCounters& counters_;
};

// Counts the answers by class of status (1xx to 5xx); a status outside them counts nowhere.
void countAnswer(ListenerCounters& counters, const HttpResponse& answer);

// The peer's address as text, an IPv4 client of the dual-stack socket in its IPv4 form; empty
// when the connection is already gone.
std::string peerAddress(const tcp::socket& socket);

// Runs a handler's blocking part; co_spawned on the workers.
asio::awaitable<HttpResponse> runDeferred(DeferredAnswer work);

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
        count(state_.counters.bodiesRefused);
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
      const auto declared = parser.content_length();  // none: chunked
      const std::optional<bool> failed =
          declared ? co_await readDeclaredBody(*declared, admitted.context().body())
                   : co_await readBody(parser, admitted, *share);
      if (failed) co_return *failed;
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
            count(state_.counters.headersRefused);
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
          count(state_.counters.headersRefused);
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

  // Reads a body of declared length (checked against the route's limit and taken from the body
  // budget) straight into `body`, each read within the progress time-out: what the header's
  // read brought along first, then the rest in reads as large as what is missing, without the
  // parser's copy through the connection's buffer. Nothing when the body is in; otherwise
  // whether the client may still be sending (never: a failed read leaves nobody to answer).
  asio::awaitable<std::optional<bool>> readDeclaredBody(uint64_t length, std::string& body) {
    const auto buffered = buffer_.data();
    const size_t ready = std::min<size_t>(buffered.size(), length);
    body.resize(length);
    // Bytes past the body are the next request's: they stay in the buffer.
    size_t filled = asio::buffer_copy(asio::buffer(body.data(), ready), buffered);
    buffer_.consume(filled);
    while (filled < length) {
      tcp_.expires_after(state_.timeouts.bodyProgress);
      auto [readError, read] = co_await stream_.async_read_some(
          asio::buffer(body.data() + filled, length - filled), use_tuple);
      if (readError) co_return false;  // closed, reset or timed out
      filled += read;
    }
    co_return std::nullopt;
  }

  // Reads the rest of an admitted body of undeclared size (chunked) through the parser, each
  // read within the progress time-out, its share growing as it arrives. Nothing when the body is
  // in; otherwise whether the client may still be sending.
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
        count(state_.counters.bodiesRefused);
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
    countAnswer(state_.counters, answer);
    tcp_.expires_after(state_.timeouts.write);
    // Header and body go in one gathered write: walking the generic serializer's buffer
    // sequences took several percent of the processor time for answers of a few hundred bytes.
    head_.clear();
    appendAnswerHead(head_, answer);
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head_),
                                                   asio::buffer(answer.body())};
    auto [writeError, written] = co_await asio::async_write(stream_, pieces, use_tuple);
    if (head_.capacity() > kHeadBytesKept) head_ = std::string();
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
  // The answer's header as sent, reused from answer to answer.
  std::string head_;
};

}  // namespace solbrane::listener_detail
