/*
 * Fills a StatusFigures by hand and compares the JSON made from it with a complete expected
 * document, so a missing, extra or misplaced member fails. A second step sets the one part left
 * empty at first, the settings, and checks that part alone.
 */
#include "status/status_json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>

namespace solbrane {
namespace {

using std::chrono::seconds;
namespace json = boost::json;

TEST(StatusJson, EveryFigureHasItsPlace) {
  // Two different times, so that the start of the process and the time of the store's error cannot
  // be swapped unnoticed.
  const SystemTime started(seconds(1'700'000'000));
  const SystemTime failed(seconds(1'700'000'030));
  StatusFigures figures;
  figures.process = {.version = "v1.0.0", .started = started, .uptimeSeconds = 42};
  figures.store = {.committed = 10,
                   .failed = 2,
                   .lastError = LastFailure::Seen{"disk full", failed},
                   .queueDepth = 5};
  figures.resultFiles = {.linesWritten = 7, .writesFailed = 1, .linesDropped = 3, .lastError = {}};
  // The nine figures run from 1 to 9 without repeats, so each expected number points to one field.
  figures.outputs = {{.name = "splunk",
                      .delivered = 1,
                      .failed = 2,
                      .dropped = 3,
                      .abandoned = 4,
                      .requests = 5,
                      .batches = 6,
                      .largestBatch = 7,
                      .queued = 8,
                      .inFlight = 9}};
  figures.listener = {.connectionsOpen = 3,
                      .requestsByClass = {0, 20, 0, 4, 1},
                      .bodiesRefused = 1,
                      .headersRefused = 2};
  figures.tokensRefused = {1, 2, 3, 4, 5};

  // The times are spliced in through rfc3339Local because their text depends on the time zone of
  // the machine. Absent values, such as the last error of the result files and both settings
  // members, are expected as null and not left out.
  const json::value expected = json::parse(R"({
    "process": {"version": "v1.0.0", "startTime": ")" +
                                           rfc3339Local(started) + R"(",
                "uptimeSeconds": 42},
    "store": {"resultsCommitted": 10, "resultsFailed": 2, "queueDepth": 5,
              "lastError": {"message": "disk full", "time": ")" +
                                           rfc3339Local(failed) + R"("}},
    "resultFiles": {"linesWritten": 7, "writesFailed": 1, "linesDropped": 3, "lastError": null},
    "outputs": {"splunk": {"delivered": 1, "failed": 2, "dropped": 3, "abandoned": 4,
                           "requests": 5, "batches": 6, "largestBatch": 7, "queued": 8,
                           "inFlight": 9}},
    "listener": {"connectionsOpen": 3, "bodiesRefused": 1, "headersRefused": 2,
                 "requestsByClass": {"1xx": 0, "2xx": 20, "3xx": 0, "4xx": 4, "5xx": 1}},
    "tokens": {"refused": {"missing": 1, "invalid": 2, "expired": 3, "revoked": 4,
                           "superseded": 5}},
    "settings": {"appliedAt": null, "appliedBy": null}
  })");
  // Boost.JSON compares objects without regard to the order of their members, so this checks names
  // and values but not the layout.
  EXPECT_EQ(json::value(statusJson(figures)), expected);

  figures.settingsApplied = SettingsApplied::Seen{started, SettingsChange::kUpdate};
  // The settings are stored in an object of their own, because the document returned by statusJson
  // is gone after this statement.
  const json::object applied = statusJson(figures).at("settings").as_object();
  EXPECT_EQ(applied, (json::object{{"appliedAt", rfc3339Local(started)}, {"appliedBy", "update"}}));
}

}  // namespace
}  // namespace solbrane
