#include "connectors/result_lines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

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

  TempDir dir_;
  // A message with a comma, a double quote and a line break; a three-word location.
  const LineValues values_{"Home",      "2023-11-14 09:05", "1700000000000",
                           "OK",        "Paris North Gate", "1234.500000",
                           "a,\"b\"\nc"};
};

TEST_F(ResultLines, ScenarioLinesEmbedTheirMapsSorted) {
  const NumberMap transactions{{"b", 2}, {"a", 1.5}, {"<x>", 1e-7}};
  send2csv(ResultWriter::logCSV, values_, transactions);
  send2json(ResultWriter::logJSON, values_, std::nullopt);
  send2csvMonFileDetails(ResultWriter::logCSVDetails, values_, TextMap{{"login", "1523"}},
                         TextMap{}, std::nullopt, TextMap{{"q", "a&b"}});
  send2jsonMonFileDetails(ResultWriter::logJSONDetails, values_, TextMap{{"login", "1523"}},
                          TextMap{}, std::nullopt, std::nullopt);

  EXPECT_EQ(file("solbrane_data.csv"),
            "Home,2023-11-14 09:05,1700000000000,OK,Paris North Gate,1234.500000,a,\"b\"\nc,"
            "{\"\\u003cx\\u003e\":1e-7,\"a\":1.5,\"b\":2}\n");
  EXPECT_EQ(file("solbrane_data.json"),
            R"({"name":"Home","last":"2023-11-14 09:05","timestampEpoch":"1700000000000",)"
            R"("status":"OK","location":"Paris North Gate","value":"1234.500000",)"
            R"("mg":"a,\"b\"\nc","transactions":null})"
            "\n");
  EXPECT_EQ(file("solbrane_dataDetails.csv"),
            "Home,2023-11-14 09:05,1700000000000,OK,Paris North Gate,1234.500000,a,\"b\"\nc,"
            "{\"login\":\"1523\"},{},null,{\"q\":\"a\\u0026b\"}\n");
  EXPECT_EQ(file("solbrane_dataDetails.json"),
            R"({"name":"Home","last":"2023-11-14 09:05","timestampEpoch":"1700000000000",)"
            R"("status":"OK","location":"Paris North Gate","value":"1234.500000",)"
            R"("mg":"a,\"b\"\nc","fcp":{"login":"1523"},"plt":{},"di":null,"nl":null})"
            "\n");
}

TEST_F(ResultLines, DetailsLinesOfTheOtherKinds) {
  send2csvFileDetails(ResultWriter::logCSVUrlDetails, values_, {"1", "2", "3", "4", "5"});
  send2jsonFileDetails(ResultWriter::logJSONApiDetails, values_, {"1", "2", "3", "4", "5"});
  send2csvFileDetailsPing(ResultWriter::logCSVPingDetails, values_,
                          {"b", "w", "aj", "sj", "cf", "dr"}, 2.675);
  send2jsonFileDetailsPing(ResultWriter::logJSONPingDetails, values_,
                           {"b", "w", "aj", "sj", "cf", "dr"}, 12.5);
  send2csvFileDetails2_v2("sys", values_, 12.5);
  send2jsonFileDetails2_v2("db", values_, 2.675);
  send2csvFileApp(ResultWriter::logCSVApp, values_);
  send2jsonFileApp(ResultWriter::logJSONApp, values_);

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
  EXPECT_EQ(file("solbrane_dataApp.csv"), "Home,2023-11-14 09:05,1700000000000,OK,a,\"b\"\nc\n");
  EXPECT_EQ(file("solbrane_dataApp.json"),
            R"({"name":"Home","last":"2023-11-14 09:05","timestampEpoch":"1700000000000",)"
            R"("status":"OK","mg":"a,\"b\"\nc"})"
            "\n");
}

TEST_F(ResultLines, AGatheringThreadWritesItsLinesWhenItFlushes) {
  const LineValues second{"Other", "", "1", "KO", "", "2.000000", "m"};
  std::thread([&] {
    gatherLinesOnThisThread();
    send2csvFile(ResultWriter::logCSVTcp, values_);
    send2csvFile(ResultWriter::logCSVTcp, second);
    send2jsonFileApp(ResultWriter::logJSONApp, second);
    EXPECT_FALSE(fs::exists(dir_.path() / "solbrane_dataTcp.csv"));
    flushGatheredLines();
  }).join();
  EXPECT_EQ(file("solbrane_dataTcp.csv"),
            "Home,2023-11-14 09:05,1700000000000,OK,Paris North Gate,1234.500000,a,\"b\"\nc\n"
            "Other,,1,KO,,2.000000,m\n");
  EXPECT_EQ(file("solbrane_dataApp.json"),
            R"({"name":"Other","last":"","timestampEpoch":"1","status":"KO","mg":"m"})"
            "\n");
}

TEST_F(ResultLines, KindNamesChooseTheirFilesExactly) {
  for (const char* kind : {"tcp", "nslookup", "db", "sys", "Tcp", "mysql", ""}) {
    send2csvFile_v2(kind, values_);
    send2jsonFile_v2(kind, values_);
  }
  for (const char* name : {"solbrane_dataTcp.csv", "solbrane_dataNslookup.json",
                           "solbrane_dataDb.csv", "solbrane_dataSys.json"}) {
    EXPECT_FALSE(file(name).empty()) << name;
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.path())) ++files;
  EXPECT_EQ(files, 8U);  // no file for the other names
  EXPECT_EQ(writerForKind("db", true, true), ResultWriter::logJSONDbDetails);
  EXPECT_EQ(writerForKind("DB", false, false), std::nullopt);
}

}  // namespace
}  // namespace solbrane
