/*
 * Covers the rules by which queued deliveries are merged into one request and split apart again.
 * canShareRequest decides whether two may travel together, takeBatch pulls such deliveries from a
 * queue within its limits, appendToBatch joins their bodies, and mergeDeliveries builds the one
 * delivery that is sent. carriedBodies then recovers every member's name and body from the merged
 * delivery. No network is used: queues are plain deques, and completions are called by hand.
 */
#include "outbound/batching.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace solbrane {
namespace {

// The two tables hold equal values but are separate objects, and the test expects deliveries using
// them not to share: which table it is counts, not what it contains.
constexpr std::array<long, 1> kOk{200};
constexpr std::array<long, 1> kAlsoOk{200};  // the same statuses in another table

// Makes a delivery that could share with any other from this function with the same join, so a
// test needs to change only the field it is about.
Delivery bulk(std::string body, BatchJoin join = BatchJoin::kLines) {
  Delivery d;
  d.connector = "send2Elastic";
  // Copies the body as the name, and must do so before the body is moved into the request below.
  d.resultName = body;
  d.output = "elasticsearch";
  d.join = join;
  d.acceptedStatuses = kOk;
  d.request = {.method = "POST",
               .url = "http://127.0.0.1:9200/kestrova/_doc/_bulk",
               .headers = {"Content-Type: application/json"},
               .body = std::move(body),
               .basicAuth = BasicCredentials{"elastic", "secret"}};
  return d;
}

TEST(Batching, OnlyDeliveriesThatDifferInTheirBodyShareARequest) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(Delivery&);
    bool shares;
  };
  const auto sharedClientA = std::make_shared<OutboundClient>();
  const std::vector<Case> cases = {
      {"another body", [](Delivery& d) { d.request.body = "other\n"; }, true},
      {"another connector of the output", [](Delivery& d) { d.connector = "sendObj2Elastic"; },
       true},
      {"another URL", [](Delivery& d) { d.request.url += "?refresh=true"; }, false},
      {"another method", [](Delivery& d) { d.request.method = "PUT"; }, false},
      {"another header", [](Delivery& d) { d.request.headers.emplace_back("X-Tenant: b"); }, false},
      {"another user", [](Delivery& d) { d.request.basicAuth->user = "other"; }, false},
      {"another password", [](Delivery& d) { d.request.basicAuth->password = "other"; }, false},
      {"no credentials", [](Delivery& d) { d.request.basicAuth.reset(); }, false},
      {"another output", [](Delivery& d) { d.output = "splunk"; }, false},
      {"another join", [](Delivery& d) { d.join = BatchJoin::kConcatenate; }, false},
      {"alone", [](Delivery& d) { d.join = BatchJoin::kAlone; }, false},
      {"another status table", [](Delivery& d) { d.acceptedStatuses = kAlsoOk; }, false},
      {"a client of its own", [](Delivery& d) { d.client = std::make_shared<OutboundClient>(); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Delivery next = bulk("b\n");
    c.change(next);
    // The first delivery is built anew for each case, so exactly one field differs between the
    // two.
    EXPECT_EQ(canShareRequest(bulk("a\n"), next), c.shares);
  }
  Delivery alone = bulk("a\n", BatchJoin::kAlone);
  // Equal join values are not enough: kAlone refuses even another kAlone.
  EXPECT_FALSE(canShareRequest(alone, bulk("b\n", BatchJoin::kAlone)));

  // Clients of their own share when they trust and retry alike; they hold only connections.
  Delivery first = bulk("a\n");
  Delivery second = bulk("b\n");
  first.client = std::make_shared<OutboundClient>();
  second.client = std::make_shared<OutboundClient>();
  EXPECT_TRUE(canShareRequest(first, second));
  // The policy is the only thing that now sets the two clients apart, and it is enough to keep
  // their deliveries in separate requests.
  second.client->setRetryPolicy({.retries = 2, .wait = std::chrono::milliseconds(10)});
  EXPECT_FALSE(canShareRequest(first, second));
}

TEST(Batching, BodiesJoinByTheirPeersFormat) {
  struct Case {
    BatchJoin join;
    std::vector<std::string> bodies;
    std::string joined;
  };
  const std::vector<Case> cases = {
      {BatchJoin::kLines, {"a 1\n", "b 2\nc 3\n"}, "a 1\nb 2\nc 3\n"},
      {BatchJoin::kLines, {"a 1", "b 2"}, "a 1\nb 2"},  // a line feed added where missing
      {BatchJoin::kLines, {"", "a 1\n"}, "a 1\n"},
      {BatchJoin::kConcatenate, {R"({"e":1}} )", R"({"e":2}} )"}, R"({"e":1}} {"e":2}} )"},
  };
  for (const Case& c : cases) {
    std::string body;
    // For "a 1" and "b 2" the second call finds no line feed at the end and adds one first, giving
    // "a 1\nb 2"; the last line gets none. An empty batch gets no line feed either, so an empty
    // first body leaves no blank line.
    for (const std::string& b : c.bodies) appendToBatch(body, b, c.join);
    EXPECT_EQ(body, c.joined);
  }
}

std::deque<Delivery> queueOf(const std::vector<Delivery>& deliveries) {
  return {deliveries.begin(), deliveries.end()};
}

std::vector<std::string> bodies(const std::vector<Delivery>& deliveries) {
  std::vector<std::string> out;
  out.reserve(deliveries.size());
  for (const Delivery& d : deliveries) out.push_back(d.request.body);
  return out;
}

std::vector<std::string> bodies(const std::deque<Delivery>& deliveries) {
  return bodies(std::vector<Delivery>(deliveries.begin(), deliveries.end()));
}

TEST(Batching, TakesTheFirstAndWhatMayShareItsRequestLeavingTheRestInOrder) {
  Delivery otherUser = bulk("u\n");
  otherUser.request.basicAuth->user = "other";
  std::deque<Delivery> queue = queueOf(
      {bulk("1\n"), bulk("alone\n", BatchJoin::kAlone), bulk("2\n"), otherUser, bulk("3\n")});
  // The walk passes over the lone delivery and the other user's, takes 2 and 3 from behind them,
  // and keeps the skipped ones in their order.
  EXPECT_EQ(bodies(takeBatch(queue, {})), (std::vector<std::string>{"1\n", "2\n", "3\n"}));
  EXPECT_EQ(bodies(queue), (std::vector<std::string>{"alone\n", "u\n"}));
  // A delivery that goes alone leaves by itself, whatever follows it.
  EXPECT_EQ(bodies(takeBatch(queue, {})), (std::vector<std::string>{"alone\n"}));
  EXPECT_EQ(bodies(takeBatch(queue, {})), (std::vector<std::string>{"u\n"}));
  EXPECT_TRUE(queue.empty());
}

TEST(Batching, RespectsTheLimits) {
  std::vector<Delivery> many;
  many.reserve(25);
  for (int i = 0; i < 25; ++i) many.push_back(bulk(std::string(99, 'a') + "\n"));
  std::deque<Delivery> queue = queueOf(many);
  // All 25 could share a request, so only the count of ten ends the batch.
  EXPECT_EQ(takeBatch(queue, {.maxResults = 10}).size(), 10U);
  EXPECT_EQ(queue.size(), 15U);
  // 100 bytes, then 101 for each further one (a line feed the join may add): three fit in 350.
  EXPECT_EQ(takeBatch(queue, {.maxBodyBytes = 350}).size(), 3U);
  // A body larger than the bound still leaves, alone.
  std::deque<Delivery> large = queueOf({bulk(std::string(500, 'b')), bulk("c\n")});
  // The first delivery is taken whatever its size. Otherwise a body of 500 bytes under a bound of
  // 350 would block the queue for good.
  EXPECT_EQ(takeBatch(large, {.maxBodyBytes = 350}).size(), 1U);
  EXPECT_EQ(large.size(), 1U);
  // Only so many queued deliveries are looked at for one batch.
  std::deque<Delivery> mixed = queueOf(
      {bulk("1\n"), bulk("x\n", BatchJoin::kAlone), bulk("y\n", BatchJoin::kAlone), bulk("2\n")});
  // The last delivery could join the first, but it stands behind two that cannot, past the two
  // that may be examined. It stays queued.
  EXPECT_EQ(bodies(takeBatch(mixed, {.maxExamined = 2})), std::vector<std::string>{"1\n"});
  EXPECT_EQ(bodies(mixed), (std::vector<std::string>{"x\n", "y\n", "2\n"}));
}

TEST(Batching, AMergedDeliveryCarriesEveryBodyAndHandsItsOutcomeToEachMember) {
  std::vector<std::string> seen;
  std::vector<Delivery> members;
  for (const char* body : {"a\n", "b\n", "c\n"}) {
    Delivery d = bulk(body);
    // body points at a string literal, so the captured pointer stays valid after the loop.
    d.done = [&seen, body](const OutboundOutcome& outcome) {
      seen.push_back(std::string(body) + std::to_string(outcome.value().status));
    };
    members.push_back(std::move(d));
  }
  // Puts the throwing completion in the middle, so that a member behind it shows whether the
  // hand-out goes on.
  members[1].done = [](const OutboundOutcome&) { throw std::runtime_error("a faulty completion"); };
  const Delivery merged = mergeDeliveries(std::move(members));
  EXPECT_EQ(merged.request.body, "a\nb\nc\n");
  // The merged delivery goes by the name of its first member.
  EXPECT_EQ(merged.resultName, "a\n");
  ASSERT_EQ(carriedBodies(merged).size(), 3U);
  EXPECT_EQ(carriedBodies(merged)[1].body, "b\n");
  // One call on the merged completion reaches all members, each with the same answer.
  merged.done(OutboundAnswer{.status = 200, .body = "{}"});
  // One member failing does not keep the outcome from the others.
  EXPECT_EQ(seen, (std::vector<std::string>{"a\n200", "c\n200"}));
}

// A merged request that got no answer splits back into its results, each with the body it was
// handed in with, whatever line feeds the join added between them.
TEST(Batching, AMergedDeliverySplitsBackIntoItsResultsBodies) {
  struct Case {
    const char* what;
    std::vector<std::string> bodies;
    BatchJoin join;
  };
  const Case cases[] = {
      {"lines, each ending in a line feed", {"a 1\n", "b 2\n", "c 3\n"}, BatchJoin::kLines},
      {"lines without a final line feed", {"a 1", "b 2", "c 3"}, BatchJoin::kLines},
      {"events one after another", {"{\"e\":1}", "{\"e\":2}"}, BatchJoin::kConcatenate},
      {"an empty body among others", {"x", "", "y"}, BatchJoin::kConcatenate},
  };
  for (const Case& c : cases) {
    std::vector<Delivery> members;
    for (std::size_t i = 0; i < c.bodies.size(); ++i) {
      Delivery d = bulk(c.bodies[i], c.join);
      // Names that differ from the bodies show that both survive the merge, in the same order.
      d.resultName = "r" + std::to_string(i);
      members.push_back(std::move(d));
    }
    const Delivery merged = mergeDeliveries(std::move(members));
    const std::vector<CarriedBody> carried = carriedBodies(merged);
    // Joining "x", "" and "y" gives just "xy", which shows neither the boundaries nor the empty
    // member. The split therefore cannot come from the joined text alone.
    ASSERT_EQ(carried.size(), c.bodies.size()) << c.what;
    for (std::size_t i = 0; i < c.bodies.size(); ++i) {
      EXPECT_EQ(carried[i].resultName, "r" + std::to_string(i)) << c.what;
      // Line feeds that the join put between members must not turn up in the bodies handed back.
      EXPECT_EQ(carried[i].body, c.bodies[i]) << c.what;
    }
  }
  Delivery alone = bulk("only\n");
  // A delivery that was never merged is its own single member, so callers need no special case for
  // it.
  const std::vector<CarriedBody> single = carriedBodies(alone);
  ASSERT_EQ(single.size(), 1U);
  EXPECT_EQ(single[0].resultName, "only\n");
  EXPECT_EQ(single[0].body, "only\n");
}

}  // namespace
}  // namespace solbrane
