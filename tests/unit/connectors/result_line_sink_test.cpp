/*
 * Checks the text of result lines and the way they are gathered, written and handed to a
 * background thread. The fixture owns the writers with their folder, clock, counters and loss
 * lines; most tests add results to a gathering object and flush it into those writers, then
 * compare whole files. The last test uses the sink instead, holding back the first write so that
 * later results pile up behind it. Files and loss lines are read only after the flush or the drain
 * has returned.
 */
#include "connectors/result_line_sink.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "fake_file_system.h"
#include "status/counters.h"
#include "status/loss_lines.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace solbrane {
namespace {

namespace fs = std::filesystem;

// What the lines' writers are handed: their folder, clock, counters and loss lines.
class ResultLines : public ::testing::Test {
 protected:
  // Binding happens in the constructor body, when all members exist, so a test can write at once.
  // A test that needs a faulty disk binds again.
  ResultLines() { writers_.bind(dir_.path(), RotationPolicy{}); }

  // Writes the lines of one result as the sink's thread does.
  void write(ResultFamily family, Shape shape, const data2solbraneStruct& r, bool csv, bool json) {
    GatheredLines lines;
    lines.add(family, shape, r, csv, json);
    lines.writeTo(writers_);
  }

  // A missing file reads as an empty string, so a comparison with expected text fails without a
  // separate check that the file exists.
  std::string file(std::string_view name) const {
    std::ifstream in(dir_.path() / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // A message with a comma, a double quote and a line break; a three-word location.
  static data2solbraneStruct result(double value = 1234.5) {
    data2solbraneStruct r;
    r.Name = "Home";
    r.Last = "2023-11-14 09:05";
    r.TimestampEpoch = 1700000000000;
    r.Status = "OK";
    r.Location = "Paris North Gate";
    r.Value = value;
    // The message shows how the formats differ: CSV keeps the comma and quotes as they are and
    // turns the line break into a space, so a result stays on one line, while JSON escapes the
    // quotes and the break.
    r.Msg = "a,\"b\"\nc";
    return r;
  }

  const TempDir dir_;
  const FakeClock clock_{SystemTime(std::chrono::seconds(1'700'000'000))};
  StatusCounters counters_;
  // Declared before the loss lines, whose callback appends to it, so it is built first and
  // destroyed last.
  std::vector<std::string> told_;  // the loss lines, read once the writing thread is done
  LossLines losses_{[this](const std::string& line) { told_.push_back(line); }};
  BackgroundQueue housekeeping_;
  // Must stay below the members passed to it, since members are built in the order of declaration.
  ResultLineWriters writers_{losses_, counters_.resultFiles, clock_, housekeeping_};
};

TEST_F(ResultLines, ScenarioLinesEmbedTheirMapsSorted) {
  data2solbraneStruct r = result();
  r.Transactions = NumberMap{{"b", 2}, {"a", 1.5}, {"<x>", 1e-7}};
  r.FCP = TextMap{{"login", "1523"}};
  // Set but empty, so it prints as {}, whereas a map that was never set or was reset prints as
  // null.
  r.PLT = TextMap{};
  r.NL = TextMap{{"q", "a&b"}};
  write(ResultFamily::kScenario, Shape::kScenario, r, true, false);
  r.Transactions.reset();
  r.NL.reset();
  write(ResultFamily::kScenario, Shape::kScenario, r, false, true);

  EXPECT_EQ(file("solbrane_data.csv"),
            "Home,2023-11-14 09:05,1700000000000,OK,Paris North Gate,1234.500000,a,\"b\" c,"
            "{\"\\u003cx\\u003e\":1e-7,\"a\":1.5,\"b\":2}\n");
  EXPECT_EQ(file("solbrane_data.json"),
            R"({"name":"Home","last":"2023-11-14 09:05","timestampEpoch":"1700000000000",)"
            R"("status":"OK","location":"Paris North Gate","value":"1234.500000",)"
            R"("mg":"a,\"b\"\nc","transactions":null})"
            "\n");
  EXPECT_EQ(file("solbrane_dataDetails.csv"),
            "Home,2023-11-14 09:05,1700000000000,OK,Paris North Gate,1234.500000,a,\"b\" c,"
            "{\"login\":\"1523\"},{},null,{\"q\":\"a\\u0026b\"}\n");
  EXPECT_EQ(file("solbrane_dataDetails.json"),
            R"({"name":"Home","last":"2023-11-14 09:05","timestampEpoch":"1700000000000",)"
            R"("status":"OK","location":"Paris North Gate","value":"1234.500000",)"
            R"("mg":"a,\"b\"\nc","fcp":{"login":"1523"},"plt":{},"di":null,"nl":null})"
            "\n");
}

// The details files depend on the shape: HTTP ends with its five timings and no value, ping with
// its six figures and the value, and plain with the value alone. The value has two decimals here
// but six in the main files. The app shape leaves out both location and value.
TEST_F(ResultLines, DetailsLinesOfTheOtherKinds) {
  data2solbraneStruct http = result();
  http.DNSLookup = "1";
  http.TCPConnTime = "2";
  http.TLSHandshake = "3";
  http.ServerTime = "4";
  http.ResponseTime = "5";
  write(ResultFamily::kUrl, Shape::kHttp, http, true, false);
  write(ResultFamily::kApi, Shape::kHttp, http, false, true);
  const auto pingOf = [](double value) {
    data2solbraneStruct ping = result(value);
    ping.BestTime = "b";
    ping.WorstTime = "w";
    ping.AvgJitter = "aj";
    ping.StdDevJitter = "sj";
    ping.CountFailures = "cf";
    ping.DropRate = "dr";
    return ping;
  };
  // The double nearest to 2.675 lies slightly below it, so two decimals give 2.67 and not 2.68.
  write(ResultFamily::kPing, Shape::kPing, pingOf(2.675), true, false);
  write(ResultFamily::kPing, Shape::kPing, pingOf(12.5), false, true);
  write(ResultFamily::kSys, Shape::kPlain, result(12.5), true, false);
  write(ResultFamily::kDb, Shape::kPlain, result(2.675), false, true);
  write(ResultFamily::kApp, Shape::kApp, result(), true, true);

  const std::string head = "Home,2023-11-14 09:05,1700000000000,OK,Paris North Gate,";
  const std::string jsonHead =
      R"({"name":"Home","last":"2023-11-14 09:05","timestampEpoch":"1700000000000",)"
      R"("status":"OK","location":"Paris North Gate",)";
  EXPECT_EQ(file("solbrane_dataUrlDetails.csv"), head + "1,2,3,4,5\n");
  EXPECT_EQ(file("solbrane_dataApiDetails.json"),
            jsonHead +
                R"("1.DNSLookup":"1","2.TCPConnTime":"2","3.TLSHandshake":"3","4.ServerTime":"4",)"
                R"("5.ResponseTime":"5"})"
                "\n");
  EXPECT_EQ(file("solbrane_dataPingDetails.csv"), head + "b,w,aj,sj,cf,dr,2.67\n");
  EXPECT_EQ(file("solbrane_dataPingDetails.json"),
            jsonHead + R"("BestTime":"b","WorstTime":"w","AvgJitter":"aj","StdDevJitter":"sj",)"
                       R"("CountFailures":"cf","DropRate":"dr","ResponseTime":"12.50"})"
                       "\n");
  EXPECT_EQ(file("solbrane_dataSysDetails.csv"), head + "12.50\n");
  EXPECT_EQ(file("solbrane_dataDbDetails.json"), jsonHead + R"("ResponseTime":"2.67"})"
                                                            "\n");
  EXPECT_EQ(file("solbrane_dataApp.csv"), "Home,2023-11-14 09:05,1700000000000,OK,a,\"b\" c\n");
  EXPECT_EQ(file("solbrane_dataApp.json"),
            R"({"name":"Home","last":"2023-11-14 09:05","timestampEpoch":"1700000000000",)"
            R"("status":"OK","mg":"a,\"b\"\nc"})"
            "\n");
}

TEST_F(ResultLines, GatheredLinesWaitUntilWrittenOut) {
  // Last and Location stay unset, so the CSV line keeps their places as empty fields
  // ("Other,,1,KO,,2.000000,m") and the JSON line prints "last" as an empty string.
  data2solbraneStruct second;
  second.Name = "Other";
  second.TimestampEpoch = 1;
  second.Status = "KO";
  second.Value = 2;
  second.Msg = "m";
  GatheredLines lines;
  lines.add(ResultFamily::kTcp, Shape::kPlain, result(), true, false);
  lines.add(ResultFamily::kTcp, Shape::kPlain, second, true, false);
  lines.add(ResultFamily::kApp, Shape::kApp, second, false, true);
  EXPECT_FALSE(fs::exists(dir_.path() / "solbrane_dataTcp.csv"));
  lines.writeTo(writers_);
  EXPECT_EQ(file("solbrane_dataTcp.csv"),
            "Home,2023-11-14 09:05,1700000000000,OK,Paris North Gate,1234.500000,a,\"b\" c\n"
            "Other,,1,KO,,2.000000,m\n");
  EXPECT_EQ(file("solbrane_dataApp.json"),
            R"({"name":"Other","last":"","timestampEpoch":"1","status":"KO","mg":"m"})"
            "\n");
}

// Lines gathered and then lost name the first result lost, not the first gathered.
TEST_F(ResultLines, LostGatheredLinesAreCountedAndNameTheFirstResultLost) {
  FaultyFileSystem files;
  writers_.bind(dir_.path(), RotationPolicy{}, files);
  const ResultFileCounters& counters = counters_.resultFiles;
  const std::string first = "Home,2023-11-14 09:05,1700000000000,OK,a,\"b\" c\n";
  // The disk takes the whole first line and three bytes of the second, "Oth". The write then fails
  // once, one line counts as written and two as dropped, and the file is left with the first line
  // only. The text of first must match the real line exactly, or the cut would fall elsewhere.
  files.fillUpAfter(static_cast<int64_t>(first.size()) + 3);
  GatheredLines lines;
  for (const char* name : {"Home", "Other", "Third"}) {
    data2solbraneStruct r = result();
    r.Name = name;
    lines.add(ResultFamily::kApp, Shape::kApp, r, true, false);
  }
  lines.writeTo(writers_);
  writers_.bind(dir_.path(), RotationPolicy{});  // the fake goes with this test

  const fs::path path = dir_.path() / "solbrane_dataApp.csv";
  EXPECT_EQ(file("solbrane_dataApp.csv"), first);
  EXPECT_EQ(read(counters.linesWritten), 1u);
  EXPECT_EQ(read(counters.writesFailed), 1u);
  EXPECT_EQ(read(counters.linesDropped), 2u);
  EXPECT_EQ(told_, std::vector<std::string>{"result files - solbrane_dataApp.csv - 2 lost, the "
                                            "first \"Other\": write " +
                                            path.string() + ": No space left on device"});
}

// The results posted while the sink's thread writes are written together once it is done: one
// write per file for all of them, in the order posted.
TEST_F(ResultLines, ResultsPostedDuringAWriteShareTheNextOne) {
  // Declared before the sink, so the sink is destroyed first and its thread cannot use a file
  // system that is already gone.
  FaultyFileSystem files;
  ResultLineSink sink(clock_, counters_, losses_, housekeeping_);
  sink.bind(dir_.path(), RotationPolicy{}, files);
  const auto named = [](const char* name) {
    data2solbraneStruct r = result();
    r.Name = name;
    return r;
  };
  files.holdWrites();
  sink.post(ResultFamily::kApp, Shape::kApp, named("first"), true, false);
  // Waits until the thread is stuck in the first write. Without this the thread might pick up
  // several results together, and the number of writes below would depend on timing.
  ASSERT_TRUE(waitUntil([&] { return files.writesWaiting() == 1; }));
  for (const char* name : {"second", "third", "fourth"}) {
    sink.post(ResultFamily::kApp, Shape::kApp, named(name), true, true);
  }
  files.resumeWrites();
  // Draining comes before the checks, as the sink's thread may still be writing files and adding
  // loss lines until then.
  sink.drain();

  EXPECT_EQ(files.writesCalled(), 3);  // the first, then one for each file of the other three
  const std::string tail = ",2023-11-14 09:05,1700000000000,OK,a,\"b\" c\n";
  EXPECT_EQ(file("solbrane_dataApp.csv"),
            "first" + tail + "second" + tail + "third" + tail + "fourth" + tail);
  // One CSV line from the first result, then three CSV and three JSON lines from the others: 1 + 3
  // + 3 = 7.
  EXPECT_EQ(read(counters_.resultFiles.linesWritten), 7u);
  EXPECT_TRUE(told_.empty());
}

}  // namespace
}  // namespace solbrane
