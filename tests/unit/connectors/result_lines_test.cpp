#include "connectors/result_lines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "capture_log.h"
#include "fake_file_system.h"
#include "status/counters.h"
#include "temp_dir.h"

namespace solbrane {
namespace {

namespace fs = std::filesystem;

class ResultLines : public ::testing::Test {
 protected:
  void SetUp() override { resultLineWriters().bind(dir_.path(), RotationPolicy{}); }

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
    r.Msg = "a,\"b\"\nc";
    return r;
  }

  TempDir dir_;
};

TEST_F(ResultLines, ScenarioLinesEmbedTheirMapsSorted) {
  data2solbraneStruct r = result();
  r.Transactions = NumberMap{{"b", 2}, {"a", 1.5}, {"<x>", 1e-7}};
  r.FCP = TextMap{{"login", "1523"}};
  r.PLT = TextMap{};
  r.NL = TextMap{{"q", "a&b"}};
  writeResultLines(ResultFamily::kScenario, Shape::kScenario, r, true, false);
  r.Transactions.reset();
  r.NL.reset();
  writeResultLines(ResultFamily::kScenario, Shape::kScenario, r, false, true);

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

TEST_F(ResultLines, DetailsLinesOfTheOtherKinds) {
  data2solbraneStruct http = result();
  http.DNSLookup = "1";
  http.TCPConnTime = "2";
  http.TLSHandshake = "3";
  http.ServerTime = "4";
  http.ResponseTime = "5";
  writeResultLines(ResultFamily::kUrl, Shape::kHttp, http, true, false);
  writeResultLines(ResultFamily::kApi, Shape::kHttp, http, false, true);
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
  writeResultLines(ResultFamily::kPing, Shape::kPing, pingOf(2.675), true, false);
  writeResultLines(ResultFamily::kPing, Shape::kPing, pingOf(12.5), false, true);
  writeResultLines(ResultFamily::kSys, Shape::kPlain, result(12.5), true, false);
  writeResultLines(ResultFamily::kDb, Shape::kPlain, result(2.675), false, true);
  writeResultLines(ResultFamily::kApp, Shape::kApp, result(), true, true);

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

// A line break inside a field would forge a record: each CR and LF becomes one blank, and
// every other byte, control characters and non-ASCII text included, stays as it was.
TEST(CsvLine, LineBreaksInsideAFieldBecomeBlanks) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view text;
    std::string_view written;
  } cases[] = {
      {"ok", "ok"},
      {"a\r\nb", "a  b"},
      {"\n\nfirst,forged,record\n", "  first,forged,record "},
      {"\rlead", " lead"},
      {"t\tv\vf\fz\0e"sv, "t\tv\vf\fz\0e"sv},
      {"caf\xc3\xa9 \xe2\x80\xa8 \xff", "caf\xc3\xa9 \xe2\x80\xa8 \xff"},
  };
  for (const auto& c : cases) {
    const LineField fields[] = {{"name", "n"}, {"mg", c.text}, {"map", "{}", true}};
    EXPECT_EQ(csvLine(fields), "n," + std::string(c.written) + ",{}") << c.text;
  }
}

TEST_F(ResultLines, AGatheringThreadWritesItsLinesWhenItFlushes) {
  data2solbraneStruct second;
  second.Name = "Other";
  second.TimestampEpoch = 1;
  second.Status = "KO";
  second.Value = 2;
  second.Msg = "m";
  std::thread([&] {
    gatherLinesOnThisThread();
    writeResultLines(ResultFamily::kTcp, Shape::kPlain, result(), true, false);
    writeResultLines(ResultFamily::kTcp, Shape::kPlain, second, true, false);
    writeResultLines(ResultFamily::kApp, Shape::kApp, second, false, true);
    EXPECT_FALSE(fs::exists(dir_.path() / "solbrane_dataTcp.csv"));
    flushGatheredLines();
  }).join();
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
  resultLineWriters().bind(dir_.path(), RotationPolicy{}, files);
  const CaptureLog log(LogLevel::Error);
  ResultFileCounters& counters = statusCounters().resultFiles;
  const uint64_t written = read(counters.linesWritten);
  const uint64_t failed = read(counters.writesFailed);
  const uint64_t dropped = read(counters.linesDropped);
  const std::string first = "Home,2023-11-14 09:05,1700000000000,OK,a,\"b\" c\n";
  files.fillUpAfter(static_cast<int64_t>(first.size()) + 3);
  std::thread([&] {
    gatherLinesOnThisThread();
    for (const char* name : {"Home", "Other", "Third"}) {
      data2solbraneStruct r = result();
      r.Name = name;
      writeResultLines(ResultFamily::kApp, Shape::kApp, r, true, false);
    }
    flushGatheredLines();
  }).join();
  resultLineWriters().bind(dir_.path(), RotationPolicy{});  // the fake goes with this test

  const fs::path path = dir_.path() / "solbrane_dataApp.csv";
  EXPECT_EQ(file("solbrane_dataApp.csv"), first);
  EXPECT_EQ(read(counters.linesWritten) - written, 1u);
  EXPECT_EQ(read(counters.writesFailed) - failed, 1u);
  EXPECT_EQ(read(counters.linesDropped) - dropped, 2u);
  EXPECT_TRUE(log.logged("error",
                         "result files - solbrane_dataApp.csv - 2 lost, the first "
                         "\"Other\": write " +
                             path.string() + ": No space left on device"));
}

TEST(ResultFiles, KindNamesChooseTheirFamiliesExactly) {
  EXPECT_EQ(familyOfKindName("tcp"), ResultFamily::kTcp);
  EXPECT_EQ(familyOfKindName("nslookup"), ResultFamily::kNslookup);
  EXPECT_EQ(familyOfKindName("db"), ResultFamily::kDb);
  EXPECT_EQ(familyOfKindName("sys"), ResultFamily::kSys);
  for (const char* other : {"Tcp", "DB", "mysql", ""}) {
    EXPECT_EQ(familyOfKindName(other), std::nullopt) << other;
  }
  EXPECT_EQ(familyWriter(ResultFamily::kDb, LinePart::kDetails, LineFormat::kJson),
            ResultWriter::logJSONDbDetails);
  EXPECT_EQ(familyWriter(ResultFamily::kApp, LinePart::kDetails, LineFormat::kCsv), std::nullopt);
}

// Every writer belongs to exactly one family's file, and every file name is distinct.
TEST(ResultFiles, TheFamiliesCoverEveryWriterOnce) {
  std::set<ResultWriter> writers;
  std::set<std::string_view> names;
  for (int f = 0; f <= static_cast<int>(ResultFamily::kApp); ++f) {
    for (const LinePart part : {LinePart::kSummary, LinePart::kDetails}) {
      for (const LineFormat format : {LineFormat::kCsv, LineFormat::kJson}) {
        if (const auto w = familyWriter(static_cast<ResultFamily>(f), part, format)) {
          EXPECT_TRUE(writers.insert(*w).second) << resultFileName(*w);
          EXPECT_TRUE(names.insert(resultFileName(*w)).second) << resultFileName(*w);
          EXPECT_EQ(resultFileName(*w).ends_with(".json"), format == LineFormat::kJson);
          EXPECT_EQ(resultFileName(*w).find("Details") != std::string_view::npos,
                    part == LinePart::kDetails);
        }
      }
    }
  }
  EXPECT_EQ(writers.size(), kResultWriterCount);
}

}  // namespace
}  // namespace solbrane
