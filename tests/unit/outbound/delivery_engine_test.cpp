/*
 * Drives the delivery engine against peers on the loopback address and checks both what the peers
 * received and what the completions were given. call() waits and returns the outcome; deliver()
 * queues, returns false when the delivery is refused, and reports later through its completion.
 * Tests on queueing, batching and dropping cut the slots per peer and make answers slow, so that
 * later deliveries have to wait. A completion can run as late as the engine's destruction, so
 * whatever it writes to must live until then or until its transfers are done.
 */
#include "outbound/delivery_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "capture_log.h"
#include "core/file_io.h"
#include "outbound/rest_client.h"
#include "outbound/test_certificates.h"
#include "support/delivery_outcomes.h"
#include "support/loopback_peer.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace solbrane {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;
using testing::LoopbackPeer;
using testing::PeerAnswer;
using testing::PeerRequest;

// Sets only the URL; with the remaining fields at their defaults the request goes out as a GET.
OutboundRequest get(const std::string& url) {
  OutboundRequest request;
  request.url = url;
  return request;
}

// The braces fill the first members of Delivery by position, so this depends on their order.
// Output and join keep their defaults.
Delivery deliveryOf(std::string connector, std::string name, const std::string& url,
                    DeliveryDone done) {
  return Delivery{std::move(connector), std::move(name), get(url), std::move(done)};
}

PeerAnswer after(milliseconds delay) {
  PeerAnswer answer;
  answer.delay = delay;
  return answer;
}

PeerAnswer redirectTo(const std::string& location) {
  PeerAnswer answer;
  answer.status = 302;
  answer.headers = {{"Location", location}};
  return answer;
}

// The handler holds its own copies of status and body, so it may outlive the arguments.
LoopbackPeer::Handler answering(int status, const std::string& body = "ok") {
  return [status, body](const PeerRequest&) {
    PeerAnswer answer;
    answer.status = status;
    answer.body = body;
    return answer;
  };
}

// Engines on a client of their own, so that tests do not touch the process's shared client.
struct ClientUnderTest {
  // Declared before the engine, so that it exists when the engine is built and is released after
  // the engine has stopped.
  std::shared_ptr<OutboundClient> client = std::make_shared<OutboundClient>();
  DeliveryEngine engine;
  // The callback reads the client member when it is called, so a test can assign another client
  // and later requests use it. It holds the address of this object, which must therefore stay
  // where it is.
  explicit ClientUnderTest(DeliveryLimits limits = {})
      : engine(limits, [this] { return client; }) {}
};

TEST(DeliveryEngine, SendsMethodHeadersBodyAndCredentials) {
  LoopbackPeer peer(answering(201, R"({"done":true})"));
  ClientUnderTest under;
  const std::string big(300'000, 'x');  // large enough that a client might ask for 100 Continue
  const OutboundOutcome outcome = under.engine.call({
      .method = "POST",
      .url = peer.origin() + "/services/collector?x=1",
      .headers = {"Content-Type: application/json", "Authorization: Splunk abc"},
      .body = big,
      .basicAuth = std::nullopt,
  });
  ASSERT_TRUE(outcome.ok()) << outcome.error().text;
  EXPECT_EQ(outcome.value().status, 201);
  EXPECT_EQ(outcome.value().body, R"({"done":true})");

  const OutboundOutcome withAuth = under.engine.call({.method = "PUT",
                                                      .url = peer.origin() + "/w",
                                                      .headers = {},
                                                      .body = "b",
                                                      .basicAuth = {{"user", "pw"}}});
  ASSERT_TRUE(withAuth.ok());

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/services/collector?x=1");
  // Without basicAuth, an Authorization header from the list goes out as given.
  EXPECT_EQ(requests[0].header("Authorization"), "Splunk abc");
  // The client must not ask for permission to send a large body; a peer that ignored such a
  // request would delay the upload.
  EXPECT_EQ(requests[0].header("Expect"), "");
  EXPECT_EQ(requests[0].body, big);
  EXPECT_EQ(requests[1].method, "PUT");
  // Here the header was made from the basicAuth pair, since the request listed no headers.
  EXPECT_EQ(requests[1].header("Authorization"), "Basic dXNlcjpwdw==");
  EXPECT_EQ(requests[1].body, "b");
  EXPECT_EQ(requests[1].header("Content-Type"), "text/plain; charset=utf-8");  // the default
}

TEST(DeliveryEngine, OnlyRequestsWithoutAnyAnswerAreRetried) {
  LoopbackPeer silent([](const PeerRequest&) {
    PeerAnswer answer;
    answer.closeWithoutAnswer = true;
    return answer;
  });
  LoopbackPeer failing(answering(500, "broken"));
  ClientUnderTest under;
  // Two retries mean three attempts in all.
  under.client->setRetryPolicy({.retries = 2, .wait = milliseconds(200)});

  const OutboundOutcome unanswered = under.engine.call(get(silent.origin() + "/"));
  ASSERT_FALSE(unanswered.ok());
  EXPECT_EQ(silent.requestCount(), 3U);
  // The error text tells how many attempts were made, not how many retries.
  EXPECT_NE(unanswered.error().text.find("(after 3 attempts)"), std::string::npos);

  const OutboundOutcome refused = under.engine.call(get(failing.origin() + "/"));
  // A 500 is still an answer: the outcome is ok and carries the status, and judging it is left to
  // the caller. A second attempt could deliver the same body twice.
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused.value().status, 500);
  EXPECT_EQ(failing.requestCount(), 1U);

  // A new client starts without retries.
  ClientUnderTest fresh;
  (void)fresh.engine.call(get(silent.origin() + "/"));
  // Three attempts from before plus a single one from the client without a retry policy.
  EXPECT_EQ(silent.requestCount(), 4U);
}

// Header lines and URLs carry settings values: one holding a line break would make the peer read
// a request of whoever set it. Such a request fails as if the peer were unreachable, at once.
TEST(DeliveryEngine, ARequestWithAControlCharacterNeverLeavesAndIsNotRetried) {
  LoopbackPeer peer(answering(200));
  ClientUnderTest under;
  under.client->setRetryPolicy({.retries = 2, .wait = milliseconds(50)});
  // The line breaks would end the header early and let the rest pass for a second request.
  const std::string smuggling = "t\r\nContent-Length: 0\r\n\r\nGET /SMUGGLED HTTP/1.1\r\nX:";

  const OutboundOutcome called = under.engine.call({
      .method = "POST",
      .url = peer.origin() + "/services/collector",
      .headers = {"Content-Type: application/json", "Authorization: Splunk " + smuggling},
      .body = "{}",
      .basicAuth = std::nullopt,
  });
  ASSERT_FALSE(called.ok());
  // The message names the header but leaves out its value, which may be a credential.
  EXPECT_EQ(called.error().text, "POST " + peer.origin() +
                                     "/services/collector: not sent, the header "
                                     "\"Authorization\" holds a control character");

  std::promise<OutboundOutcome> delivered;
  // deliver() still returns true: it says only that the delivery was queued, and the refusal comes
  // through the completion.
  ASSERT_TRUE(under.engine.deliver(
      deliveryOf("send2Splunk", "r", peer.origin() + "/ HTTP/1.1\r\nX:",
                 [&delivered](const OutboundOutcome& outcome) { delivered.set_value(outcome); })));
  const OutboundOutcome outcome = delivered.get_future().get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().text.find("not sent, the URL holds a control character or a blank"),
            std::string::npos)
      << outcome.error().text;

  // The check comes before connecting, so the peer does not even see a connection.
  EXPECT_EQ(peer.connectionCount(), 0U);
  // The call and the delivery each count as one failure.
  EXPECT_EQ(under.engine.stats().failed, 2U);
}

// Each refusal frees its slot for the next waiting delivery: a long queue of them is worked
// through, and a good delivery behind it still goes.
TEST(DeliveryEngine, AQueueOfUnsendableDeliveriesIsWorkedThrough) {
  LoopbackPeer peer(answering(200));
  DeliveryLimits limits;
  // With a single slot, one refusal that failed to give it back would leave everything behind it
  // waiting, and the wait below would run out.
  limits.inFlightPerPeer = 1;
  ClientUnderTest under(limits);
  testing::DeliveryOutcomes outcomes;
  constexpr std::size_t kUnsendable = 5'000;
  for (std::size_t i = 0; i < kUnsendable; ++i) {
    Delivery delivery = deliveryOf("", "", peer.origin() + "/", outcomes.recorder());
    // The line break makes the header unsendable, so this delivery ends without a transfer.
    delivery.request.headers = {"X-Token: t\r\nX-Injected: 1"};
    ASSERT_TRUE(under.engine.deliver(std::move(delivery)));
  }
  ASSERT_TRUE(
      under.engine.deliver(deliveryOf("", "", peer.origin() + "/good", outcomes.recorder())));
  ASSERT_TRUE(outcomes.waitFor(kUnsendable + 1));
  EXPECT_EQ(outcomes.failed(), kUnsendable);
  EXPECT_EQ(outcomes.answered(), 1U);
  const auto requests = peer.requests();
  // None of the 5,000 reached the peer; the one request is the good delivery from the end of the
  // queue.
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].target, "/good");
}

TEST(DeliveryEngine, AnAnswerLaterThanFiveSecondsTimesOut) {
  // One second beyond the limit, so the engine gives up before the answer arrives.
  LoopbackPeer slow([](const PeerRequest&) { return after(milliseconds(6'000)); });
  ClientUnderTest under;
  const OutboundOutcome outcome = under.engine.call(get(slow.origin() + "/"));
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().text.find("timed out"), std::string::npos) << outcome.error().text;
}

TEST(DeliveryEngine, FollowsRedirectsUpToTen) {
  LoopbackPeer peer([](const PeerRequest& request) {
    if (request.target == "/final") {
      PeerAnswer answer;
      answer.body = request.method;
      return answer;
    }
    // Must come before the number is parsed: std::stoi throws on "loop".
    if (request.target == "/loop") return redirectTo("/loop");
    // From /1 the path goes on to /2 and so forth up to /10, then to /final: nine numbered hops
    // and the last one make ten redirects, just within the limit.
    const int hop = std::stoi(request.target.substr(1));
    return redirectTo(hop == 10 ? "/final" : "/" + std::to_string(hop + 1));
  });
  ClientUnderTest under;
  const OutboundOutcome tenHops = under.engine.call(get(peer.origin() + "/1"));
  ASSERT_TRUE(tenHops.ok()) << tenHops.error().text;
  EXPECT_EQ(tenHops.value().body, "GET");

  // Starts at the last hop, so a single redirect is enough to show the change of method.
  OutboundRequest post = get(peer.origin() + "/10");
  post.method = "POST";
  post.body = "x";
  const OutboundOutcome posted = under.engine.call(post);
  ASSERT_TRUE(posted.ok());
  EXPECT_EQ(posted.value().body, "GET");  // 302 after a POST continues with a GET

  const std::size_t before = peer.requestCount();
  EXPECT_FALSE(under.engine.call(get(peer.origin() + "/loop")).ok());
  // The first request plus ten followed redirects; the eleventh redirect is an error and is not
  // requested.
  EXPECT_EQ(peer.requestCount() - before, 11U);
}

TEST(DeliveryEngine, KeepsCookiesForTheClientsLifetime) {
  LoopbackPeer peer([](const PeerRequest& request) {
    PeerAnswer answer;
    // Echoes the cookies it was sent, so the answer body shows what the client holds.
    answer.body = request.header("Cookie");
    if (request.target == "/login") answer.headers = {{"Set-Cookie", "session=s1; Path=/"}};
    // The delay keeps the eight transfers of a burst open together, so that one handle cannot
    // serve them in turn.
    if (request.target == "/burst") answer.delay = milliseconds(50);
    return answer;
  });
  ClientUnderTest under;
  (void)under.engine.call(get(peer.origin() + "/login"));
  EXPECT_EQ(under.engine.call(get(peer.origin() + "/next")).value().body, "session=s1");

  // Transfers at once take handles new and used before: each sends the client's cookies, twice
  // over so that every handle of the first burst is used again.
  for (int burst = 0; burst < 2; ++burst) {
    testing::DeliveryOutcomes outcomes;
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(
          under.engine.deliver(deliveryOf("", "", peer.origin() + "/burst", outcomes.recorder())));
    }
    ASSERT_TRUE(outcomes.waitFor(8));
  }
  std::size_t bursts = 0;
  for (const PeerRequest& request : peer.requests()) {
    if (request.target != "/burst") continue;
    ++bursts;
    EXPECT_EQ(request.header("Cookie"), "session=s1");
  }
  // Counted to make sure that the loop above really looked at both bursts of eight.
  EXPECT_EQ(bursts, 16U);

  // The engine asks its callback for the client again, so this assignment is enough to switch.
  under.client = std::make_shared<OutboundClient>();  // a rebuild starts without cookies
  EXPECT_EQ(under.engine.call(get(peer.origin() + "/next")).value().body, "");
}

TEST(DeliveryEngine, AnswersLargerThanTheLimitFail) {
  // 4096 bytes against a limit of 1024: the transfer fails although the status was 200, and no
  // shortened body is passed on.
  LoopbackPeer peer(answering(200, std::string(4096, 'a')));
  DeliveryLimits limits;
  limits.maxAnswerBytes = 1024;
  ClientUnderTest under(limits);
  const OutboundOutcome outcome = under.engine.call(get(peer.origin() + "/"));
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().text.find("answer larger than 1024 bytes"), std::string::npos);
}

using Outcomes = testing::DeliveryOutcomes;

// A flood of drops must not grow the service log by a line per delivery.
TEST(DeliveryEngine, DropsGetALineASecondPerOutputAndPeerWithTheirCount) {
  LoopbackPeer slow([](const PeerRequest&) { return after(milliseconds(3'000)); });
  DeliveryLimits limits;
  limits.inFlightPerPeer = 1;
  limits.queuedPerPeer = 1;
  ClientUnderTest under(limits);
  const CaptureLog log;
  Outcomes outcomes;
  // The result of deliver() is left unchecked, since most of these deliveries are meant to be
  // refused.
  const auto flood = [&](const std::string& output, int from, int count) {
    for (int i = from; i < from + count; ++i) {
      Delivery d = deliveryOf("send2Splunk", "r" + std::to_string(i), slow.origin() + "/",
                              outcomes.recorder());
      d.output = output;
      under.engine.deliver(std::move(d));
    }
  };
  const auto dropLines = [&] {
    std::size_t lines = 0;
    // Adds one for each line that mentions a drop, as the comparison converts to 0 or 1.
    for (const std::string& line : log.lines()) lines += line.find(" dropped") != std::string::npos;
    return lines;
  };
  // r0 takes the slot and r1 the queue place. r2 is the first drop and gets its line at once; r3
  // to r101 are the 99 that are only counted.
  flood("splunk", 0, 2 + 100);  // one in flight, one queued, a hundred dropped
  EXPECT_EQ(under.engine.stats().dropped, 100U);
  EXPECT_EQ(dropLines(), 1U);
  // Quotes appear in the captured log with a backslash before them, hence the doubled escapes.
  EXPECT_TRUE(log.contains("send2Splunk - delivery of \\\"r2\\\" to " + slow.origin() +
                           " dropped: 1 deliveries already wait for this peer"));
  // Another output to the same peer has lines of its own.
  flood("elasticsearch", 200, 1);
  // The new output's first drop is logged at once, although the other output's second is still
  // running.
  EXPECT_EQ(dropLines(), 2U);
  // The ninety-nine without a line are reported once their second has passed, with no further
  // drop needed to bring the line out.
  ASSERT_TRUE(waitUntil([&] { return dropLines() == 3U; }, 3'000ms));
  EXPECT_TRUE(log.contains("send2Splunk - 99 deliveries to " + slow.origin() +
                           " dropped since the last line, the first of them \\\"r3\\\""));
  // Waits out more than another second: with nothing new to report, no further line may appear,
  // not even one with a count of zero.
  std::this_thread::sleep_for(1'500ms);
  EXPECT_EQ(dropLines(), 3U);
  const auto tallies = under.engine.outputTallies();
  // The tally counts every drop, including those that had no line of their own.
  EXPECT_EQ(tallies.at("splunk").dropped, 100U);
  EXPECT_EQ(tallies.at("elasticsearch").dropped, 1U);
}

TEST(DeliveryEngine, ASlowPeerFillsOnlyItsOwnSlotsAndDropsPastItsBounds) {
  LoopbackPeer slow([](const PeerRequest&) { return after(milliseconds(1'500)); });
  LoopbackPeer fast(answering(204, ""));
  DeliveryLimits limits;
  limits.inFlightPerPeer = 2;
  limits.queuedPerPeer = 3;
  ClientUnderTest under(limits);
  const CaptureLog log;
  Outcomes slowOutcomes;
  std::size_t accepted = 0;
  for (int i = 0; i < 8; ++i) {
    // The first two take the slots, the next three the queue, and "scenario 5" to "scenario 7" are
    // refused.
    accepted += under.engine.deliver(deliveryOf("send2Splunk", "scenario " + std::to_string(i),
                                                slow.origin() + "/", slowOutcomes.recorder()))
                    ? 1
                    : 0;
  }
  EXPECT_EQ(accepted, 5U);
  EXPECT_EQ(under.engine.stats().dropped, 3U);
  EXPECT_TRUE(log.contains("send2Splunk - delivery of \\\"scenario 5\\\" to " + slow.origin() +
                           " dropped"));

  // Once the slow peer holds both its slots, another peer is still served at once.
  waitUntil([&] { return slow.requestCount() >= 2; }, 1000ms);
  // Stops the test here if the wait above ran out, because what follows means something only while
  // both slots are taken.
  ASSERT_EQ(slow.requestCount(), 2U);
  Outcomes fastOutcomes;
  ASSERT_TRUE(under.engine.deliver(
      deliveryOf("send2Elastic", "url check", fast.origin() + "/", fastOutcomes.recorder())));
  // The limit of one second is shorter than the slow peer's 1.5 s, so an answer in time cannot
  // have waited for a slot of that peer to come free.
  ASSERT_TRUE(fastOutcomes.waitFor(1, milliseconds(1'000)));
  EXPECT_EQ(slow.requestCount(), 2U);  // nothing more reached the slow peer meanwhile

  ASSERT_TRUE(slowOutcomes.waitFor(5));
  EXPECT_EQ(slowOutcomes.answered(), 5U);
  // One request for each accepted delivery: with the join left at its default, those in the queue
  // were not merged.
  EXPECT_EQ(slow.requestCount(), 5U);
  // A transfer leaves the count once its completion has run.
  EXPECT_TRUE(waitUntil([&] { return under.engine.stats().inFlight == 0; }));
  EXPECT_EQ(under.engine.stats().queued, 0U);
}

TEST(DeliveryEngine, StoppingCompletesWhatIsLeftWithAnError) {
  LoopbackPeer slow([](const PeerRequest&) { return after(milliseconds(3'000)); });
  // Lives outside the block, because the engine's destructor still runs completions that write to
  // it.
  Outcomes outcomes;
  {
    DeliveryLimits limits;
    limits.inFlightPerPeer = 1;
    ClientUnderTest under(limits);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(
          under.engine.deliver(deliveryOf("", "", slow.origin() + "/", outcomes.recorder())));
    }
  }
  // A wait of zero: all three completions must have run by the time the destructor returned, both
  // for the transfer under way and for the two in the queue.
  EXPECT_TRUE(outcomes.waitFor(3, milliseconds(0)));
  EXPECT_EQ(outcomes.answered(), 0U);
}

// Deliveries for one peer, each recording the answer body its completion got.
class Batched {
 public:
  Delivery delivery(const std::string& url, std::string body, BatchJoin join = BatchJoin::kLines) {
    // The name takes a copy of the body, which is moved away only two lines below.
    Delivery d = deliveryOf("send2Elastic", body, url, nullptr);
    d.request.method = "POST";
    d.request.body = std::move(body);
    d.output = "elasticsearch";
    d.join = join;
    // The index is taken before the new entry is added, so it is the position of the entry that
    // emplace_back creates below.
    d.done = [this, index = answers_.size()](const OutboundOutcome& outcome) {
      const std::lock_guard lock(mutex_);
      answers_[index] = outcome.ok() ? outcome.value().body : "failed";
    };
    answers_.emplace_back();
    return d;
  }
  std::vector<std::string> answers() const {
    const std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> answers_;
};

// A peer whose first request is answered late, so that what follows must wait for its slot;
// every answer names the request it answers ("answer <n>").
LoopbackPeer::Handler firstAnsweredLate(std::atomic<int>& seen) {
  return [&seen](const PeerRequest&) {
    const int n = seen++;
    PeerAnswer answer;
    answer.body = "answer " + std::to_string(n);
    if (n == 0) answer.delay = 400ms;
    return answer;
  };
}

TEST(DeliveryEngine, DeliveriesWaitingForABusyPeerShareRequestsByTheirRules) {
  std::atomic<int> seen{0};
  LoopbackPeer peer(firstAnsweredLate(seen));
  DeliveryLimits limits;
  // A single slot makes everything after the first delivery wait together, so the batches depend
  // on the rules and not on timing.
  limits.inFlightPerPeer = 1;
  limits.batch.maxResults = 10;
  ClientUnderTest under(limits);
  Batched batched;
  const std::string bulk = peer.origin() + "/_bulk";
  // Delivery 0 holds the slot for 400 ms, long enough for the others to line up.
  ASSERT_TRUE(under.engine.deliver(batched.delivery(bulk, "first\n")));
  std::string expected;
  for (int i = 0; i < 12; ++i) {  // delivery i + 1
    ASSERT_TRUE(under.engine.deliver(batched.delivery(bulk, "line " + std::to_string(i))));
    if (i < 10) appendToBatch(expected, "line " + std::to_string(i), BatchJoin::kLines);
    if (i == 4) {
      // An event that goes alone, and a request to another address, in the middle.
      ASSERT_TRUE(under.engine.deliver(batched.delivery(bulk, "alone", BatchJoin::kAlone)));
      ASSERT_TRUE(under.engine.deliver(batched.delivery(peer.origin() + "/other", "x\n")));
    }
  }
  ASSERT_TRUE(waitUntil([&] { return peer.requestCount() == 5; }));
  const auto requests = peer.requests();
  EXPECT_EQ(requests[0].body, "first\n");
  EXPECT_EQ(requests[1].body, expected);  // ten, the bound, joined by line feeds
  EXPECT_EQ(requests[2].body, "alone");
  EXPECT_EQ(requests[3].body, "x\n");
  EXPECT_EQ(requests[3].target, "/other");
  // The two lines beyond the bound form a second batch, after the two deliveries that had been
  // passed over.
  EXPECT_EQ(requests[4].body, "line 10\nline 11");

  // Each delivery got the answer of the request that carried it.
  ASSERT_TRUE(waitUntil([&] { return under.engine.stats().inFlight == 0; }));
  const std::vector<std::string> answers = batched.answers();
  EXPECT_EQ(answers[0], "answer 0");
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(answers[i], "answer 1") << i;
  EXPECT_EQ(answers[6], "answer 2");  // alone
  EXPECT_EQ(answers[7], "answer 3");  // another address
  for (int i = 8; i <= 12; ++i) EXPECT_EQ(answers[i], "answer 1") << i;
  EXPECT_EQ(answers[13], "answer 4");
  EXPECT_EQ(answers[14], "answer 4");

  const OutputTally tally = under.engine.outputTallies().at("elasticsearch");
  EXPECT_EQ(tally.requests, 5U);
  // Only requests with more than one delivery count as batches: the one with ten and the one with
  // two.
  EXPECT_EQ(tally.batches, 2U);
  EXPECT_EQ(tally.largestBatch, 10U);
  // Deliveries are counted one by one: the first, twelve lines and the two in the middle.
  EXPECT_EQ(tally.delivered, 15U);
  EXPECT_EQ(tally.failed, 0U);
}

TEST(DeliveryEngine, APeerThatKeepsUpGetsEveryDeliveryAlone) {
  LoopbackPeer peer(answering(200));
  ClientUnderTest under;
  Batched batched;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(under.engine.deliver(batched.delivery(peer.origin() + "/_bulk", "line\n")));
    // Waiting until nothing is in flight means that the next delivery finds a free slot and has no
    // other to be merged with.
    ASSERT_TRUE(waitUntil([&] { return under.engine.stats().inFlight == 0; }));
  }
  EXPECT_EQ(peer.requestCount(), 20U);
  EXPECT_EQ(under.engine.outputTallies().at("elasticsearch").batches, 0U);
}

// Deliveries that follow while two requests of their peer are under way gather for a short
// window and leave together, without waiting for an answer; one that never shares still goes
// alone. Without a window each leaves on a slot of its own.
TEST(DeliveryEngine, DeliveriesInAStreamGatherForTheWindow) {
  struct Case {
    std::chrono::microseconds window;
    std::vector<std::string> bodies;  // what the peer received, sorted
  };
  // The cases differ only in the window: with 2 ms "a" and "b" arrive as one body, with none as
  // two. The bodies are listed in sorted order.
  for (const Case& c :
       {Case{2ms, {"1\n", "2\n", "a\nb\n", "c"}}, Case{0ms, {"1\n", "2\n", "a\n", "b\n", "c"}}}) {
    LoopbackPeer peer([](const PeerRequest& request) {
      // Only "1" and "2" with their line feed match, and they stay open for 1.5 s. The letters
      // sort above '2', and "c" is one byte long, so these are answered at once.
      return after(request.body.size() == 2 && request.body[0] <= '2' ? 1'500ms : 0ms);
    });
    Batched batched;  // outlives the engine, which may still complete the first at its end
    DeliveryLimits limits;
    limits.batch.gatherWindow = c.window;
    ClientUnderTest under(limits);
    const std::string bulk = peer.origin() + "/_bulk";
    for (const char* body : {"1\n", "2\n", "a\n", "b\n"}) {
      ASSERT_TRUE(under.engine.deliver(batched.delivery(bulk, body)));
    }
    ASSERT_TRUE(under.engine.deliver(batched.delivery(bulk, "c", BatchJoin::kAlone)));
    ASSERT_TRUE(waitUntil([&] { return peer.requestCount() == c.bodies.size(); }));
    std::vector<std::string> bodies;
    for (const PeerRequest& request : peer.requests()) bodies.push_back(request.body);
    // Requests on separate slots may arrive in any order, so the comparison needs a fixed one.
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, c.bodies) << c.window.count();
    // An empty entry shows that no answer to the first delivery was needed for the others to
    // leave.
    EXPECT_EQ(batched.answers()[0], "");  // the first two are still under way
  }
}

TEST(DeliveryEngine, ABatchWithoutAnswerIsRetriedWholeAndItsFailureReachesEveryMember) {
  std::atomic<int> seen{0};
  LoopbackPeer peer([&seen](const PeerRequest&) {
    PeerAnswer answer;
    // The first request is slow but gets its answer, which gives "b" and "c" time to queue up and
    // be merged; every later request is cut off.
    if (seen++ == 0) {
      answer.delay = 300ms;
    } else {
      answer.closeWithoutAnswer = true;
    }
    return answer;
  });
  DeliveryLimits limits;
  limits.inFlightPerPeer = 1;
  ClientUnderTest under(limits);
  // One retry, so the batch is tried twice before its members are told.
  under.client->setRetryPolicy({.retries = 1, .wait = 50ms});
  Batched batched;
  for (const char* body : {"a\n", "b\n", "c\n"}) {
    ASSERT_TRUE(under.engine.deliver(batched.delivery(peer.origin() + "/_bulk", body)));
  }
  ASSERT_TRUE(waitUntil([&] { return under.engine.stats().inFlight == 0; }));
  // Two attempts of the batch at least (the transfer library may try a reused connection again
  // on a fresh one), each carrying the whole batch.
  const auto requests = peer.requests();
  ASSERT_GE(requests.size(), 3U);
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].body, "b\nc\n");
  // The first entry is the peer's empty answer, not a missing completion: the tally below counts
  // it as delivered. Both members of the batch got the failure.
  EXPECT_EQ(batched.answers(), (std::vector<std::string>{"", "failed", "failed"}));
  const OutputTally tally = under.engine.outputTallies().at("elasticsearch");
  EXPECT_EQ(tally.delivered, 1U);
  EXPECT_EQ(tally.failed, 2U);
  // The first request and the batch; trying the batch again does not count as another request.
  EXPECT_EQ(tally.requests, 2U);
}

// A dead or hung peer gains nothing from batches: they would only fail whole, each result with
// its failure line, all at once.
TEST(DeliveryEngine, APeerThatGivesNoAnswerGetsItsWaitingDeliveriesOneAtATime) {
  LoopbackPeer peer([](const PeerRequest& request) {
    PeerAnswer answer;
    // The delay on d0 lets the other five queue up behind it. After that, d0 and d1 are closed
    // without an answer and the rest are answered.
    answer.delay = request.body == "d0" ? 300ms : 0ms;
    answer.closeWithoutAnswer = request.body == "d0" || request.body == "d1";
    return answer;
  });
  DeliveryLimits limits;
  limits.inFlightPerPeer = 1;
  ClientUnderTest under(limits);
  Batched batched;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(
        under.engine.deliver(batched.delivery(peer.origin() + "/", "d" + std::to_string(i))));
  }
  ASSERT_TRUE(waitUntil([&] { return under.engine.stats().inFlight == 0; }));
  // Each body once, however often the transfer library tried a closed connection again.
  std::vector<std::string> sent;
  for (const PeerRequest& request : peer.requests()) {
    // Skips a body equal to the one before it, which leaves the order of distinct requests.
    if (sent.empty() || sent.back() != request.body) sent.push_back(request.body);
  }
  // After d0 went unanswered, d1 travels alone and fails too, so d2 also travels alone. Its answer
  // ends the caution, and the remaining three share a request.
  EXPECT_EQ(sent, (std::vector<std::string>{"d0", "d1", "d2", "d3\nd4\nd5"}));
}

TEST(DeliveryEngine, StoppingWaitsForWhatFinishesInTimeThenCountsTheRestPerOutput) {
  LoopbackPeer quick([](const PeerRequest&) { return after(200ms); });
  LoopbackPeer hung([](const PeerRequest&) { return after(4'000ms); });
  DeliveryLimits limits;
  // The slot limit holds for each peer, so the quick peer's three run one after another in about
  // 600 ms, while the hung peer keeps one in flight and two queued.
  limits.inFlightPerPeer = 1;
  ClientUnderTest under(limits);
  const CaptureLog log;
  Outcomes outcomes;
  const auto send = [&](const std::string& origin, const std::string& output) {
    Delivery d = deliveryOf("sender", "r", origin + "/", outcomes.recorder());
    d.output = output;
    return under.engine.deliver(std::move(d));
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(send(quick.origin(), "splunk"));
    ASSERT_TRUE(send(hung.origin(), "elasticsearch"));
  }
  const auto started = std::chrono::steady_clock::now();
  // The grace of one second covers the quick peer's 600 ms but not the hung peer's four seconds.
  under.engine.stop(1'000ms);
  // Less than the hung peer's delay, so stop() cannot have waited for its answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3'000ms);
  // The quick peer's three finished within the grace; the hung peer's are abandoned quietly.
  EXPECT_EQ(outcomes.answered(), 3U);
  // At this point no abandoned delivery has been reported to its completion as a failure; the log
  // line and the tally account for them.
  EXPECT_EQ(outcomes.failed(), 0U);
  EXPECT_TRUE(log.logged("error",
                         "outbound - elasticsearch: 3 deliveries abandoned when the delivery "
                         "loop stopped"));
  EXPECT_FALSE(log.contains("outbound - splunk:"));
  // A stopped engine refuses new deliveries through the return value, without the line that a full
  // queue would bring.
  EXPECT_FALSE(send(quick.origin(), "splunk"));
  EXPECT_FALSE(log.contains(" dropped"));
  EXPECT_FALSE(under.engine.call(get(quick.origin() + "/")).ok());
  const auto tallies = under.engine.outputTallies();
  EXPECT_EQ(tallies.at("elasticsearch").abandoned, 3U);
  EXPECT_EQ(tallies.at("splunk").delivered, 3U);
  // This is the delivery refused after the stop: it counts as abandoned, not as dropped.
  EXPECT_EQ(tallies.at("splunk").abandoned, 1U);
}

TEST(DeliveryEngine, EachOutputShowsWhatItHasQueuedAndInFlightNow) {
  LoopbackPeer quick(answering(200));
  LoopbackPeer hung([](const PeerRequest&) { return after(4'000ms); });
  DeliveryLimits limits;
  limits.inFlightPerPeer = 1;
  ClientUnderTest under(limits);
  const CaptureLog log;
  const auto send = [&](const std::string& origin, const std::string& output) {
    // A delivery may go without a completion; this test reads the tallies alone.
    Delivery d = deliveryOf("sender", "r", origin + "/", nullptr);
    d.output = output;
    return under.engine.deliver(std::move(d));
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(send(quick.origin(), "splunk"));
    ASSERT_TRUE(send(hung.origin(), "elasticsearch"));
  }
  const auto tally = [&](const char* output) {
    const auto tallies = under.engine.outputTallies();
    const auto it = tallies.find(output);
    // An output without an entry reads as all zeros, so the waits below can poll before its first
    // delivery is counted.
    return it == tallies.end() ? OutputTally{} : it->second;
  };
  ASSERT_TRUE(waitUntil([&] { return tally("splunk").delivered == 3; }));
  EXPECT_EQ(tally("splunk").queued, 0U);
  EXPECT_EQ(tally("splunk").inFlight, 0U);
  // One request on its way to the hung peer, the two others waiting for its slot.
  ASSERT_TRUE(waitUntil([&] { return tally("elasticsearch").inFlight == 1; }));
  // Tallies are kept per output, so the quick peer's finished work does not show up here.
  EXPECT_EQ(tally("elasticsearch").queued, 2U);

  under.engine.stop(0ms);
  // The one in flight and the two in the queue all count as abandoned, and the current figures
  // drop to zero so that none is counted twice.
  EXPECT_EQ(tally("elasticsearch").abandoned, 3U);
  EXPECT_EQ(tally("elasticsearch").queued, 0U);
  EXPECT_EQ(tally("elasticsearch").inFlight, 0U);
}

TEST(DeliveryEngine, AnEngineStoppedThenDestroyedReportsItsAbandonedDeliveriesOnce) {
  LoopbackPeer hung([](const PeerRequest&) { return after(4'000ms); });
  // Declared outside the block, so that it also catches what the engine's destructor logs.
  const CaptureLog log;
  {
    ClientUnderTest under;
    Delivery d = deliveryOf("sender", "r", hung.origin() + "/", nullptr);
    d.output = "splunk";
    ASSERT_TRUE(under.engine.deliver(std::move(d)));
    // No grace: the delivery is abandoned and reported here, and the destructor that follows must
    // not report it again.
    under.engine.stop(0ms);
  }
  std::size_t lines = 0;
  for (const std::string& line : log.lines()) lines += line.find("abandoned") != std::string::npos;
  EXPECT_EQ(lines, 1U);
}

// Gives each test two certificates for the same address and a client whose pool holds only the
// first, so that trust is the one thing that differs between them.
class TlsTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    known_ = testing::makeTestCertificate(dir_.path(), "known", "IP:127.0.0.1");
    unknown_ = testing::makeTestCertificate(dir_.path(), "unknown", "IP:127.0.0.1");
    ASSERT_FALSE(known_.certificate.empty());
    ASSERT_FALSE(unknown_.certificate.empty());
    TrustPool pool;
    // Exactly one certificate must have been added; an empty pool would make every connection fail
    // and hide what is being tested.
    ASSERT_EQ(appendCertificates(pool, readWholeFile(known_.certificate).value()), 1U);
    // Replaces the default client before the first request, and the engine picks it up through its
    // callback.
    under_.client = trustingClient(std::move(pool));
  }

  TempDir dir_;
  testing::TestCertificate known_;
  testing::TestCertificate unknown_;
  ClientUnderTest under_;
};

TEST_F(TlsTrust, TrustsThePoolWithTheHostNameChecked) {
  LoopbackPeer trusted(answering(200), testing::PeerTls{known_.certificate, known_.privateKey});
  LoopbackPeer stranger(answering(200),
                        testing::PeerTls{unknown_.certificate, unknown_.privateKey});

  const OutboundOutcome good = under_.engine.call(get(trusted.origin() + "/"));
  ASSERT_TRUE(good.ok()) << good.error().text;
  // This certificate names the right address too, so only its absence from the pool can turn it
  // away.
  EXPECT_FALSE(under_.engine.call(get(stranger.origin() + "/")).ok());
  // The certificate names 127.0.0.1 only.
  const std::string byName = "https://localhost:" + std::to_string(trusted.port()) + "/";
  // Same peer, port and trusted certificate as the call that worked; only the name in the URL
  // differs, so this failure comes from the name check.
  EXPECT_FALSE(under_.engine.call(get(byName)).ok());
}

}  // namespace
}  // namespace solbrane
