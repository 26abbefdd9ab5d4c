/*
 * Calls the status and metrics text handlers directly, with a signed-in context and sources that
 * the fixture controls. The delivery engine is given nothing to send, so its figures stay at zero,
 * while the store's queue depth is a fixed 7 that has to turn up in both answers. The JSON status
 * is for administrators only; the metrics text is also given to a viewer.
 */
#include "api/status_routes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>

#include "capture_log.h"
#include "signed_in.h"
#include "status/metrics_text.h"

namespace solbrane {
namespace {

namespace json = boost::json;
using boost::beast::http::field;

class StatusRoutes : public ::testing::Test {
 protected:
  HttpResponse call(const Handler& handler, const std::string& group) {
    RequestContext context(HttpRequest{HttpVerb::get, "/", 11});
    signIn(context, "ops", group);
    return handler(context);
  }

  StatusCounters counters_;
  DeliveryEngine deliveries_{DeliveryLimits{}, [] { return std::make_shared<OutboundClient>(); }};
  // Built from the counters and the engine, so it must stay declared after both.
  StatusSources sources_{.counters = counters_,
                         .deliveries = deliveries_,
                         .storeQueueDepth = [] { return std::size_t{7}; },
                         .started = std::chrono::system_clock::now(),
                         .startedSteady = std::chrono::steady_clock::now()};
  const CaptureLog log_;
};

TEST_F(StatusRoutes, AdministratorsReadTheStatusOthersGetTheRightsAnswer) {
  const Handler status = statusHandler(sources_);
  const HttpResponse answer = call(status, "admin");
  ASSERT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer[field::content_type], "application/json; charset=utf-8");
  const json::object body = json::parse(answer.body()).as_object();
  EXPECT_EQ(body.at("process").at("version"), "v1.0.0");
  EXPECT_EQ(body.at("store").at("queueDepth"), 7);
  // Every output is listed, with zeros until it sends.
  for (const char* output : {"influxdb1", "influxdb2", "splunk", "elasticsearch", "canopsis"}) {
    // at() throws for a name that is absent, so an output left out of the answer fails the test
    // just as a count other than zero does.
    EXPECT_EQ(body.at("outputs").at(output).at("inFlight"), 0) << output;
  }

  const HttpResponse refused = call(status, "viewer");
  EXPECT_EQ(refused.result_int(), 401);
  EXPECT_EQ(refused.body(),
            R"({"code":401,"message":"You don't have the rights to perform this action"})");
  EXPECT_TRUE(log_.logged("error", "status - [ops][viewer] You don't have the rights"));
}

TEST_F(StatusRoutes, TheMetricsTextIsForAnyValidToken) {
  const HttpResponse answer = call(metricsTextHandler(sources_), "viewer");
  ASSERT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer[field::content_type], kMetricsTextType);
  // The newlines on both sides make this match a whole line, so a longer number such as 70, or the
  // name inside another line, would not pass.
  EXPECT_NE(answer.body().find("\nsolbrane_store_queue_depth 7\n"), std::string::npos);
  EXPECT_NE(answer.body().find("\nsolbrane_output_queued{output=\"canopsis\"} 0\n"),
            std::string::npos);
}

}  // namespace
}  // namespace solbrane
