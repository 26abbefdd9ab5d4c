// The plain HTTP session: the connection template over a TCP stream, compiled apart from the TLS
// one.
#include "http/listener_session.h"

#include <array>
#include <chrono>

#include "http/listener_connection.h"

namespace solbrane::listener_detail {
namespace {

// How long a connection whose body was left unread is drained before it is closed, so that
// the client reads its answer rather than a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);

// Where the bytes a closing connection still receives are dropped: one buffer per I/O thread,
// shared by its connections (nothing reads it), large enough that a client still sending costs
// few reads.
constexpr size_t kDropBufferBytes = size_t{16} << 10;
std::array<char, kDropBufferBytes>& dropBuffer() {
  thread_local std::array<char, kDropBufferBytes> buffer;
  return buffer;
}

}  // namespace

asio::awaitable<void> plainSession(tcp::socket socket, std::shared_ptr<ServeState> state) {
  const OpenConnection open(state->counters);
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

}  // namespace solbrane::listener_detail
