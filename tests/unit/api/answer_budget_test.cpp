#include "api/answer_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../wait_until.h"

namespace solbrane {
namespace {

using namespace std::chrono_literals;

TEST(AnswerBudget, SharesWithinTheCapacityAreGrantedAtOnce) {
  AnswerBudget budget(100, 2, 0ms);
  auto first = budget.take(60);
  auto second = budget.take(40);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(budget.inUse(), 100U);
  EXPECT_TRUE(budget.take(0));   // an empty share lends nothing
  EXPECT_FALSE(budget.take(1));  // nothing given back within the (zero) wait
  second.reset();
  EXPECT_EQ(budget.inUse(), 60U);
  EXPECT_TRUE(budget.take(40));
  first.reset();
  EXPECT_EQ(budget.inUse(), 0U);
}

TEST(AnswerBudget, AShareLargerThanTheBudgetIsGrantedOnlyAlone) {
  AnswerBudget budget(100, 2, 0ms);
  auto small = budget.take(10);
  EXPECT_FALSE(budget.take(500));
  small.reset();
  auto large = budget.take(500);
  ASSERT_TRUE(large);
  EXPECT_EQ(budget.inUse(), 500U);
  EXPECT_FALSE(budget.take(1));
}

TEST(AnswerBudget, AWaitingShareIsGrantedWhenRoomIsGivenBack) {
  AnswerBudget budget(100, 2, 60s);
  AnswerBudget::Share held = budget.take(100);
  AnswerBudget::Share waited;
  std::thread waiter([&] { waited = budget.take(50); });
  ASSERT_TRUE(waitUntil([&] { return budget.waiting() == 1; }));
  held.reset();
  waiter.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(budget.inUse(), 50U);
}

TEST(AnswerBudget, WaitersAreServedInOrderAndTheirNumberIsBounded) {
  AnswerBudget budget(100, 2, 60s);
  AnswerBudget::Share held = budget.take(95);
  AnswerBudget::Share big;
  AnswerBudget::Share small;
  std::thread first([&] { big = budget.take(50); });
  ASSERT_TRUE(waitUntil([&] { return budget.waiting() == 1; }));
  std::thread second([&] { small = budget.take(5); });
  ASSERT_TRUE(waitUntil([&] { return budget.waiting() == 2; }));
  // The small share would fit, but waits behind the big one (queued shares decide under the
  // budget's lock, so the count above means it already found itself second).
  EXPECT_EQ(budget.inUse(), 95U);
  // Two wait already: a third is refused at once, however small.
  EXPECT_FALSE(budget.take(1));
  held.reset();
  first.join();
  second.join();
  ASSERT_TRUE(big && small);
  EXPECT_EQ(budget.inUse(), 55U);
}

TEST(AnswerBudget, AWaiterThatTimesOutLeavesTheQueue) {
  AnswerBudget budget(100, 1, 20ms);
  auto held = budget.take(100);
  EXPECT_FALSE(budget.take(10));
  EXPECT_EQ(budget.waiting(), 0U);
  held.reset();
  EXPECT_TRUE(budget.take(10));
}

}  // namespace
}  // namespace solbrane
