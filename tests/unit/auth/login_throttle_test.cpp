#include "auth/login_throttle.h"

#include <gtest/gtest.h>

#include "../fake_clock.h"

namespace solbrane {
namespace {

using std::chrono::seconds;

class Throttle : public testing::Test {
 protected:
  FakeClock clock_{SystemTime(seconds(1'700'000'000))};
};

constexpr int kFree = LoginThrottle::kFreeFailures;

TEST_F(Throttle, SomeFailuresFreeThenOneAttemptEveryTenSeconds) {
  ASSERT_EQ(LoginThrottle::kRegainInterval, seconds(10));
  LoginThrottle throttle(clock_);
  for (int i = 0; i < kFree - 1; ++i) EXPECT_FALSE(throttle.noteFailure("192.0.2.7")) << i;
  EXPECT_EQ(throttle.waitBefore("192.0.2.7"), std::nullopt);
  EXPECT_TRUE(throttle.noteFailure("192.0.2.7"));  // the last free one
  EXPECT_EQ(throttle.waitBefore("192.0.2.7"), 10);
  EXPECT_EQ(throttle.waitBefore("192.0.2.8"), std::nullopt);  // another client is not slowed

  clock_.advance(std::chrono::milliseconds(7500));
  EXPECT_EQ(throttle.waitBefore("192.0.2.7"), 3);  // rounded up, never 0
  clock_.advance(seconds(3));
  EXPECT_EQ(throttle.waitBefore("192.0.2.7"), std::nullopt);
  EXPECT_TRUE(throttle.noteFailure("192.0.2.7"));  // one regained attempt, spent at once
  EXPECT_EQ(throttle.waitBefore("192.0.2.7"), 10);

  clock_.advance(seconds(10 * kFree + 100));  // all back, never more
  for (int i = 0; i < kFree - 1; ++i) EXPECT_FALSE(throttle.noteFailure("192.0.2.7")) << i;
  EXPECT_TRUE(throttle.noteFailure("192.0.2.7"));
}

TEST_F(Throttle, AnIpv6NetworkIsOneClient) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:bbbb::9", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LoginThrottle::clientKey(c.address), c.key) << c.address;

  LoginThrottle throttle(clock_);
  for (int i = 0; i < kFree; ++i) {
    (void)throttle.noteFailure("2001:db8:1:2::" + std::to_string(i));
  }
  EXPECT_NE(throttle.waitBefore("2001:db8:1:2:ffff::1"), std::nullopt);
  EXPECT_EQ(throttle.waitBefore("2001:db8:1:3::1"), std::nullopt);
}

TEST_F(Throttle, KeepsAtMostItsCapacityOfAddresses) {
  LoginThrottle throttle(clock_, 4);
  for (int i = 0; i < kFree; ++i) (void)throttle.noteFailure("198.51.100.1");
  // Addresses that failed once and got their attempt back make room first.
  (void)throttle.noteFailure("198.51.100.2");
  clock_.advance(seconds(10));
  (void)throttle.noteFailure("198.51.100.1");  // spends the attempt it regained
  for (int i = 3; i < 6; ++i) (void)throttle.noteFailure("198.51.100." + std::to_string(i));
  EXPECT_NE(throttle.waitBefore("198.51.100.1"), std::nullopt);  // still slowed: it was kept
  // With every place taken by a slowed client, one is forgotten rather than memory grown.
  LoginThrottle full(clock_, 2);
  for (const char* address : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) {
    for (int i = 0; i < kFree; ++i) (void)full.noteFailure(address);
  }
  int slowed = 0;
  for (const char* address : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) {
    slowed += full.waitBefore(address).has_value() ? 1 : 0;
  }
  EXPECT_EQ(slowed, 2);
}

}  // namespace
}  // namespace solbrane
