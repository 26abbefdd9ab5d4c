#include <gtest/gtest.h>

#include "http/limits.h"
#include "http/memory_budget.h"

namespace solbrane {
namespace {

using std::chrono::milliseconds;

TEST(MemoryBudget, RefusesLargeSharesBeyondTheCapacityButNeverSmallOnes) {
  MemoryBudget budget(1000, 100);
  std::optional<MemoryBudget::Share> large = budget.take(900);
  ASSERT_TRUE(large.has_value());
  EXPECT_FALSE(budget.take(101).has_value());
  std::optional<MemoryBudget::Share> small = budget.take(100);  // counted beyond the capacity
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(budget.inUse(), 1000U);
  EXPECT_TRUE(budget.take(50)->growTo(100));  // still small: taken, then given back
  EXPECT_EQ(budget.inUse(), 1000U);

  // A body of undeclared size grows its share as it arrives, within the capacity.
  small.reset();
  std::optional<MemoryBudget::Share> growing = budget.take(0);
  ASSERT_TRUE(growing.has_value());
  EXPECT_TRUE(growing->growTo(100));
  EXPECT_FALSE(growing->growTo(101));
  EXPECT_EQ(growing->bytes(), 100U);
  large.reset();
  EXPECT_TRUE(growing->growTo(1000));
  EXPECT_EQ(budget.inUse(), 1000U);

  // A share that needs less gives the rest back at once, and may grow again.
  growing->shrinkTo(300);
  EXPECT_EQ(budget.inUse(), 300U);
  EXPECT_TRUE(budget.take(700).has_value());
  growing->shrinkTo(400);  // never grows
  EXPECT_EQ(growing->bytes(), 300U);
  EXPECT_FALSE(growing->growTo(1001));
  growing.reset();
  EXPECT_EQ(budget.inUse(), 0U);
}

TEST(ListenerTimeouts, ScaledForTestsOnlyByAPositiveNumber) {
  const Timeouts defaults;
  EXPECT_EQ(defaults.header, std::chrono::seconds(60));
  EXPECT_EQ(defaults.bodyProgress, std::chrono::seconds(60));
  EXPECT_EQ(defaults.idle, std::chrono::minutes(5));
  EXPECT_EQ(defaults.write, std::chrono::seconds(60));

  const Timeouts fast = scaledTimeouts("0.02");
  EXPECT_EQ(fast.header, milliseconds(1200));
  EXPECT_EQ(fast.bodyProgress, milliseconds(1200));
  EXPECT_EQ(fast.idle, milliseconds(6000));
  EXPECT_EQ(fast.write, milliseconds(1200));
  EXPECT_EQ(scaledTimeouts("0.0000001").header, milliseconds(1));

  for (const char* bad : {"", "0", "-1", "abc", "1x", "nan", "inf", "1e9"}) {
    EXPECT_EQ(scaledTimeouts(bad).idle, defaults.idle) << bad;
  }
}

}  // namespace
}  // namespace solbrane
