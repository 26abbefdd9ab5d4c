#include "http/listener.h"

#include <netdb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/identity.h"
#include "core/number_text.h"
#include "http/listener_session.h"
#include "logging/logger.h"
#include "status/counters.h"

namespace solbrane {
namespace listener_detail {

void countAnswer(ListenerCounters& counters, const HttpResponse& answer) {
  constexpr unsigned kClassWidth = 100;
  const unsigned statusClass = answer.result_int() / kClassWidth;
  if (statusClass >= 1 && statusClass <= kStatusClassCount) {
    count(counters.requestsByClass[statusClass - 1]);
  }
}

asio::awaitable<HttpResponse> runDeferred(DeferredAnswer work) { co_return work(); }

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

WorkerPool::WorkerPool(unsigned count) {
  // Below the I/O threads' priority; best effort: a pool at the common priority still serves.
  constexpr int kWorkerNice = 5;
  threads_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    threads_.emplace_back([this] {
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWorkerNice);
      runContext(context_, "worker");
    });
  }
}

WorkerPool::~WorkerPool() {
  context_.stop();
  for (auto& thread : threads_) thread.join();
}

namespace {

// The connections taken at once when several are waiting to be accepted.
constexpr unsigned kAcceptBurst = 128;

Result<unsigned short> resolvePort(const std::string& text) {
  if (const std::optional<unsigned> value = wholeNumber<unsigned>(text)) {
    if (*value > 65535) return Error{fmt::format("listen tcp :{}: invalid port", text)};
    return static_cast<unsigned short>(*value);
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
}  // namespace listener_detail

using listener_detail::acceptLoop;
using listener_detail::makeTlsContext;
using listener_detail::openAcceptor;
using listener_detail::resolvePort;
using listener_detail::runContext;
using listener_detail::ServeState;
using listener_detail::tcp;
namespace asio = boost::asio;

Status serve(const ListenerConfig& config, std::shared_ptr<const Router> router,
             ListenerCounters& counters) {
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
  auto state = std::make_shared<ServeState>(std::move(router), config.workers, counters);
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

void server(const ListenerConfig& config, std::shared_ptr<const Router> router,
            ListenerCounters& counters) {
  const Status ended = serve(config, std::move(router), counters);
  const std::string reason = ended.ok() ? "server stopped" : ended.error().text;
  std::printf("ERROR: %s", reason.c_str());
  logger().fatal("ListenAndServe: {}", reason);
}

}  // namespace solbrane
