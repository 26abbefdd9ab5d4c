// A relay sends for months: what a delivery allocates must be given back once it has ended,
// whether the peer answers or refuses the connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "outbound/delivery_engine.h"
#include "support/loopback_peer.h"
#include "support/steady_load.h"

namespace solbrane {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackPeer;
using testing::PeerAnswer;
using testing::PeerRequest;

struct Sink {
  const char* name;
  bool refusing;          // a closed port instead of a peer answering 200
  std::uint32_t retries;  // each waits in the retry heap for a moment
};

class DeliveryMemory : public ::testing::TestWithParam<Sink> {};

TEST_P(DeliveryMemory, IsGivenBackOnceTheQueueEmpties) {
  LoopbackPeer peer([](const PeerRequest&) { return PeerAnswer{}; });
  peer.keepRequests(false);
  const std::string origin =
      GetParam().refusing ? "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort())
                          : peer.origin();
  auto client = std::make_shared<OutboundClient>();
  client->setRetryPolicy({.retries = GetParam().retries, .wait = 1ms});
  DeliveryEngine engine({}, [&client] { return client; });
  const Delivery prototype{.connector = "send2Elastic",
                           .resultName = "result",
                           .request = {.method = "POST",
                                       .url = origin + "/_bulk",
                                       .headers = {"Content-Type: application/x-ndjson"},
                                       .body = std::string(512, 'r'),
                                       .basicAuth = std::nullopt},
                           .done = nullptr};
  constexpr std::size_t kWindow = 1'000;

  // Warm-up: the pooled handles, connections and caches exist before the first measure.
  ASSERT_TRUE(testing::sendAndDrain(engine, prototype, 5'000, kWindow, 30s));
  const std::int64_t before = testing::allocatedBytes();
  constexpr std::size_t kDeliveries = 30'000;
  ASSERT_TRUE(testing::sendAndDrain(engine, prototype, kDeliveries, kWindow, 60s));
  const std::int64_t grown = testing::allocatedBytes() - before;

  // Two bytes a delivery at most (60 KB over the run): a leak of a few bytes each fails.
  EXPECT_LT(grown, static_cast<std::int64_t>(2 * kDeliveries))
      << GetParam().name << ": " << grown << " bytes more allocated after " << kDeliveries
      << " deliveries (" << static_cast<double>(grown) / kDeliveries << " per delivery)";
  EXPECT_EQ(engine.stats().dropped, 0U);
}

INSTANTIATE_TEST_SUITE_P(Sinks, DeliveryMemory,
                         ::testing::Values(Sink{"healthy", false, 0}, Sink{"refusing", true, 0},
                                           Sink{"refusingRetried", true, 1}),
                         [](const auto& sink) { return std::string(sink.param.name); });

}  // namespace
}  // namespace solbrane
