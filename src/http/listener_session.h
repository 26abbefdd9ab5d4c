// What the listener's files share: the state of one listener and its two kinds of session. The
// plain and the TLS session are compiled apart (listener_plain.cpp, listener_tls.cpp): each
// instantiates the heavy connection template for its stream alone, so they build in parallel.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/result.h"
#include "http/limits.h"
#include "http/listener.h"
#include "http/memory_budget.h"
#include "http/router.h"
#include "status/counters.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace solbrane::listener_detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Asynchronous steps give their errors as values, never as exceptions.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Runs `context` until it is stopped, while it has no work too; a failure escaping a completion
// handler is reported and the thread serves on.
void runContext(asio::io_context& context, const char* name);

// Threads for the handlers that may block or take long, below the I/O threads' priority: when
// the cores are busy, a large body's decoding gives way to the small requests of the I/O threads.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned count);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();
  asio::io_context::executor_type executor() { return context_.get_executor(); }

 private:
  asio::io_context context_;
  std::vector<std::thread> threads_;
};

// Shared by the sessions of one listener.
struct ServeState {
  ServeState(std::shared_ptr<const Router> r, unsigned workerCount, ListenerCounters& c)
      : router(std::move(r)), counters(c), workers(workerCount) {}
  std::shared_ptr<const Router> router;
  ListenerCounters& counters;
  WorkerPool workers;
  MemoryBudget bodyBudget{kBodyBudgetBytes, kLargeBodyBytes};
  MemoryBudget headerBudget{kHeaderBudgetBytes, 0};
  const Timeouts timeouts = listenerTimeouts();
};

// Serves one accepted connection as HTTP until it is done, then closes it.
asio::awaitable<void> plainSession(tcp::socket socket, std::shared_ptr<ServeState> state);

// The server side of TLS with the configured certificate chain and key.
Result<std::shared_ptr<asio::ssl::context>> makeTlsContext(const ListenerConfig& config);

// Serves one accepted connection as HTTPS: handshake, requests, then the TLS shutdown.
asio::awaitable<void> tlsSession(tcp::socket socket, std::shared_ptr<ServeState> state,
                                 std::shared_ptr<asio::ssl::context> context);

}  // namespace solbrane::listener_detail
